// Differential test of the tree builder and the printer: runs treedump and parse5 over the committed
// corpus plus seeded random tag soup and compares the trees (node by node, with namespaces and
// attributes in order) and the printed markup, byte for byte.
// Usage: node tree-diff.mjs TREEDUMP CORPUS_DIR [--random N] [--seed S] [--keep DIR]
// --keep writes the failing random inputs to DIR (for tree-reduce.mjs).
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

let ref;
try {
  ref = await import('./tree-ref.mjs');
} catch (e) {
  if (e.code !== 'ERR_MODULE_NOT_FOUND') throw e;
  console.log('SKIPPED: parse5 is not installed (run npm ci in tests/diff)');
  process.exit(77);
}

const args = process.argv.slice(2);
const treedump = args[0];
const corpusDir = args[1];
let randomCount = 2000;
let seed = 20241216;
let keep = null;
for (let i = 2; i < args.length; i += 2) {
  if (args[i] === '--random') randomCount = Number(args[i + 1]);
  else if (args[i] === '--seed') seed = Number(args[i + 1]);
  else if (args[i] === '--keep') keep = args[i + 1];
}

// ---- seeded random tag soup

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

// Names the tree builder branches on, weighted towards the ones with the most involved rules.
const tags = [
  'a', 'a', 'b', 'b', 'i', 'i', 'em', 'strong', 'font', 'nobr', 's', 'u', 'code', 'big', 'small', 'tt', 'strike',
  'p', 'p', 'div', 'div', 'span', 'span', 'table', 'table', 'tr', 'tr', 'td', 'td', 'th', 'tbody', 'thead', 'tfoot',
  'caption', 'col', 'colgroup', 'select', 'option', 'option', 'optgroup', 'hr', 'input', 'textarea', 'keygen',
  'template', 'template', 'svg', 'svg', 'math', 'math', 'foreignObject', 'desc', 'title', 'mi', 'mo', 'mtext',
  'annotation-xml', 'mglyph', 'malignmark', 'path', 'clippath', 'li', 'ul', 'ol', 'dd', 'dt', 'dl', 'h1', 'h2',
  'button', 'form', 'frameset', 'frame', 'noframes', 'noscript', 'script', 'style', 'head', 'body', 'html', 'meta',
  'link', 'base', 'plaintext', 'xmp', 'iframe', 'noembed', 'pre', 'listing', 'image', 'img', 'br', 'applet',
  'object', 'marquee', 'ruby', 'rb', 'rt', 'rp', 'rtc', 'address', 'main', 'dialog', 'details', 'summary', 'center',
  'blockquote', 'section', 'nav', 'article', 'aside', 'header', 'footer', 'figure', 'menu', 'dir', 'param', 'area',
  'embed', 'wbr', 'source', 'track', 'x-custom', 'my-el', 'sarcasm', 'label', 'area', 'isindex', 'frameset',
];
const attrs = ['id', 'class', 'href', 'x', 'y', 'type', 'color', 'face', 'size', 'encoding', 'definitionURL',
  'viewBox', 'xlink:href', 'xml:lang', 'xmlns', 'xmlns:xlink', 'title', 'name'];
const values = ['', '1', '2', 'a b', 'hidden', 'HIDDEN', 'text/html', 'application/xhtml+xml', 'x&amp;y', '"q"', '\u00a0'];
const texts = ['x', 'text', ' ', '  ', '\n', '\t', 'a b', '\0', '&amp;', '&nbsp;', '&lt;b&gt;', '<', '>', '&', 'é',
  '\r\n', '\r', '\u00a0'];
const doctypes = ['<!DOCTYPE html>', '<!doctype html>', '<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN">',
  '<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN" "http://www.w3.org/TR/html4/loose.dtd">',
  '<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd">',
  '<!DOCTYPE>', '<!DOCTYPE foo>', ''];
const misc = ['<!-- c -->', '<!---->', '<![CDATA[x]]>', '<?pi?>', '</>', '<!doctype html>', '\ufeff', '&#0;', '&#x80;'];

function tagPiece() {
  const name = pick(tags);
  const up = rnd() < 0.1 ? name.toUpperCase() : name;
  if (rnd() < 0.35) return '</' + up + '>';
  let s = '<' + up;
  const n = rnd() < 0.6 ? 0 : Math.floor(rnd() * 4);
  const used = [];
  for (let i = 0; i < n; i++) {
    const a = pick(attrs);
    used.push(a);
    s += ' ' + a + (rnd() < 0.2 ? '' : '="' + pick(values).replaceAll('"', '&quot;') + '"');
  }
  if (rnd() < 0.1) s += '/';
  return s + '>';
}

function randomInput() {
  const parts = [];
  if (rnd() < 0.5) parts.push(pick(doctypes));
  const n = 1 + Math.floor(rnd() * (rnd() < 0.1 ? 200 : 40));
  for (let i = 0; i < n; i++) {
    const r = rnd();
    if (r < 0.6) parts.push(tagPiece());
    else if (r < 0.9) parts.push(pick(texts));
    else parts.push(pick(misc));
  }
  return Buffer.from(parts.join(''));
}

// ---- run

const inputs = readdirSync(corpusDir)
  .sort()
  .map((n) => ({ name: n, path: join(corpusDir, n) }));
const tmp = mkdtempSync(join(tmpdir(), 'treediff-'));
try {
  for (let i = 0; i < randomCount; i++) {
    const name = `random-${String(i).padStart(5, '0')}.html`;
    const path = join(tmp, name);
    writeFileSync(path, randomInput());
    inputs.push({ name, path });
  }
  const got = ref.ours(treedump, inputs.map((x) => x.path));

  let differ = 0;
  for (const { name, path } of inputs) {
    const bytes = readFileSync(path);
    const want = ref.reference(name, bytes);
    const mine = got.get(name) ?? [];
    const at = ref.firstDifference(want, mine);
    if (at < 0) continue;
    differ++;
    if (keep) {
      mkdirSync(keep, { recursive: true });
      writeFileSync(join(keep, name), bytes);
    }
    if (differ <= 10) {
      console.log(`DIFF ${name}: input ${JSON.stringify(bytes.toString('utf8'))}`);
      console.log(`  line ${at}`);
      console.log(`  parse5: ${want[at] ?? '(end)'}`);
      console.log(`  ours:   ${mine[at] ?? '(end)'}`);
    }
  }
  const total = inputs.length;
  console.log(`tree differential: ${total} inputs (${total - randomCount} corpus, ${randomCount} random, seed ${seed})`);
  console.log(`${total - differ} passed, ${differ} failed`);
  process.exit(differ === 0 ? 0 : 1);
} finally {
  rmSync(tmp, { recursive: true, force: true });
}
