// HTML parsing over any bytes: ParseBytes must finish without crashing, build a well-linked tree of
// bounded size with valid UTF-8 everywhere, and print it back. The first byte turns scripting off
// (for the parser alone) and picks whether to print every element's inner markup.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "html/document.hpp"
#include "util/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Checks links and contents of the subtree of `top`; returns its node count.
size_t walk(const html::Node* top) {
  size_t count = 0;
  for (const html::Node* n = top; n;) {
    ++count;
    check(util::validUtf8(n->name()) && util::validUtf8(n->data()));
    if (n->type() == html::NodeType::Element) {
      check(!n->name().empty());
      for (const html::Attr& a : n->attrs()) check(util::validUtf8(a.name()) && util::validUtf8(a.value()));
    }
    for (const html::Node* c = n->firstChild(); c; c = c->next()) {
      check(c->parent() == n && c->type() != html::NodeType::Document);
      check(c->next() ? c->next()->prev() == c : n->lastChild() == c);
      check(c->prev() ? c->prev()->next() == c : n->firstChild() == c);
    }
    if (n->firstChild()) {
      n = n->firstChild();
      continue;
    }
    while (n != top && !n->next()) n = n->parent();
    n = n == top ? nullptr : n->next();
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  if (mode & 1) {
    html::ParseOptions opt;
    opt.scripting = false;
    html::Tree tree = html::parseDocument(input, opt);
    check(walk(tree.root()) <= tree.nodeCount());
    return 0;
  }

  auto doc = html::ParseBytes(input);
  check(doc.has_value());
  const html::Node* root = doc->root();
  size_t reachable = walk(root);
  for (const auto& [tmpl, content] : doc->templateContent) {
    check(tmpl->firstChild() == nullptr && !content.empty());
    for (const html::Node* c : content) {
      check(c->parent() == nullptr);
      reachable += walk(c);
    }
  }
  // Nodes dropped by the parser (frameset replacing a body) are not reachable, never the reverse.
  check(reachable <= doc->tree.nodeCount());
  check(doc->tree.nodeCount() <= 64 * input.size() + 100100);

  std::string out;
  html::renderNode(&*doc, out, root, false);
  check(util::validUtf8(out));
  if (mode & 2) {
    size_t budget = 200;
    for (const html::Node* n = root->firstChild(); n && budget; n = n->firstChild() ? n->firstChild() : n->next(), --budget) {
      if (n->type() != html::NodeType::Element) continue;
      std::string inner = html::innerHTML(&*doc, n);
      std::string outer = html::outerHTML(&*doc, n);
      check(outer.size() >= inner.size() && util::validUtf8(outer));
    }
  }
  return 0;
}
