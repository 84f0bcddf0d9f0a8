// The reference of bench/vision: one ONNX model run directly by onnxruntime-node, with the
// options the engine child uses. Prints the median milliseconds of the runs.
// Usage: node ort_reference.mjs ENGINE_DIR MODEL D0,D1,D2,D3 RUNS THREADS
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';

const [engineDir, model, dimsText, runsText, threadsText] = process.argv.slice(2);
const require = createRequire(path.join(engineDir, 'engine.mjs'));
const ort = require('onnxruntime-node');
const dims = dimsText.split(',').map(Number);
const runs = Number(runsText);
const threads = Number(threadsText);
const options = { graphOptimizationLevel: 'all', executionProviders: ['cpu'] };
if (threads > 0) { options.intraOpNumThreads = threads; options.interOpNumThreads = 1; }
const session = await ort.InferenceSession.create(new Uint8Array(readFileSync(model)), options);
const count = dims.reduce((a, b) => a * b, 1);
const values = new Float32Array(count);
for (let i = 0; i < count; i++) values[i] = ((i * 2654435761) % 1000) / 500 - 1;
const times = [];
for (let r = 0; r < runs + 1; r++) {
  const t0 = process.hrtime.bigint();
  const input = new ort.Tensor('float32', values, dims);
  const out = await session.run({ [session.inputNames[0]]: input });
  for (const name of session.outputNames) void out[name].data;
  const t1 = process.hrtime.bigint();
  if (r > 0) times.push(Number(t1 - t0) / 1e6);  // the first run warms up
}
times.sort((a, b) => a - b);
console.log(times[Math.floor(times.length / 2)].toFixed(3));
