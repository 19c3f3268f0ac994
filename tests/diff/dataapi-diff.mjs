// Differential test of the data API's extraction: a small extractor built on cheerio applies rules
// the way a browser-side extractor does (find, text, prop, attr), and the dataapi_dump program applies
// the same rules to the same pages; their JSON results must be identical, apart from the known
// differences listed below. Pages and rules come from a seeded generator (lists, tables, forms,
// templates, entities, formatting elements with attributes, positional pseudos, list rules, property
// reads, array-index keys).
// Usage: node dataapi-diff.mjs DATAAPI_DUMP [--count N] [--seed S]
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

let cheerio, makeExtractor;
try {
  cheerio = await import('cheerio');
  ({ makeExtractor } = await import('./dataapi-extractor.mjs'));
} catch {
  console.log('SKIPPED: cheerio is not installed (run npm ci in tests/diff)');
  process.exit(77);
}

const args = process.argv.slice(2);
const dump = args[0];
let count = 400;
let seed = 20261216;
for (let i = 1; i < args.length; i += 2) {
  if (args[i] === '--count') count = Number(args[i + 1]);
  else if (args[i] === '--seed') seed = Number(args[i + 1]);
}

// --- Generator ------------------------------------------------------------------------------------

function rng(s) {
  return () => {
    s |= 0; s = (s + 0x6d2b79f5) | 0;
    let t = Math.imul(s ^ (s >>> 15), 1 | s);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function generator(random) {
  const pick = (a) => a[Math.floor(random() * a.length)];
  const int = (n) => Math.floor(random() * n);
  const words = ['alpha', 'Beta', 'gamma delta', ' spaced  ', 'x&amp;y', '&lt;tag&gt;', 'caf&eacute;', '&nbsp;nb',
    '&#169; 2024', 'tab\there', 'a < b', 'new\nline', '"quoted"', "it's", 'zero', '', '\u00a0pad\u00a0', 'ümlaut'];
  const classes = ['item', 'name', 'price', 'x', 'y', 'active', 'link'];
  const attrs = () => {
    const out = [];
    if (random() < 0.4) out.push(`id="i${int(50)}"`);
    if (random() < 0.5) out.push(`class="${pick(classes)}${random() < 0.3 ? ' ' + pick(classes) : ''}"`);
    if (random() < 0.3) out.push(`title="${pick(words)}"`);
    if (random() < 0.2) out.push(`data-id="${int(9)}"`);
    if (random() < 0.1) out.push('hidden');
    if (random() < 0.1) out.push(`lang="${pick(['en', 'en-US', 'fr'])}"`);
    return out.length ? ' ' + out.join(' ') : '';
  };
  const inline = () => {
    const r = random();
    if (r < 0.15) return `<b${attrs()}>${pick(words)}</b>`;
    if (r < 0.25) return `<a href="/p?${int(9)}&amp;q=${int(9)}"${attrs()}>${pick(words)}</a>`;
    if (r < 0.32) return `<b id="f${int(5)}" class="${pick(classes)}">${pick(words)}</b><b class="${pick(classes)}" id="g${int(5)}">z</b>`;
    if (r < 0.37) return `<b>bo<i>bi</b>it</i>`;
    if (r < 0.42) return `<em title="${pick(words)}" class="${pick(classes)}">${pick(words)}</em>`;
    if (r < 0.47) return `<!-- ${pick(words)} -->`;
    if (r < 0.5) return `<span${attrs()}></span>`;
    return pick(words);
  };
  const block = (depth) => {
    const r = random();
    if (depth > 3 || r < 0.15) return `<p${attrs()}>${inline()}${inline()}</p>`;
    if (r < 0.3) {
      let s = `<ul${attrs()}>`;
      for (let i = int(5); i >= 0; i--) s += `<li${attrs()}>${inline()}${random() < 0.3 ? block(depth + 1) : ''}</li>`;
      return s + '</ul>';
    }
    if (r < 0.4) {
      let s = `<table${attrs()}><tr><th>h</th><th>${pick(words)}</th></tr>`;
      for (let i = int(4); i >= 0; i--) s += `<tr${attrs()}><td>${inline()}</td><td class="price">${int(100)}</td></tr>`;
      return s + '</table>';
    }
    if (r < 0.52) {
      let s = '<form>';
      s += `<input type="${pick(['checkbox', 'radio', 'text', 'CheckBox'])}"${random() < 0.5 ? ' checked' : ''}${random() < 0.4 ? ` value="${pick(words)}"` : ''}${attrs()}>`;
      s += `<input type="text" name="n${int(3)}"${random() < 0.3 ? ' disabled' : ''}${random() < 0.3 ? ' required' : ''}${random() < 0.3 ? ' readonly' : ''}>`;
      s += `<select${random() < 0.3 ? ' multiple' : ''}>`;
      for (let i = int(4); i >= 0; i--) s += `<option${random() < 0.25 ? ' selected' : ''}${random() < 0.4 ? ` value="v${i}"` : ''}>${pick(words)}</option>`;
      if (random() < 0.3) s += `<optgroup><option>${pick(words)}</option></optgroup>`;
      return s + '</select></form>';
    }
    if (r < 0.6) return `<template><p class="item">${pick(words)}</p></template>`;
    if (r < 0.66) return `<div cms-template><span class="item">${pick(words)}</span></div>`;
    if (r < 0.72) return `<script>var a = 1 < 2 && "${pick(classes)}";</script><style>p > b { }</style>`;
    if (r < 0.76) return `<script data-rules-name="api" data-rules-version="1">{t:"h1"}</script>`;
    if (r < 0.8) return `<pre>\n${pick(words)}</pre><textarea>${pick(words)}</textarea>`;
    if (r < 0.85) return `<h1${attrs()}>${inline()}</h1>`;
    return `<div${attrs()}>${block(depth + 1)}${block(depth + 1)}</div>`;
  };
  const page = () => {
    let body = '';
    for (let i = 1 + int(6); i > 0; i--) body += block(0);
    return random() < 0.8 ? `<!DOCTYPE html><html><head><title>${pick(words)}</title></head><body>${body}</body></html>` : body;
  };

  const sels = ['li', 'p', 'b', 'a', 'h1', 'td', 'tr', 'th', 'option', 'input', 'select', 'ul', 'span', 'em', 'div',
    '.item', '.name', '.price', '#i1', '#i2', '[data-id]', '[data-id="3"]', '[title]', '[class~=x]', 'ul > li',
    'ul li', 'li + li', 'li ~ li', 'tr td', 'li b', 'p b, p a', 'td.price', 'li:first-child', 'li:last-child',
    'li:nth-child(2)', 'li:nth-child(2n+1)', 'li:nth-last-child(1)', 'tr:nth-of-type(2)', 'p:first-of-type',
    'li:only-child', ':root', 'li:first', 'li:last', 'li:eq(1)', 'li:eq(-1)', 'td:nth(2)', 'p:first',
    'option:checked', 'input:checked', ':checked', 'li:contains(alpha)', 'p:contains("a")', 'div:has(p)',
    'ul:has(b)', 'li:not(.item)', 'p:not(:has(b))', 'input[type=checkbox]', '[lang|=en]', 'a[href^="/p"]',
    'a[href$="1"]', 'a[href*="q="]', 'template p', 'title', 'script', 'style', 'pre', 'textarea', '[hidden]',
    'b.x', 'b.item, em', 'body > *', 'li:first:contains(a)', 'ul > :last', 'td:eq(0)', 'option:last'];
  const props = ['@id', '@class', '@title', '@href', '@value', '@checked', '@selected', '@disabled', '@readOnly',
    '@required', '@hidden', '@innerHTML', '@outerHTML', '@textContent', '@tagName', '@nodeName', '@nodeType',
    '@type', '@data-id', '@lang', '@multiple', '@name', '@childElementCount', '@nodeValue', '@dataset',
    '@className', '@innerText', '@id', '@alt', '@value'];
  const keys = ['title', 'items', 'name', '0', '1', '10', '2', '01', '4294967294', '4294967295', 'x y', '__proto__',
    'value', 'z'];
  // A bare "@name" reads the current node: only item rules have an element there (the document itself
  // is read only through "." here).
  const scalarRule = (onElement) => {
    const r = random();
    if (r < 0.35) return pick(sels);
    if (r < 0.6) return pick(sels) + pick(props);
    if (r < 0.75) return pick(sels) + '[]';
    if (r < 0.85 && onElement) return pick(props);
    return '.';
  };
  const itemRule = (depth) => {
    const r = random();
    if (r < 0.3 || depth > 2) return pick(['.', '@id', '@class', 'b', 'a@href', 'td:eq(1)', 'li[]', '@outerHTML', 'span@title', ':first@id']);
    if (r < 0.5) return scalarRule(true);
    return objRule(depth + 1, true);
  };
  const objRule = (depth, onElement) => {
    const o = {};
    for (let i = 1 + int(4); i > 0; i--) {
      const k = pick(keys);
      const r = random();
      if (r < 0.6 || depth > 2) o[k] = scalarRule(onElement);
      else if (r < 0.85) o[k] = [pick(sels), itemRule(depth)];
      else o[k] = objRule(depth + 1, onElement);
    }
    return o;
  };
  return { page, rules: () => (random() < 0.9 ? objRule(0, false) : scalarRule(false)) };
}

// JSON text with "__proto__" kept as an own key (JSON.stringify of an object literal would lose it).
function rulesText(rule) {
  if (typeof rule === 'string') return JSON.stringify(rule);
  if (Array.isArray(rule)) return '[' + rule.map(rulesText).join(',') + ']';
  return '{' + Object.keys(rule).map((k) => JSON.stringify(k) + ':' + rulesText(rule[k])).join(',') + '}';
}

// --- Known differences: where the specified algorithm holds against cheerio -------------------------
// Each entry names a difference, says why ours is right, and gives the adjustment of the reference
// under which the results must then agree exactly: a case counts as a known difference only when
// some adjustment (alone or with the others) removes the whole difference.
const known = [
  {
    // cheerio's parse5 adapter keeps a <template>'s content as the element's children, so selectors
    // and text see it; we keep it apart, as a browser keeps it in its own fragment.
    name: 'template content is not part of the tree',
    adjust: { detachTemplates: true },
  },
  {
    // Formatting elements print their attributes in the order of the first source tag with the same
    // name and attribute names (so elements the parser re-creates come out as written); cheerio prints
    // each element's own order.
    name: 'formatting elements share the first source order of their attributes',
    adjust: { attrOrder: true },
  },
  {
    // cheerio's prop('type') answers the node's internal type ("tag") for every element; the property
    // reads the type attribute.
    name: 'the type property is the type attribute',
    adjust: { typeAttr: true },
  },
  {
    // className reads the class attribute, as the DOM property does; cheerio's prop('className')
    // looks for an attribute spelled "className" and finds none.
    name: 'className is the class attribute',
    adjust: { classNameAttr: true },
  },
  {
    // innerText reads the same text as textContent (script and style content included); cheerio's
    // innerText leaves script and style out.
    name: 'innerText is textContent',
    adjust: { innerTextIsTextContent: true },
  },
  {
    // A selector under an item matches with standard semantics: compounds left of a combinator may
    // match ancestors of the item; cheerio's find() confines the whole selector to the item's subtree.
    name: 'selectors under an item see the item\'s ancestors',
    adjust: { globalFind: true },
  },
];
// Not generated, for want of an adjustment of cheerio that models it: a :has() argument with a
// combinator inside (div:has(section p)) is relative to the subject as in standard CSS, so its leftmost
// compound must match below the subject; cheerio also lets it match the subject itself.
const allAdjustments = Object.assign({}, ...known.map((k) => k.adjust));

// --- Run --------------------------------------------------------------------------------------------

const random = rng(seed);
const gen = generator(random);
const cases = [];
for (let i = 0; i < count; i++) {
  const rule = gen.rules();
  cases.push({ page: gen.page(), rules: rulesText(rule) });
}
const dir = mkdtempSync(join(tmpdir(), 'dataapi-diff-'));
const file = join(dir, 'cases.json');
writeFileSync(file, JSON.stringify(cases));
const run = spawnSync(dump, [file], { encoding: 'utf8', maxBuffer: 1 << 28 });
rmSync(dir, { recursive: true, force: true });
if (run.status !== 0) {
  console.error(`dataapi_dump failed (${run.status}): ${run.stderr}`);
  process.exit(1);
}
const ours = run.stdout.trim().split('\n').map((l) => JSON.parse(l));
if (ours.length !== cases.length) {
  console.error(`dataapi_dump printed ${ours.length} results for ${cases.length} cases`);
  process.exit(1);
}

let compared = 0, refused = 0, failures = 0;
const knownHits = new Map();
for (let i = 0; i < cases.length; i++) {
  const c = cases[i];
  const $ = cheerio.load(c.page);
  let theirs, theirError = null;
  try {
    theirs = JSON.stringify(makeExtractor($)(JSON.parse(c.rules)));
  } catch (e) {
    theirError = String(e && e.message);
  }
  const mine = ours[i];
  if (mine.error) {
    // A refusal is the gate doing its work; only a failure where nothing needed refusing is an error.
    if (mine.error === 'unsupported' || mine.error === 'selector') {
      refused++;
      continue;
    }
    if (theirError) continue;
  }
  const mineText = mine.ok !== undefined ? JSON.stringify(mine.ok) : `error ${mine.error}: ${mine.text}`;
  const theirText = theirError !== null ? `error: ${theirError}` : theirs;
  compared++;
  if (mineText === theirText) continue;
  const agreesWith = (adjust) => {
    try {
      return JSON.stringify(makeExtractor(cheerio.load(c.page), adjust)(JSON.parse(c.rules))) === mineText;
    } catch {
      return false;
    }
  };
  const k = known.find((d) => agreesWith(d.adjust));
  if (k || agreesWith(allAdjustments)) {
    const name = k ? k.name : 'several of the above';
    knownHits.set(name, (knownHits.get(name) || 0) + 1);
    continue;
  }
  failures++;
  if (failures <= 5) {
    console.log(`--- case ${i}\npage:  ${c.page}\nrules: ${c.rules}\nours:  ${mineText}\ntheirs: ${theirText}`);
  }
}
console.log(`${cases.length} cases, ${compared} compared, ${refused} refused by the gate, ${failures} differences`);
for (const [name, n] of knownHits) console.log(`known difference "${name}": ${n}`);
process.exit(failures ? 1 : 0);
