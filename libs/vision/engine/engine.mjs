// The vision library's inference child: ONNX Runtime (onnxruntime-node) behind a small binary
// protocol on standard input and output. Every frame is a little-endian u32 length and a body.
//   load:    u8 1, u8 source (0 bytes, 1 path), u32 n + source, u32 rank, rank x f64 dims
//            -> u8 0, u32 id, inputs and outputs as u32 count x (str name, str type); or u8 1, str error
//   run:     u8 2, u32 id, u32 rank, rank x f64 dims, u32 count, count x f32
//            -> u8 0, u32 n, n x (str type, u32 rank, rank x f64 dims, u32 bytes + data); or u8 1, str error
//   release: u8 3, u32 id -> u8 0
// A request that failed for want of memory is answered u8 2, str error instead of u8 1: the
// trouble is the child's, not the request's, and the client ends it for a fresh one.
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

// ONNX Runtime's words ("Failed to allocate memory for requested buffer", "BFC Arena ran out of
// memory", std::bad_alloc) and node's ("Array buffer allocation failed").
const OUT_OF_MEMORY = /out of memory|failed to allocate|allocation failed|bad_alloc/i;

function errorFrame(e) {
  const message = e && e.message ? e.message : String(e);
  const w = new Writer();
  w.u8(OUT_OF_MEMORY.test(message) ? 2 : 1);
  w.str(message);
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

// Large buffers are kept and reused across runs: fresh memory costs a page fault per page, which
// for the inputs of a detector is more than copying them.
let inputF32 = new Float32Array(0);

async function run(r) {
  const id = r.u32();
  const dims = r.dims();
  const count = r.u32();
  const entry = sessions.get(id);
  if (!entry) throw new Error(`no model ${id}`);
  if (inputF32.length < count) inputF32 = new Float32Array(count);
  new Uint8Array(inputF32.buffer, 0, count * 4).set(r.b.subarray(r.o, r.o + count * 4));
  const input = new ort.Tensor('float32', inputF32.subarray(0, count), dims);
  const session = entry.session;
  const results = await session.run({ [session.inputNames[0]]: input });
  // The answer goes out as a list of parts (headers and the output tensors' own memory), not joined.
  const parts = [];
  const head = new Writer();
  head.u8(0);
  head.u32(session.outputNames.length);
  const tensors = [];
  for (const name of session.outputNames) {
    const t = results[name];
    tensors.push(t);
    head.str(t.type);
    head.u32(t.dims.length);
    for (const d of t.dims) head.f64(Number(d));
    if (t.type === 'float32') {
      const d = t.data;
      head.u32(d.byteLength);
      parts.push(Buffer.concat(head.parts));
      parts.push(Buffer.from(d.buffer, d.byteOffset, d.byteLength));
    } else {
      head.u32(0);
      parts.push(Buffer.concat(head.parts));
    }
    head.parts = [];
  }
  if (head.parts.length) parts.push(Buffer.concat(head.parts));
  return { parts, tensors };
}

// A request's answer: one frame buffer, or a list of parts that together form the frame's body.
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

{
  const hello = new Writer();
  hello.u8(0);
  hello.str(ort.env && ort.env.versions ? ort.env.versions.common ?? '' : '');
  process.stdout.write(hello.frame());
}

// Incoming bytes are copied into one buffer that is kept and grown, never joined from pieces:
// a large tensor arrives in many small chunks.
let inBuf = Buffer.allocUnsafeSlow(1 << 20);
let inLen = 0;
let busy = false;

function writeOut(buf) {
  return new Promise((resolve) => {
    if (process.stdout.write(buf)) resolve();
    else process.stdout.once('drain', resolve);
  });
}

async function send(answer) {
  if (Buffer.isBuffer(answer)) return writeOut(answer);
  let total = 0;
  for (const p of answer.parts) total += p.length;
  const len = Buffer.alloc(4);
  len.writeUInt32LE(total);
  for (const p of [len, ...answer.parts]) await writeOut(p);
  for (const t of answer.tensors) if (typeof t.dispose === 'function') t.dispose();
}

async function pump() {
  if (busy) return;
  busy = true;
  let start = 0;
  for (;;) {
    if (inLen - start < 4) break;
    const n = inBuf.readUInt32LE(start);
    if (inLen - start < 4 + n) break;
    const body = inBuf.subarray(start + 4, start + 4 + n);
    const answer = await handle(body);
    start += 4 + n;
    await send(answer);
  }
  // Keep what belongs to the next frame at the front.
  if (start > 0) {
    inBuf.copy(inBuf, 0, start, inLen);
    inLen -= start;
  }
  busy = false;
  if (inLen >= 4 && inLen >= 4 + inBuf.readUInt32LE(0)) pump();
}

process.stdin.on('data', (chunk) => {
  if (inLen + chunk.length > inBuf.length) {
    let size = inBuf.length;
    while (size < inLen + chunk.length) size *= 2;
    const bigger = Buffer.allocUnsafeSlow(size);
    inBuf.copy(bigger, 0, 0, inLen);
    inBuf = bigger;
  }
  chunk.copy(inBuf, inLen);
  inLen += chunk.length;
  pump();
});
process.stdin.on('end', () => process.exit(0));
