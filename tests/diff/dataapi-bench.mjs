// Times cheerio loading a page and extracting rules from it, for the data API benchmark: best of
// several runs after a warm-up. Prints the best time in milliseconds on the first line and the JSON
// result on the second. Usage: node dataapi-bench.mjs PAGE_FILE RULES_JSON [RUNS]
import { readFileSync } from 'node:fs';
import * as cheerio from 'cheerio';
import { makeExtractor } from './dataapi-extractor.mjs';

const page = readFileSync(process.argv[2], 'utf8');
const rules = JSON.parse(process.argv[3]);
const runs = Number(process.argv[4] ?? 5);
const once = () => JSON.stringify(makeExtractor(cheerio.load(page))(rules));
let result = once();
let best = Infinity;
for (let i = 0; i < runs; i++) {
  const t0 = process.hrtime.bigint();
  result = once();
  best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6);
}
console.log(best.toFixed(3));
console.log(result);
