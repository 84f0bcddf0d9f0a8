// The vision library's inference child: ONNX Runtime (onnxruntime-node) behind a small binary
// protocol on standard input and output. Every frame is a little-endian u32 length and a body.
//   load:    u8 1, u8 source (0 bytes, 1 path), u32 n + source, u32 rank, rank x f64 dims
//            -> u8 0, u32 id, inputs and outputs as u32 count x (str name, str type); or u8 1, str error
//   run:     u8 2, u32 id, u32 rank, rank x f64 dims, u32 count, count x f32
//            -> u8 0, u32 n, n x (str type, u32 rank, rank x f64 dims, u32 bytes + data); or u8 1, str error
//   release: u8 3, u32 id -> u8 0
// Once ONNX Runtime is loaded the child sends one greeting frame, u8 0 and the runtime's version,
// before any request is read.
// Outputs come in the graph's output order; only f32 outputs carry their data.
// VISION_ENGINE_THREADS sets the intra-op threads (0 or unset: ONNX Runtime's default).
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(import.meta.url);
const ort = require('onnxruntime-node');

const threads = Number.parseInt(process.env.VISION_ENGINE_THREADS ?? '0', 10) || 0;
const sessions = new Map();
let nextId = 1;

class Writer {
  constructor() { this.parts = []; }
  u8(v) { const b = Buffer.alloc(1); b.writeUInt8(v); this.parts.push(b); }
  u32(v) { const b = Buffer.alloc(4); b.writeUInt32LE(v); this.parts.push(b); }
  f64(v) { const b = Buffer.alloc(8); b.writeDoubleLE(v); this.parts.push(b); }
  str(s) { const b = Buffer.from(String(s), 'utf8'); this.u32(b.length); this.parts.push(b); }
  bytes(b) { this.u32(b.length); this.parts.push(b); }
  frame() {
    const body = Buffer.concat(this.parts);
    const head = Buffer.alloc(4);
    head.writeUInt32LE(body.length);
    return Buffer.concat([head, body]);
  }
}

class Reader {
  constructor(buf) { this.b = buf; this.o = 0; }
  u8() { return this.b.readUInt8(this.o++); }
  u32() { const v = this.b.readUInt32LE(this.o); this.o += 4; return v; }
  f64() { const v = this.b.readDoubleLE(this.o); this.o += 8; return v; }
  bytes() { const n = this.u32(); const v = this.b.subarray(this.o, this.o + n); this.o += n; return v; }
  dims() { const r = this.u32(); const d = []; for (let i = 0; i < r; i++) d.push(this.f64()); return d; }
}

function errorFrame(e) {
  const w = new Writer();
  w.u8(1);
  w.str(e && e.message ? e.message : String(e));
  return w.frame();
}

function metaList(w, names, meta) {
  w.u32(names.length);
  names.forEach((n, i) => {
    w.str(n);
    const m = meta ? meta[i] : undefined;
    w.str(m && m.isTensor ? m.type : 'unknown');
  });
}

async function load(r) {
  const source = r.u8();
  const data = r.bytes();
  const dims = r.dims();
  const options = { graphOptimizationLevel: 'all', executionProviders: ['cpu'] };
  if (threads > 0) { options.intraOpNumThreads = threads; options.interOpNumThreads = 1; }
  const model = source === 1 ? readFileSync(data.toString('utf8')) : new Uint8Array(data);
  const session = await ort.InferenceSession.create(model, options);
  if (session.inputNames.length === 0) throw new Error('model has no input');
  const m = session.inputMetadata ? session.inputMetadata[0] : undefined;
  if (m && m.isTensor) {
    if (m.type !== 'float32') throw new Error(`input ${session.inputNames[0]} has element type ${m.type}, expected float32`);
    const shape = m.shape || [];
    const fixedMismatch = shape.length !== 0 && (shape.length !== dims.length ||
      shape.some((d, i) => typeof d === 'number' && d >= 0 && d !== dims[i]));
    if (fixedMismatch) {
      throw new Error(`input ${session.inputNames[0]} has shape [${shape.join(', ')}], requested [${dims.join(', ')}]`);
    }
  }
  const id = nextId++;
  sessions.set(id, { session, dims });
  const w = new Writer();
  w.u8(0);
  w.u32(id);
  metaList(w, session.inputNames, session.inputMetadata);
  metaList(w, session.outputNames, session.outputMetadata);
  return w.frame();
}

async function run(r) {
  const id = r.u32();
  const dims = r.dims();
  const count = r.u32();
  const entry = sessions.get(id);
  if (!entry) throw new Error(`no model ${id}`);
  const raw = r.b.subarray(r.o, r.o + count * 4);
  // Copy into an aligned buffer for the Float32Array view.
  const values = new Float32Array(count);
  Buffer.from(values.buffer).set(raw);
  const input = new ort.Tensor('float32', values, dims);
  const session = entry.session;
  const results = await session.run({ [session.inputNames[0]]: input });
  const w = new Writer();
  w.u8(0);
  w.u32(session.outputNames.length);
  for (const name of session.outputNames) {
    const t = results[name];
    w.str(t.type);
    w.u32(t.dims.length);
    for (const d of t.dims) w.f64(Number(d));
    if (t.type === 'float32') {
      const d = t.data;
      w.bytes(Buffer.from(d.buffer, d.byteOffset, d.byteLength));
    } else {
      w.u32(0);
    }
    if (typeof t.dispose === 'function') t.dispose();
  }
  return w.frame();
}

async function handle(body) {
  const r = new Reader(body);
  const op = r.u8();
  try {
    if (op === 1) return await load(r);
    if (op === 2) return await run(r);
    if (op === 3) {
      const id = r.u32();
      const e = sessions.get(id);
      sessions.delete(id);
      if (e && typeof e.session.release === 'function') await e.session.release();
      const w = new Writer();
      w.u8(0);
      return w.frame();
    }
    throw new Error(`unknown request ${op}`);
  } catch (e) {
    return errorFrame(e);
  }
}

// Incoming bytes are kept as a list of chunks and joined once a whole frame is there, so a large
// tensor arriving in small pieces is copied only once.
let chunks = [];
let total = 0;
let busy = false;

function take(n) {
  const all = chunks.length === 1 ? chunks[0] : Buffer.concat(chunks, total);
  const head = all.subarray(0, n);
  const rest = all.subarray(n);
  chunks = rest.length ? [rest] : [];
  total = rest.length;
  return head;
}

function frameLength() {
  if (total < 4) return -1;
  if (chunks[0].length < 4) { const all = Buffer.concat(chunks, total); chunks = [all]; }
  return chunks[0].readUInt32LE(0);
}

function writeOut(buf) {
  return new Promise((resolve) => {
    if (process.stdout.write(buf)) resolve();
    else process.stdout.once('drain', resolve);
  });
}

async function pump() {
  if (busy) return;
  busy = true;
  for (;;) {
    const n = frameLength();
    if (n < 0 || total < 4 + n) break;
    const body = take(4 + n).subarray(4);
    await writeOut(await handle(body));
  }
  busy = false;
}

{
  const hello = new Writer();
  hello.u8(0);
  hello.str(ort.env && ort.env.versions ? ort.env.versions.common ?? '' : '');
  process.stdout.write(hello.frame());
}

process.stdin.on('data', (chunk) => {
  chunks.push(chunk);
  total += chunk.length;
  pump();
});
process.stdin.on('end', () => process.exit(0));
