// Writes the reference vectors of the client's ThumbHash decoder: for a set of pictures, the hash
// that the published encoder makes and the placeholder that the published decoder draws from it.
// Run once with `node make_vectors.mjs > ../thumbhash_vectors.txt` after `npm ci` in this folder;
// the output is committed. One vector per line: "<hash hex> <width> <height> <rgba hex>".
import { rgbaToThumbHash, thumbHashToRGBA } from 'thumbhash';

const hex = (bytes) => Buffer.from(bytes).toString('hex');

// Deterministic pictures: gradients, stripes and a disc, opaque or with alpha, in several shapes.
function picture(w, h, kind) {
  const px = new Uint8Array(w * h * 4);
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 4;
      const u = w > 1 ? x / (w - 1) : 0, v = h > 1 ? y / (h - 1) : 0;
      let r, g, b, a = 255;
      switch (kind) {
        case 'gradient': r = 255 * u; g = 255 * v; b = 128; break;
        case 'stripes': r = (x >> 3) % 2 ? 230 : 20; g = 90; b = (y >> 2) % 2 ? 200 : 40; break;
        case 'disc': {
          const d = Math.hypot(u - 0.5, v - 0.5);
          r = d < 0.3 ? 250 : 10; g = d < 0.3 ? 200 : 60; b = 30;
          break;
        }
        case 'alpha-disc': {
          const d = Math.hypot(u - 0.4, v - 0.6);
          r = 40; g = 160; b = 240; a = d < 0.35 ? 255 : 0;
          break;
        }
        case 'alpha-ramp': r = 200 * v; g = 60; b = 255 * u; a = 255 * (1 - u); break;
        case 'solid': r = 255; g = 0; b = 0; break;
      }
      px[i] = Math.round(r); px[i + 1] = Math.round(g); px[i + 2] = Math.round(b); px[i + 3] = Math.round(a);
    }
  return px;
}

const shapes = [[100, 100], [100, 67], [67, 100], [100, 25], [25, 100], [1, 1], [7, 3], [100, 10]];
const kinds = ['gradient', 'stripes', 'disc', 'alpha-disc', 'alpha-ramp', 'solid'];
for (const [w, h] of shapes)
  for (const kind of kinds) {
    const hash = rgbaToThumbHash(w, h, picture(w, h, kind));
    const out = thumbHashToRGBA(hash);
    console.log(`${hex(hash)} ${out.w} ${out.h} ${hex(out.rgba)}`);
  }
