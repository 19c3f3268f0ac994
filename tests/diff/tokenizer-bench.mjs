// Times parse5's Tokenizer over one file for the tokenizer benchmark: the same fragment text-state
// switches as the C++ side, no-op handlers, best of several runs after warm-up. Prints the best time
// in milliseconds (and nothing else) on stdout. Usage: node tokenizer-bench.mjs FILE [RUNS]
import { readFileSync } from 'node:fs';
import { Tokenizer, TokenizerMode } from 'parse5';

const text = new TextDecoder('utf-8').decode(readFileSync(process.argv[2]));
const runs = Number(process.argv[3] ?? 10);
const switches = new Map([
  ['title', TokenizerMode.RCDATA],
  ['textarea', TokenizerMode.RCDATA],
  ['style', TokenizerMode.RAWTEXT],
  ['xmp', TokenizerMode.RAWTEXT],
  ['iframe', TokenizerMode.RAWTEXT],
  ['noembed', TokenizerMode.RAWTEXT],
  ['noframes', TokenizerMode.RAWTEXT],
  ['noscript', TokenizerMode.RAWTEXT],
  ['script', TokenizerMode.SCRIPT_DATA],
  ['plaintext', TokenizerMode.PLAINTEXT],
]);

let sink = 0;
function once() {
  let tokenizer;
  const handler = {
    onComment: (t) => (sink += t.data.length),
    onDoctype: () => sink++,
    onStartTag: (t) => {
      sink += t.attrs.length;
      const mode = switches.get(t.tagName);
      if (mode !== undefined) tokenizer.state = mode;
    },
    onEndTag: () => sink++,
    onEof: () => sink++,
    onCharacter: (t) => (sink += t.chars.length),
    onNullCharacter: (t) => (sink += t.chars.length),
    onWhitespaceCharacter: (t) => (sink += t.chars.length),
  };
  tokenizer = new Tokenizer({ sourceCodeLocationInfo: false }, handler);
  tokenizer.write(text, true);
}

for (let i = 0; i < 3; i++) once();
let best = Infinity;
for (let i = 0; i < runs; i++) {
  const t0 = process.hrtime.bigint();
  once();
  best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6);
}
if (sink < 0) console.error(sink);
console.log(best.toFixed(3));
