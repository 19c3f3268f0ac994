// Differential test of the HTML tokenizer: runs the tokdump program and parse5's Tokenizer over the
// committed corpus plus seeded random inputs and compares their token streams (adjacent character
// tokens merged) and sorted parse error codes. Both sides tokenize a context-free fragment: after a
// start tag they switch to the text state a browser's parser would pick.
// Usage: node tokenizer-diff.mjs TOKDUMP CORPUS_DIR [--random N] [--seed S]
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

let parse5;
try {
  parse5 = await import('parse5');
} catch {
  console.log('SKIPPED: parse5 is not installed (run npm ci in tests/diff)');
  process.exit(77);
}
const { Tokenizer, TokenizerMode } = parse5;

const args = process.argv.slice(2);
const tokdump = args[0];
const corpusDir = args[1];
let randomCount = 3000;
let seed = 20240601;
for (let i = 2; i < args.length; i += 2) {
  if (args[i] === '--random') randomCount = Number(args[i + 1]);
  else if (args[i] === '--seed') seed = Number(args[i + 1]);
}

// Error codes left out of the comparison, on both sides: the input-stream errors, which the C++
// tokenizer does not report, and unknown-named-character-reference, which parse5 does not report for
// references inside attribute values (the standard does; the unit tests check ours).
const ignoredErrors = new Set([
  'control-character-in-input-stream',
  'noncharacter-in-input-stream',
  'surrogate-in-input-stream',
  'unknown-named-character-reference',
]);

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

function reference(name, bytes) {
  const lines = [JSON.stringify({ file: name })];
  const errors = [];
  let text = '';
  const flush = () => {
    if (text) lines.push(JSON.stringify({ t: 'chars', data: text }));
    text = '';
  };
  const push = (o) => {
    flush();
    lines.push(JSON.stringify(o));
  };
  const onChars = (t) => {
    text += t.chars;
  };
  let tokenizer;
  const handler = {
    onComment: (t) => push({ t: 'comment', data: t.data }),
    onDoctype: (t) =>
      push({ t: 'doctype', name: t.name, public: t.publicId, system: t.systemId, quirks: t.forceQuirks }),
    onStartTag: (t) => {
      push({ t: 'start', name: t.tagName, attrs: t.attrs.map((a) => [a.name, a.value]), self: t.selfClosing });
      const mode = switches.get(t.tagName);
      if (mode !== undefined) tokenizer.state = mode;
    },
    onEndTag: (t) => push({ t: 'end', name: t.tagName }),
    onEof: () => {
      flush();
      errors.sort();
      lines.push(JSON.stringify({ t: 'eof', errors }));
    },
    onCharacter: onChars,
    onNullCharacter: onChars,
    onWhitespaceCharacter: onChars,
    onParseError: (e) => {
      if (!ignoredErrors.has(e.code)) errors.push(e.code);
    },
  };
  tokenizer = new Tokenizer({ sourceCodeLocationInfo: false }, handler);
  tokenizer.write(new TextDecoder('utf-8').decode(bytes), true);
  return lines;
}

// ---- seeded random inputs built from pieces that exercise the tokenizer's corners

function mulberry32(a) {
  return () => {
    a |= 0;
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const rnd = mulberry32(seed);
const pick = (a) => a[Math.floor(rnd() * a.length)];
const randCase = (s) => [...s].map((c) => (rnd() < 0.3 ? c.toUpperCase() : c)).join('');

const tagNames = ['a', 'p', 'div', 'b', 'title', 'textarea', 'script', 'style', 'xmp', 'iframe', 'noembed',
  'noframes', 'noscript', 'plaintext', 'svg', 'scripts', 'x-y', 'h1', 'meta', 'template'];
const attrNames = ['href', 'id', 'class', 'name', 'content', 'x', 'data-a', 'title', 'HREF', 'on<', 'a"b', "c'd"];
const refs = ['&amp', '&amp;', '&AMP;', '&notin', '&notin;', '&notit;', '&not', '&copy=', '&copy', '&lt', '&ltx',
  '&lt;', '&gt', '&foo;', '&foo', '&', '&;', '&#', '&#;', '&#x', '&#X', '&#x41;', '&#65', '&#0;', '&#x110000;',
  '&#xD800;', '&#128;', '&#x9F', '&#xFFFE;', '&#13;', '&#x0c;', '&#1;', '&#99999999999999999;', '&nbsp',
  '&CounterClockwiseContourIntegral;', '&NotEqualTilde;', '&ampx', '&amp=', '&a', '&#x7f;', '&#x1F600;'];
const texts = ['hello', ' ', '\n', '\r\n', '\r', '\t', '\f', 'a b', '\0', '=', '"', "'", '`', '>', '<', '/', '-',
  '--', ']', ']]>', 'é', '😀', '\u00a0', 'x'];
const bytesPieces = [[0xff], [0xc3], [0xe2, 0x82], [0xed, 0xa0, 0x80], [0xf0, 0x9f, 0x98], [0xef, 0xbb, 0xbf],
  [0xc0, 0xaf], [0x80], [0xf4, 0x90, 0x80, 0x80]];
const markup = ['<!--', '-->', '<!-', '--!>', '<!-->', '<!--->', '<!---->', '<!--<!--', '--!', '<!', '<![CDATA[',
  ']]>', '<?xml ?>', '</>', '</ ', '< ', '<3', '</3>', '<!DOCTYPE', '<!doctype html>', '<!DOCTYPE html PUBLIC "',
  ' PUBLIC', ' SYSTEM', 'public"x"', 'system \'y\'', '<!DOCTYPE x SYSTEM "a" junk>', '<!DOCTYPE>',
  '<!-- <script> -->', '<script>', '</script>', '</script ', '</SCRIPT>', '</scripts>', '<!--<script>',
  '</script/>', '</title>', '</textarea x>', '</style>', '/>'];

function attr() {
  let s = pick([' ', '  ', '\n', '\t', '/', '']) + randCase(pick(attrNames));
  const r = rnd();
  if (r < 0.2) return s;
  s += pick(['=', ' = ', '=']);
  const v = () => Array.from({ length: Math.floor(rnd() * 4) }, () => (rnd() < 0.4 ? pick(refs) : pick(texts))).join('');
  if (r < 0.5) return s + '"' + v().replaceAll('"', '') + '"';
  if (r < 0.7) return s + "'" + v().replaceAll("'", '') + "'";
  return s + v().replace(/[\s>]/g, '');
}

function piece(out) {
  const r = rnd();
  if (r < 0.25) {
    let s = '<' + randCase(pick(tagNames));
    const n = Math.floor(rnd() * 4);
    for (let i = 0; i < n; i++) s += attr();
    s += pick(['>', '>', '>', '/>', ' >', '', ' /', '/ >']);
    out.push(Buffer.from(s));
  } else if (r < 0.4) {
    out.push(Buffer.from('</' + randCase(pick(tagNames)) + pick(['>', '>', ' >', '/>', ' x=1>', '', '\n>'])));
  } else if (r < 0.55) {
    out.push(Buffer.from(pick(refs)));
  } else if (r < 0.75) {
    out.push(Buffer.from(pick(texts)));
  } else if (r < 0.92) {
    out.push(Buffer.from(pick(markup)));
  } else {
    out.push(Buffer.from(pick(bytesPieces)));
  }
}

function randomInput() {
  const out = [];
  const n = 1 + Math.floor(rnd() * 24);
  for (let i = 0; i < n; i++) piece(out);
  return Buffer.concat(out);
}

// ---- run

const inputs = readdirSync(corpusDir)
  .sort()
  .map((n) => ({ name: n, path: join(corpusDir, n) }));
const tmp = mkdtempSync(join(tmpdir(), 'tokdiff-'));
try {
  for (let i = 0; i < randomCount; i++) {
    const name = `random-${String(i).padStart(5, '0')}`;
    const path = join(tmp, name);
    writeFileSync(path, randomInput());
    inputs.push({ name, path });
  }

  const ours = new Map();
  for (let i = 0; i < inputs.length; i += 400) {
    const batch = inputs.slice(i, i + 400);
    const r = spawnSync(tokdump, batch.map((x) => x.path), { maxBuffer: 1 << 30 });
    if (r.status !== 0) {
      console.error(`tokdump failed (status ${r.status}, signal ${r.signal}):\n${r.stderr}`);
      process.exit(1);
    }
    let current = null;
    for (const line of r.stdout.toString('utf8').split('\n')) {
      if (!line) continue;
      if (line.startsWith('{"file":')) {
        current = [line];
        ours.set(JSON.parse(line).file, current);
      } else if (line.startsWith('{"t":"eof"')) {
        const eof = JSON.parse(line);
        eof.errors = eof.errors.filter((c) => !ignoredErrors.has(c));
        current.push(JSON.stringify(eof));
      } else current.push(line);
    }
  }

  let differ = 0;
  for (const { name, path } of inputs) {
    const bytes = readFileSync(path);
    const want = reference(name, bytes);
    const got = ours.get(name) ?? [];
    const n = Math.max(want.length, got.length);
    let at = -1;
    for (let k = 0; k < n && at < 0; k++) if (want[k] !== got[k]) at = k;
    if (at < 0) continue;
    differ++;
    if (differ <= 10) {
      console.log(`DIFF ${name}: input ${JSON.stringify(bytes.toString('latin1'))}`);
      console.log(`  parse5: ${want[at] ?? '(end)'}`);
      console.log(`  ours:   ${got[at] ?? '(end)'}`);
    }
  }
  const total = inputs.length;
  console.log(`tokenizer differential: ${total} inputs (${total - randomCount} corpus, ${randomCount} random, seed ${seed})`);
  console.log(`${total - differ} passed, ${differ} failed`);
  process.exit(differ === 0 ? 0 : 1);
} finally {
  rmSync(tmp, { recursive: true, force: true });
}
