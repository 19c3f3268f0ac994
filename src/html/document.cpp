// The Document record: parsing with attribute-order restoration and template detaching.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "html/document.hpp"
#include "html/tokenizer.hpp"

namespace html {

// `names` is taken by value, so the caller's order survives the sort; any order of the same names
// gives one key, e.g. tag "a" with href and class gives "a\0class\0href".
std::string attrOrderKey(std::string_view tagName, std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());
  std::string key(tagName);
  key += '\0';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) key += '\0';
    key += names[i];
  }
  return key;
}

// Tags with fewer than two attributes are skipped because their order cannot differ; a later tag
// with the same key is ignored, so only the first source order is kept.
AttrOrderMap sourceAttrOrder(std::string_view bytes) {
  AttrOrderMap stored;
  Options opt;
  opt.fragmentSwitches = true;  // script, style etc. hold text, not tags
  opt.scripting = true;
  Tokenizer tok(bytes, opt);
  std::vector<std::string_view> names;
  for (;;) {
    const Token& t = tok.next();
    if (t.kind == TokenKind::EndOfFile) break;
    if (t.kind != TokenKind::StartTag || t.attributes.size() < 2 || !isFormattingElement(t.name)) continue;
    names.clear();
    for (const Attribute& a : t.attributes) names.push_back(a.name);  // already first occurrences only
    std::string key = attrOrderKey(t.name, names);
    if (stored.find(key) != stored.end()) continue;
    std::vector<std::string> order;
    order.reserve(t.attributes.size());
    for (const Attribute& a : t.attributes) order.emplace_back(a.name);
    stored.emplace(std::move(key), std::move(order));
  }
  return stored;
}

namespace {

// Rewrites `el`'s attributes in `order` when they are exactly those names, each once.
void reorder(Tree& tree, Node* el, const std::vector<std::string>& order) {
  // The attributes are left untouched unless `order` and the element's names match one to one: a
  // count mismatch, a missing name or a name present twice returns before anything is written.
  const std::span<Attr> attrs = tree.mutableAttrs(el);
  if (order.size() != attrs.size()) return;
  std::vector<Attr> out;
  out.reserve(order.size());
  std::vector<bool> used(attrs.size(), false);
  for (const std::string& name : order) {
    size_t found = attrs.size();
    for (size_t i = 0; i < attrs.size(); ++i) {
      if (attrs[i].name() != name) continue;
      if (found != attrs.size()) return;  // the name appears twice
      found = i;
    }
    if (found == attrs.size() || used[found]) return;
    used[found] = true;
    out.push_back(attrs[found]);
  }
  std::copy(out.begin(), out.end(), attrs.begin());
}

}  // namespace

// The tree is walked only when some source tag had a recordable order.
void Document::restoreAttrOrder(std::string_view bytes) {
  const AttrOrderMap stored = sourceAttrOrder(bytes);
  if (stored.empty()) return;
  std::vector<std::string_view> names;
  // Pre-order walk without recursion (trees may be very deep).
  for (Node* n = tree.root(); n; n = nextInSubtree(n, nullptr)) {
    if (n->type() == NodeType::Element && n->attrs().size() >= 2 && isFormattingElement(n->name())) {
      names.clear();
      for (const Attr& a : n->attrs()) names.push_back(a.name());
      auto it = stored.find(attrOrderKey(n->name(), names));
      if (it != stored.end()) reorder(tree, n, it->second);
    }
  }
}

// Templates without children get no entry. With skipChildren set on a template, the walk goes on
// to the template's next sibling, so templates nested in its former content are not detached.
void Document::detachTemplates(Node* node) {
  if (!node) return;
  for (Node* n = node->firstChild(); n;) {
    const bool isTemplate = n->type() == NodeType::Element && n->name() == "template";
    if (isTemplate && n->firstChild()) {
      std::vector<Node*>& content = templateContent[n];
      while (Node* c = n->firstChild()) {
        Tree::detach(c);
        content.push_back(c);
      }
    }
    n = nextInSubtree(n, node, isTemplate);
  }
}

// Attribute order is restored before templates are detached, so elements inside template content
// are reordered too.
util::Result<Document> ParseBytes(std::string_view bytes) {
  Document doc;
  doc.tree = parseDocument(bytes);
  doc.restoreAttrOrder(bytes);
  doc.detachTemplates(doc.root());
  return doc;
}

}  // namespace html
