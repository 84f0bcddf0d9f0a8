// The reference side of bench/tiles: the published ThumbHash decoder. Reads hashes (hex, the first
// word of each line) from the file given, decodes each 2,000 times to warm up, then takes the best
// of 7 timed loops over all of them, COUNT decodes per loop, and prints "MICROSECONDS_PER_DECODE".
//   node thumbhash_decode.mjs <thumbhash.js> <hashes file> <count>
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const { thumbHashToRGBA } = await import(pathToFileURL(process.argv[2]).href);
const hashes = readFileSync(process.argv[3], 'utf8').split('\n').filter((l) => l.length)
  .map((l) => Uint8Array.from(Buffer.from(l.split(' ')[0], 'hex')));
const count = Number(process.argv[4]);
let sink = 0;
for (let i = 0; i < 2000 * hashes.length; i++) sink += thumbHashToRGBA(hashes[i % hashes.length]).w;
let best = Infinity;
for (let run = 0; run < 7; run++) {
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < count; i++) sink += thumbHashToRGBA(hashes[i % hashes.length]).rgba[0];
  best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e3 / count);
}
console.log(`${best} ${sink}`);
