// A small extractor built on cheerio that applies extraction rules the way a browser-side extractor
// does: find() for selectors, text() trimmed, prop() for the DOM property names and attr() for the
// rest, objects in JavaScript key order, the array form [selector, itemRule], "sel[]" lists and "."
// for the current element. Used by the data API's differential test and its benchmark.

const PROPS = new Set(['textContent', 'innerText', 'innerHTML', 'outerHTML', 'value', 'checked', 'selected',
  'disabled', 'readOnly', 'type', 'tagName', 'nodeName', 'nodeType', 'nodeValue', 'childElementCount', 'id',
  'className', 'classList', 'baseURI', 'offsetWidth', 'offsetHeight', 'clientWidth', 'clientHeight',
  'scrollWidth', 'scrollHeight', 'dataset', 'currentSrc', 'duration', 'paused', 'title', 'documentURI',
  'contentType']);

function ruleAttrIndex(rule) {
  let found = -1, depth = 0, quote = '';
  for (let i = 0; i < rule.length; i++) {
    const c = rule[i];
    if (c === '\\') { i++; continue; }
    if (quote) { if (c === quote) quote = ''; continue; }
    if (c === '"' || c === "'") quote = c;
    else if (c === '(' || c === '[') depth++;
    else if ((c === ')' || c === ']') && depth > 0) depth--;
    else if (c === '@' && depth === 0) found = i;
  }
  return found;
}

const FORMATTING = new Set(['a', 'b', 'big', 'code', 'em', 'font', 'i', 'nobr', 's', 'small', 'strike', 'strong',
  'tt', 'u']);
const POST_FILTER = /:(first|last|eq|nth|contains|checked)\b/;

// Builds the extractor for a page loaded with cheerio.load. `adjust` switches on the adjustments
// that the differential test uses to explain its known differences (all off for the plain extractor).
export function makeExtractor($, adjust = {}) {
  const root = $.root()[0];
  if (adjust.attrOrder) {
    // Every formatting element takes the attribute order of the first one with the same name and the
    // same attribute names.
    const orders = new Map();
    const walk = (n) => {
      if (n.type === 'tag' && FORMATTING.has(n.name) && Object.keys(n.attribs).length >= 2) {
        const names = Object.keys(n.attribs);
        const key = n.name + '\0' + [...names].sort().join('\0');
        const order = orders.get(key);
        if (!order) orders.set(key, names);
        else {
          const attribs = {};
          for (const k of order) attribs[k] = n.attribs[k];
          n.attribs = attribs;
        }
      }
      for (const c of n.children || []) walk(c);
    };
    walk(root);
  }
  // Template content taken out of the tree, and put back only while markup is printed.
  const templates = adjust.detachTemplates ? $('template').toArray().map((t) => [t, t.children]) : [];
  const detach = () => templates.forEach(([t]) => { t.children = []; });
  const attach = () => templates.forEach(([t, c]) => { t.children = c; });
  detach();
  const isDescendant = (el, node) => {
    for (let p = el.parent; p; p = p.parent) if (p === node) return true;
    return false;
  };
  const find = (node, sel) => {
    const found = adjust.globalFind && !POST_FILTER.test(sel)
      ? $.root().find(sel).toArray().filter((el) => isDescendant(el, node))
      : $(node).find(sel).toArray();
    return found.filter((el) =>
      !(el.name === 'script' && $(el).attr('data-rules-name') !== undefined) &&
      $(el).closest('[cms-template]').length === 0);
  };
  const text = (node) => $(node).text().trim();
  const read = (node, name) => {
    if (PROPS.has(name)) {
      if (adjust.classNameAttr && name === 'className') {
        const c = $(node).attr('class');
        return c === undefined ? null : c;
      }
      if (adjust.innerTextIsTextContent && name === 'innerText') return $(node).prop('textContent');
      if (adjust.typeAttr && name === 'type') {
        const t = $(node).attr('type');
        return t === undefined ? null : t;
      }
      const printing = name === 'innerHTML' || name === 'outerHTML';
      if (printing) attach();
      const v = $(node).prop(name);
      if (printing) detach();
      return v === undefined || v === null ? null : String(v);
    }
    const v = $(node).attr(name);
    return v ? v : null;
  };
  const scalar = (node, rule) => {
    if (rule.length >= 2 && rule.endsWith('[]')) return find(node, rule.slice(0, -2)).map(text);
    if (rule.startsWith('@')) return read(node, rule.slice(1));
    const at = ruleAttrIndex(rule);
    if (at < 0) {
      if (rule === '.') return text(node);
      const m = find(node, rule);
      return m.length ? text(m[0]) : null;
    }
    const m = find(node, rule.slice(0, at));
    return m.length ? read(m[0], rule.slice(at + 1)) : null;
  };
  const extract = (node, rule, depth) => {
    if (depth > 20) throw new Error('depth');
    if (typeof rule === 'string') return scalar(node, rule);
    if (Array.isArray(rule)) {
      if (rule.length === 0 || typeof rule[0] !== 'string') return [];
      return find(node, rule[0]).map((el) => (rule.length > 1 ? extract(el, rule[1], depth + 1) : null));
    }
    if (rule && typeof rule === 'object') {
      const out = {};
      for (const key of Object.keys(rule)) {
        const v = extract(node, rule[key], depth + 1);
        if (key !== '__proto__') out[key] = v;
      }
      return out;
    }
    return null;
  };
  return (rules) => extract(root, rules, 0);
}

