// The reference side of the tree differential test: parses bytes with parse5 (scripting on, as a
// complete document), puts formatting elements' attributes in the order of the first source tag with
// the same name and attribute set, and prints the tree in the form treedump prints ours. Also runs
// treedump over files and splits its output by file.
import { spawnSync } from 'node:child_process';
import { foreignContent, html, parse, Parser, Tokenizer, TokenizerMode } from 'parse5';

// Where parse5 7.3.0 departs from the HTML standard, the reference is corrected to the standard (our
// parser follows the standard). Each correction is one known difference from parse5:
// 1. `search` is in the standard's list of special elements; parse5 left it out (so, for instance,
//    `<b><search>x</b>y` must run the adoption agency with `search` as the furthest block).
html.SPECIAL_ELEMENTS[html.NS.HTML].add(html.TAG_ID.SEARCH);
// 2. In foreign content every U+0000 becomes one U+FFFD; parse5 turns a whole run of them into one.
const onNullCharacter = Parser.prototype.onNullCharacter;
Parser.prototype.onNullCharacter = function (token) {
  if (this.tokenizer.inForeignNode) {
    this.skipNextNewLine = false;
    token.chars = '\uFFFD'.repeat(token.chars.length);
    this._insertCharacters(token);
    return;
  }
  onNullCharacter.call(this, token);
};
// 3. The tokenizer recognises `<![CDATA[` whenever the adjusted current node is not an HTML element;
//    parse5 also turns it into a bogus comment at MathML text integration points and HTML integration
//    points (e.g. `<math><mi><![CDATA[x]]>`). The decision is made after the characters before it
//    have reached the tree (as the standard hands over each character at once); parse5 still holds
//    them back at that point, so a formatting element they re-open is not yet the current node.
const setContextModes = Parser.prototype._setContextModes;
Parser.prototype._setContextModes = function (current, tid) {
  setContextModes.call(this, current, tid);
  this.tokenizer.cdataAllowed = this.currentNotInHTML && current !== undefined;
};
const markupDeclarationOpen = Tokenizer.prototype._stateMarkupDeclarationOpen;
Tokenizer.prototype._stateMarkupDeclarationOpen = function (cp) {
  this._emitCurrentCharacterToken(null);
  const foreign = this.inForeignNode;
  this.inForeignNode = this.cdataAllowed ?? foreign;
  try {
    return markupDeclarationOpen.call(this, cp);
  } finally {
    this.inForeignNode = foreign;
  }
};
// 4. The SVG tag-name adjustments include fedropshadow -> feDropShadow; parse5's table lacks it.
foreignContent.SVG_TAG_NAMES_ADJUSTMENT_MAP.set('fedropshadow', 'feDropShadow');
// 5. `template` bounds the table scope (html, table, template); parse5 only stops at html and table.
const stackProto = Object.getPrototypeOf(new Parser().openElements);
const $ = html.TAG_ID;
const inTableScope = (stack, match) => {
  for (let i = stack.stackTop; i >= 0; i--) {
    if (stack.treeAdapter.getNamespaceURI(stack.items[i]) !== html.NS.HTML) continue;
    const id = stack.tagIDs[i];
    if (match(id)) return true;
    if (id === $.TABLE || id === $.HTML || id === $.TEMPLATE) return false;
  }
  return false;
};
stackProto.hasInTableScope = function (tagName) {
  return inTableScope(this, (id) => id === tagName);
};
stackProto.hasTableBodyContextInTableScope = function () {
  return inTableScope(this, (id) => id === $.TBODY || id === $.THEAD || id === $.TFOOT);
};
// 6. In a row, an end tag tbody, tfoot or thead is ignored unless both that element and a tr are in
//    table scope; parse5 acts when either is.
const IN_ROW = 13;
const endTagOutsideForeignContent = Parser.prototype._endTagOutsideForeignContent;
Parser.prototype._endTagOutsideForeignContent = function (token) {
  if (this.insertionMode === IN_ROW && [$.TBODY, $.TFOOT, $.THEAD].includes(token.tagID) &&
      !this.openElements.hasInTableScope(token.tagID))
    return;
  endTagOutsideForeignContent.call(this, token);
};
// 7. "Any other end tag" in body matches only HTML elements with the token's name; parse5 matches an
//    SVG or MathML element of that name too (`<math><mi><x></mi>y` must ignore `</mi>`, since the
//    MathML `mi` is special). When parse5's walk would stop at such a foreign element, the standard's
//    walk is run instead and parse5's is abandoned.
const REDO = Symbol('redo');
const sameName = (stack, i, token) =>
  stack.tagIDs[i] === token.tagID && (token.tagID !== $.UNKNOWN || stack.treeAdapter.getTagName(stack.items[i]) === token.tagName);
const generateImpliedEndTagsWithExclusion = stackProto.generateImpliedEndTagsWithExclusion;
stackProto.generateImpliedEndTagsWithExclusion = function (tid) {
  const token = this.handler.endTagInProgress;
  if (token && token.tagID === tid) {
    let i = this.stackTop;
    while (i > 0 && !sameName(this, i, token) && !this.handler._isSpecialElement(this.items[i], this.tagIDs[i])) i--;
    if (i > 0 && sameName(this, i, token) && this.treeAdapter.getNamespaceURI(this.items[i]) !== html.NS.HTML) {
      for (let k = this.stackTop; k > 0; k--) {
        const isHtml = this.treeAdapter.getNamespaceURI(this.items[k]) === html.NS.HTML;
        if (isHtml && sameName(this, k, token)) {
          generateImpliedEndTagsWithExclusion.call(this, tid);
          if (this.stackTop >= k) this.shortenToLength(k);
          break;
        }
        if (this.handler._isSpecialElement(this.items[k], this.tagIDs[k])) break;
      }
      throw REDO;
    }
  }
  generateImpliedEndTagsWithExclusion.call(this, tid);
};
const endTagOutsideForeignContent2 = Parser.prototype._endTagOutsideForeignContent;
Parser.prototype._endTagOutsideForeignContent = function (token) {
  const outer = this.endTagInProgress;
  const foster = this.fosterParentingEnabled;
  this.endTagInProgress = token;
  try {
    endTagOutsideForeignContent2.call(this, token);
  } catch (e) {
    if (e !== REDO) throw e;
    this.fosterParentingEnabled = foster;  // callers that set it for the token never got to reset it
  } finally {
    this.endTagInProgress = outer;
  }
};
// 8. Characters in table modes go to the "in table text" mode when the current node is a table,
//    tbody, template, tfoot, thead or tr; parse5 leaves template out (and so reconstructs formatting
//    elements for whitespace in `<template><colgroup><b><col><table> `).
const tableCharModes = new Set([8, 12, 13]);  // in table, in table body, in row
for (const name of ['onCharacter', 'onWhitespaceCharacter', 'onNullCharacter']) {
  const original = Parser.prototype[name];
  Parser.prototype[name] = function (token) {
    const stack = this.openElements;
    if (!this.tokenizer.inForeignNode && tableCharModes.has(this.insertionMode) && stack.currentTagId === $.TEMPLATE &&
        this.treeAdapter.getNamespaceURI(stack.current) === html.NS.HTML) {
      this.pendingCharacterTokens.length = 0;
      this.hasNonWhitespacePendingCharacterToken = false;
      this.originalInsertionMode = this.insertionMode;
      this.insertionMode = 9;  // in table text
    }
    original.call(this, token);
  };
}
// 9. "Reset the insertion mode appropriately" looks at HTML elements only; parse5 also matches SVG
//    and MathML elements by name (an SVG `frameset` switched it to "in frameset").
const resetInsertionMode = Parser.prototype._resetInsertionMode;
Parser.prototype._resetInsertionMode = function () {
  const stack = this.openElements;
  const saved = stack.tagIDs.slice();
  for (let i = 0; i <= stack.stackTop; i++)
    if (this.treeAdapter.getNamespaceURI(stack.items[i]) !== html.NS.HTML) stack.tagIDs[i] = $.UNKNOWN;
  try {
    resetInsertionMode.call(this);
  } finally {
    for (let i = 0; i < saved.length; i++) stack.tagIDs[i] = saved[i];
  }
};

const voidElements = new Set(['area', 'base', 'basefont', 'bgsound', 'br', 'col', 'embed', 'frame', 'hr', 'img',
  'input', 'keygen', 'link', 'meta', 'param', 'source', 'track', 'wbr']);
const rawTextElements = new Set(['style', 'script', 'xmp', 'iframe', 'noembed', 'noframes', 'plaintext', 'noscript']);
const formattingElements = new Set(['a', 'b', 'big', 'code', 'em', 'font', 'i', 'nobr', 's', 'small', 'strike',
  'strong', 'tt', 'u']);
const HTML_NS = 'http://www.w3.org/1999/xhtml';
const SVG_NS = 'http://www.w3.org/2000/svg';
const MATHML_NS = 'http://www.w3.org/1998/Math/MathML';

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

const cmp = (a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b)));
const orderKey = (tag, names) => tag + '\0' + [...names].sort(cmp).join('\0');

// Attribute orders of formatting-element start tags, tokenized without a tree (text-state switches
// after raw-text start tags, as a tree-less scanner makes them).
function sourceAttrOrder(text) {
  const stored = new Map();
  let tokenizer;
  const nop = () => {};
  const handler = {
    onStartTag: (t) => {
      const mode = switches.get(t.tagName);
      if (mode !== undefined) tokenizer.state = mode;
      if (!formattingElements.has(t.tagName)) return;
      const names = t.attrs.map((a) => a.name);
      if (names.length < 2) return;
      const key = orderKey(t.tagName, names);
      if (!stored.has(key)) stored.set(key, names);
    },
    onComment: nop, onDoctype: nop, onEndTag: nop, onEof: nop, onCharacter: nop, onNullCharacter: nop,
    onWhitespaceCharacter: nop, onParseError: nop,
  };
  tokenizer = new Tokenizer({ sourceCodeLocationInfo: false }, handler);
  tokenizer.write(text, true);
  return stored;
}

function restoreAttrOrder(node, stored) {
  const stack = [node];
  while (stack.length) {
    const n = stack.pop();
    if (n.tagName !== undefined && n.attrs.length >= 2 && formattingElements.has(n.tagName)) {
      const order = stored.get(orderKey(n.tagName, n.attrs.map((a) => a.name)));
      if (order && order.length === n.attrs.length) {
        const out = [];
        let ok = true;
        for (const name of order) {
          const found = n.attrs.filter((a) => a.name === name);
          if (found.length !== 1) ok = false;
          else out.push(found[0]);
        }
        if (ok) n.attrs = out;
      }
    }
    const kids = [...(n.childNodes ?? [])];
    if (n.content) kids.unshift(n.content);
    for (let i = kids.length - 1; i >= 0; i--) stack.push(kids[i]);
  }
}

const escapeText = (s) => s.replace(/[&<>\u00a0]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '\u00a0': '&nbsp;' })[c]);
const escapeAttr = (s) => s.replace(/[&"\u00a0]/g, (c) => ({ '&': '&amp;', '"': '&quot;', '\u00a0': '&nbsp;' })[c]);
const attrName = (a) => (a.prefix ? a.prefix + ':' + a.name : a.name);

// Children as the Document sees them: a template's children are its content (parse5 keeps them in
// a separate fragment; HTML-namespace templates only).
const kids = (n) => (n.content ? n.content.childNodes : n.childNodes ?? []);

export function render(n, raw = false) {
  let out = '';
  const walk = (node, raw) => {
    switch (node.nodeName) {
      case '#document':
        for (const c of node.childNodes) walk(c, raw);
        return;
      case '#text':
        out += raw ? node.value : escapeText(node.value);
        return;
      case '#comment':
        out += '<!--' + node.data + '-->';
        return;
      case '#documentType':
        out += '<!DOCTYPE ' + node.name + '>';
        return;
      default: {
        if (node.tagName === undefined) return;
        out += '<' + node.tagName;
        for (const a of node.attrs) out += ' ' + attrName(a) + '="' + escapeAttr(a.value) + '"';
        out += '>';
        if (node.namespaceURI === HTML_NS && voidElements.has(node.tagName)) return;
        const r = raw || rawTextElements.has(node.tagName);
        for (const c of kids(node)) walk(c, r);
        out += '</' + node.tagName + '>';
      }
    }
  };
  walk(n, raw);
  return out;
}

function dump(lines, n, depth, inContent) {
  const pre = '|' + '  '.repeat(depth);
  switch (n.nodeName) {
    case '#document':
      for (const c of n.childNodes) dump(lines, c, depth, inContent);
      return;
    case '#documentType':
      lines.push(pre + '<!DOCTYPE ' + n.name + '>');
      return;
    case '#comment':
      lines.push(pre + '<!-- ' + JSON.stringify(n.data) + ' -->');
      return;
    case '#text':
      lines.push(pre + JSON.stringify(n.value));
      return;
    default: {
      const ns = n.namespaceURI === SVG_NS ? 'svg ' : n.namespaceURI === MATHML_NS ? 'math ' : '';
      lines.push(pre + '<' + ns + n.tagName + '>');
      for (const a of n.attrs) lines.push(pre + '  ' + attrName(a) + '=' + JSON.stringify(a.value));
      const children = kids(n);
      // Templates outside any template content are detached: their children become "content".
      if (n.tagName === 'template' && !inContent && children.length) {
        lines.push(pre + '  content');
        for (const c of children) dump(lines, c, depth + 2, true);
        return;
      }
      for (const c of children) dump(lines, c, depth + 1, inContent);
    }
  }
}

export function reference(name, bytes) {
  const text = new TextDecoder('utf-8').decode(bytes);
  const doc = parse(text, { scriptingEnabled: true });
  restoreAttrOrder(doc, sourceAttrOrder(text));
  const lines = [JSON.stringify({ file: name })];
  dump(lines, doc, 0, false);
  lines.push('=' + JSON.stringify(render(doc)));
  return lines;
}

// Runs treedump over the files; returns a Map from file name to its output lines.
export function ours(treedump, paths) {
  const result = new Map();
  for (let i = 0; i < paths.length; i += 200) {
    const batch = paths.slice(i, i + 200);
    const r = spawnSync(treedump, batch, { maxBuffer: 1 << 30 });
    if (r.status !== 0) throw new Error(`treedump failed (status ${r.status}, signal ${r.signal}):\n${r.stderr}`);
    let current = null;
    for (const line of r.stdout.toString('utf8').split('\n')) {
      if (!line) continue;
      if (line.startsWith('{"file":')) {
        current = [line];
        result.set(JSON.parse(line).file, current);
      } else current.push(line);
    }
  }
  return result;
}

// The index of the first differing line, or -1.
export function firstDifference(want, got) {
  const n = Math.max(want.length, got.length);
  for (let k = 0; k < n; k++) if (want[k] !== got[k]) return k;
  return -1;
}
