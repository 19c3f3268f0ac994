// Parsing a page into a Document and printing parts of it back as markup.
//
// ParseBytes builds the tree a browser builds for a complete HTML document (scripting enabled, so
// <noscript> content is raw text), then puts the attributes of formatting elements back into their
// source order (restoreAttrOrder) and takes <template> contents out of the tree into
// Document::templateContent (detachTemplates), so that selectors and text extraction do not see them.
//
// The printing functions follow the HTML fragment serialisation rules with fixed sets of void and
// raw-text elements and a small escaping table: every attribute gets a quoted value, raw-text
// content is printed unescaped, template contents are printed from Document::templateContent.
//
// Any bytes parse: parsing never fails on malformed markup and its cost is linear in practice, also
// for pathological nesting. One limit departs from the standard: re-opening formatting elements
// (<b>, <a>, ... closed early and re-created for later text) stops after a number of re-created
// elements proportional to the input size, so that hostile markup cannot make the tree grow
// quadratically; real pages never come near it.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "html/dom.hpp"
#include "util/error.hpp"

namespace html {

struct ParseOptions {
  // With scripting, <noscript> content is raw text (as in a browser running scripts).
  bool scripting = true;
};

// The tree of a complete HTML document, exactly as the HTML standard's tree construction builds it;
// template contents stay attached as the template's children. Never fails.
Tree parseDocument(std::string_view bytes, const ParseOptions& options = {});

// Formatting-element attribute orders seen in the source, by attrOrderKey.
using AttrOrderMap = std::unordered_map<std::string, std::vector<std::string>>;

// The key of a formatting element's attribute set: the tag name, a NUL byte, then the attribute
// names sorted by byte order and joined by NUL bytes.
std::string attrOrderKey(std::string_view tagName, std::vector<std::string_view> names);

// Tokenizes `bytes` (no tree building) and records, for every formatting-element start tag with at
// least two distinct attribute names, the names in source order under their key; the first tag seen
// with a key wins.
AttrOrderMap sourceAttrOrder(std::string_view bytes);

struct Document {
  Tree tree;
  // A <template> element's former children, in order; only templates that had children.
  std::unordered_map<const Node*, std::vector<Node*>> templateContent;

  Node* root() { return tree.root(); }
  const Node* root() const { return tree.root(); }

  // Rewrites the attribute order of every formatting element (with at least two attributes) to the
  // order of the first source tag with the same name and the same attribute names.
  void restoreAttrOrder(std::string_view bytes);
  // Moves the children of each <template> below `node` (template contents themselves not searched)
  // out of the tree into templateContent.
  void detachTemplates(Node* node);
};

// parseDocument, then restoreAttrOrder, then detachTemplates(root).
util::Result<Document> ParseBytes(std::string_view bytes);

// Element classes of the printer, by lower-case name.
bool isVoidElement(std::string_view name);        // area, br, img, input, ... (18)
bool isRawTextElement(std::string_view name);     // style, script, xmp, iframe, noembed, noframes,
                                                  // plaintext, noscript
bool isFormattingElement(std::string_view name);  // a, b, big, code, em, font, i, nobr, s, small,
                                                  // strike, strong, tt, u

// `&` `<` `>` and U+00A0 as entities; every other byte unchanged.
void escapeText(std::string& out, std::string_view s);
std::string escapeText(std::string_view s);
// `&` `"` and U+00A0 as entities; every other byte unchanged.
void escapeAttribute(std::string& out, std::string_view s);
std::string escapeAttribute(std::string_view s);

// Appends the markup of `n` (and its subtree) to `out`. `raw`: text is printed unescaped. `doc` may
// be null, in which case templates are printed from their attached children.
void renderNode(const Document* doc, std::string& out, const Node* n, bool raw);
// The markup of `n`'s content (template content when stored), raw inside raw-text elements.
std::string innerHTML(const Document* doc, const Node* n);
// The markup of `n` itself, raw when an ancestor is a raw-text element.
std::string outerHTML(const Document* doc, const Node* n);

}  // namespace html
