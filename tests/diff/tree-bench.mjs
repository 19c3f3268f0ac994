// Times parse5's parser over one file for the parser benchmark: a complete document with scripting
// on, best of several runs after warm-up. Prints the best time in milliseconds and the heap growth
// of one retained tree in bytes, separated by a blank, on stdout.
// Usage: node --expose-gc tree-bench.mjs FILE [RUNS]
import { readFileSync } from 'node:fs';
import { parse } from 'parse5';

const text = new TextDecoder('utf-8').decode(readFileSync(process.argv[2]));
const runs = Number(process.argv[3] ?? 5);

let sink = 0;
for (let i = 0; i < 2; i++) sink += parse(text).childNodes.length;
let best = Infinity;
for (let i = 0; i < runs; i++) {
  const t0 = process.hrtime.bigint();
  const doc = parse(text);
  best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6);
  sink += doc.childNodes.length;
}
let heap = 0;
if (globalThis.gc) {
  gc();
  const before = process.memoryUsage().heapUsed;
  const doc = parse(text);
  gc();
  heap = process.memoryUsage().heapUsed - before;
  sink += doc.childNodes.length;
}
if (sink < 0) console.error(sink);
console.log(best.toFixed(3) + ' ' + heap);
