// Printing nodes back as markup.
#include <string>
#include <string_view>

#include "html/document.hpp"

namespace html {

namespace {


// Linear scan with an exact, case-sensitive comparison, so a caller must pass the name in the
// table's lower case: "br" matches, "BR" does not.
template <class Table>
bool inSet(std::string_view name, const Table& table) {
  for (std::string_view t : table)
    if (t == name) return true;
  return false;
}

// Appends `s` with the bytes in `special` (and U+00A0) replaced by entities. Runs of plain bytes are
// copied in one piece.
template <bool kAttr>
void escapeInto(std::string& out, std::string_view s) {
  // start marks the first byte of the pending run not yet copied, and each replacement flushes
  // [start, i) before it. For "a&b" the '&' at i=1 flushes "a", appends "&amp;" and sets start to
  // 2, and the final append copies "b".
  size_t start = 0;
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    std::string_view rep;
    size_t skip = 1;
    if (c == '&') {
      rep = "&amp;";
    } else if (!kAttr && c == '<') {
      rep = "&lt;";
    } else if (!kAttr && c == '>') {
      rep = "&gt;";
    } else if (kAttr && c == '"') {
      rep = "&quot;";
    } else if (c == '\xC2' && i + 1 < n && s[i + 1] == '\xA0') {
      rep = "&nbsp;";
      skip = 2;
    } else {
      continue;
    }
    out.append(s.data() + start, i - start);
    out += rep;
    // Moves i onto the last byte replaced, so both the loop's ++i and start land just past it; for
    // the no-break space this steps over the A0 byte.
    i += skip - 1;
    start = i + 1;
  }
  out.append(s.data() + start, n - start);
}

// Null-safe; only the node type and name are looked at, not the namespace.
bool isRawTextParent(const Node* n) {
  return n && n->type() == NodeType::Element && isRawTextElement(n->name());
}

// Starts from the parent, so n itself is not counted; n must not be null.
bool hasRawTextAncestor(const Node* n) {
  for (const Node* p = n->parent(); p; p = p->parent())
    if (isRawTextParent(p)) return true;
  return false;
}

// The vector stored for n in doc->templateContent, or null when doc is null, the map is empty or
// it has no entry for n.
const std::vector<Node*>* storedContent(const Document* doc, const Node* n) {
  if (!doc || doc->templateContent.empty()) return nullptr;
  auto it = doc->templateContent.find(n);
  return it == doc->templateContent.end() ? nullptr : &it->second;
}

void renderChildren(const Document* doc, std::string& out, const Node* n, bool raw) {
  // Stored content replaces the attached children: when it is present, the children linked under n
  // are not printed.
  if (const std::vector<Node*>* content = storedContent(doc, n)) {
    for (const Node* c : *content) renderNode(doc, out, c, raw);
    return;
  }
  for (const Node* c = n->firstChild(); c; c = c->next()) renderNode(doc, out, c, raw);
}

}  // namespace

bool isVoidElement(std::string_view name) {
  static constexpr std::string_view kVoid[] = {"area", "base",  "basefont", "bgsound", "br",    "col",
                                               "embed", "frame", "hr",      "img",     "input", "keygen",
                                               "link", "meta",  "param",   "source",  "track", "wbr"};
  return inSet(name, kVoid);
}

bool isRawTextElement(std::string_view name) {
  static constexpr std::string_view kRaw[] = {"style",   "script",   "xmp",       "iframe",
                                              "noembed", "noframes", "plaintext", "noscript"};
  return inSet(name, kRaw);
}

bool isFormattingElement(std::string_view name) {
  static constexpr std::string_view kFormatting[] = {"a",     "b",      "big",    "code", "em", "font", "i",
                                                     "nobr",  "s",      "small",  "strike", "strong", "tt",
                                                     "u"};
  return inSet(name, kFormatting);
}

void escapeText(std::string& out, std::string_view s) { escapeInto<false>(out, s); }
void escapeAttribute(std::string& out, std::string_view s) { escapeInto<true>(out, s); }

std::string escapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  escapeText(out, s);
  return out;
}

std::string escapeAttribute(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  escapeAttribute(out, s);
  return out;
}

// Iterative over the element structure: deep trees (100,000 nested elements) must not exhaust the
// stack. Each element is opened when first reached and closed after its last child.
void renderNode(const Document* doc, std::string& out, const Node* n, bool raw) {
  // A frame walks one container: a non-null content is read by index, otherwise nextChild follows
  // sibling links; raw is what the container's children inherit.
  struct Frame {
    const Node* element;
    const std::vector<Node*>* content;  // stored template content being walked, or null
    size_t index;                       // next position in `content`
    const Node* nextChild;              // next child when walking attached children
    bool raw;
  };
  std::vector<Frame> stack;

  // Prints one node; for an element with content pushes a frame instead of recursing.
  auto visit = [&](const Node* node, bool rawNow) {
    switch (node->type()) {
      case NodeType::Document:
        // A document frame prints no tags of its own, and the type test when it is popped skips
        // the end tag.
        stack.push_back({node, nullptr, 0, node->firstChild(), rawNow});
        return;
      case NodeType::Text:
        if (rawNow)
          out += node->data();
        else
          escapeText(out, node->data());
        return;
      case NodeType::Comment:
        // Comment data and the doctype name are written without escaping.
        out += "<!--";
        out += node->data();
        out += "-->";
        return;
      case NodeType::Doctype:
        out += "<!DOCTYPE ";
        out += node->name();
        out += '>';
        return;
      case NodeType::Element: {
        out += '<';
        out += node->name();
        for (const Attr& a : node->attrs()) {
          out += ' ';
          // Namespaced attributes print as prefix:name, for example xlink:href; every value is
          // double-quoted and passed through escapeAttribute.
          if (a.nsId() != AttrNs::None) {
            out += a.ns();
            out += ':';
          }
          out += a.name();
          out += "=\"";
          escapeAttribute(out, a.value());
          out += '"';
        }
        out += '>';
        // Only HTML-namespace void elements stop here, with no frame and so no end tag; a foreign
        // element named br still gets "</br>".
        if (node->ns() == Namespace::HTML && isVoidElement(node->name())) return;
        // Raw mode, once on, stays on for every descendant.
        const bool childRaw = rawNow || isRawTextElement(node->name());
        const std::vector<Node*>* content = storedContent(doc, node);
        // With stored content nextChild stays null, so the attached children are never walked.
        stack.push_back({node, content, 0, content ? nullptr : node->firstChild(), childRaw});
        return;
      }
    }
  };

  visit(n, raw);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Node* child = nullptr;
    if (f.content) {
      if (f.index < f.content->size()) child = (*f.content)[f.index++];
    } else if (f.nextChild) {
      child = f.nextChild;
      f.nextChild = child->next();
    }
    if (child) {
      visit(child, f.raw);  // may reallocate `stack`; `f` is not used after this
      continue;
    }
    // The frame has no child left. For "<p>a</p>" the p frame yields the text "a" once, and the
    // next pass pops it and writes "</p>".
    const Node* done = f.element;
    stack.pop_back();
    if (done->type() == NodeType::Element) {
      out += "</";
      out += done->name();
      out += '>';
    }
  }
}

std::string innerHTML(const Document* doc, const Node* n) {
  std::string out;
  // Raw when n itself or any ancestor is a raw-text element, since only n's children are printed;
  // n must not be null.
  const bool raw = isRawTextParent(n) || hasRawTextAncestor(n);
  renderChildren(doc, out, n, raw);
  return out;
}

std::string outerHTML(const Document* doc, const Node* n) {
  std::string out;
  // n's own raw-text status reaches its children through visit, so only ancestors are checked
  // here.
  renderNode(doc, out, n, hasRawTextAncestor(n));
  return out;
}

}  // namespace html
