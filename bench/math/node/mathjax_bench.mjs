// Reads MathML formulas (one JSON string a line) from the file given, converts each to SVG
// with MathJax (fontCache 'none'), 200 warm-up conversions first, then times one loop over
// all of them and prints "MS_PER_FORMULA TOTAL_SVG_BYTES".
import { readFileSync } from 'node:fs';
import { mathjax } from 'mathjax-full/js/mathjax.js';
import { MathML } from 'mathjax-full/js/input/mathml.js';
import { SVG } from 'mathjax-full/js/output/svg.js';
import { liteAdaptor } from 'mathjax-full/js/adaptors/liteAdaptor.js';
import { RegisterHTMLHandler } from 'mathjax-full/js/handlers/html.js';

const formulas = readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length).map((l) => JSON.parse(l));
const adaptor = liteAdaptor();
RegisterHTMLHandler(adaptor);
const doc = mathjax.document('', { InputJax: new MathML(), OutputJax: new SVG({ fontCache: 'none' }) });
const convert = (m) => adaptor.outerHTML(doc.convert(m, { display: false }));

for (let i = 0; i < 200; ++i) convert(formulas[i % formulas.length]);
let bytes = 0;
const t0 = process.hrtime.bigint();
for (const m of formulas) bytes += convert(m).length;
const t1 = process.hrtime.bigint();
console.log(`${Number(t1 - t0) / 1e6 / formulas.length} ${bytes}`);
