// The document tree an HTML parse produces: document, element, text, comment and doctype nodes.
//
// Nodes live in an arena owned by their Tree and are linked both ways (parent, first/last child,
// previous/next sibling), so walking, inserting and detaching are O(1) and node pointers stay valid
// for the Tree's lifetime, also after a node is detached. A Tree is not copyable; it may be moved.
//
// Names are stored as the parser gives them: HTML element names in lower case, SVG names with their
// adjusted case (e.g. "foreignObject"), attribute names in lower case unless adjusted for foreign
// content. An attribute adjusted into a namespace (xlink:href, xml:lang, xmlns:xlink) keeps its
// prefix in `ns` ("xlink", "xml", "xmlns") and its local name in `name`.
//
// A Tree is not safe for concurrent mutation; concurrent readers of an unchanging Tree are fine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace html {

enum class NodeType : uint8_t { Document, Element, Text, Comment, Doctype };

// Element namespaces. HTML elements have the empty namespace in printed form.
enum class Namespace : uint8_t { HTML, SVG, MathML };

struct Attr {
  std::string ns;  // "", "xlink", "xml" or "xmlns"
  std::string name;
  std::string value;
};

struct Node {
  NodeType type = NodeType::Element;
  Namespace ns = Namespace::HTML;  // elements only
  // Tree-builder bookkeeping, only meaningful while the tree is being built (they fill padding, so
  // they cost no memory): state bits and the interned lower-case element name.
  uint8_t parseFlags = 0;
  uint32_t parseTag = 0;
  std::string name;                // element: tag name; doctype: the doctype name
  std::string data;                // text and comment: the characters (UTF-8)
  std::vector<Attr> attrs;         // elements only, in order

  Node* parent = nullptr;
  Node* firstChild = nullptr;
  Node* lastChild = nullptr;
  Node* prev = nullptr;
  Node* next = nullptr;

  bool isElement() const { return type == NodeType::Element; }
  // An HTML-namespace element called `lowerName`.
  bool isHTML(std::string_view lowerName) const {
    return type == NodeType::Element && ns == Namespace::HTML && name == lowerName;
  }
  // The value of the first attribute without namespace called `attrName`, or nullptr.
  const std::string* attr(std::string_view attrName) const {
    for (const Attr& a : attrs) {
      if (a.ns.empty() && a.name == attrName) return &a.value;
    }
    return nullptr;
  }
};

class Tree {
 public:
  Tree() { root_ = make(NodeType::Document); }
  ~Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  Tree(Tree&&) noexcept = default;
  Tree& operator=(Tree&&) noexcept = default;

  Node* root() { return root_; }
  const Node* root() const { return root_; }

  // A new detached node of the given type.
  Node* make(NodeType type) {
    if (used_ == kChunk || chunks_.empty()) {
      chunks_.push_back(std::make_unique<Node[]>(kChunk));
      used_ = 0;
    }
    Node* n = &chunks_.back()[used_++];
    n->type = type;
    ++count_;
    return n;
  }

  // Tree surgery. `child` must be detached before appendChild/insertBefore.
  static void appendChild(Node* parent, Node* child) {
    child->parent = parent;
    child->prev = parent->lastChild;
    child->next = nullptr;
    if (parent->lastChild) {
      parent->lastChild->next = child;
    } else {
      parent->firstChild = child;
    }
    parent->lastChild = child;
  }
  // Inserts `child` before `ref` (a child of `parent`); a null `ref` appends.
  static void insertBefore(Node* parent, Node* child, Node* ref) {
    if (!ref) {
      appendChild(parent, child);
      return;
    }
    child->parent = parent;
    child->next = ref;
    child->prev = ref->prev;
    if (ref->prev) {
      ref->prev->next = child;
    } else {
      parent->firstChild = child;
    }
    ref->prev = child;
  }
  static void detach(Node* n) {
    Node* p = n->parent;
    if (!p) return;
    if (n->prev) {
      n->prev->next = n->next;
    } else {
      p->firstChild = n->next;
    }
    if (n->next) {
      n->next->prev = n->prev;
    } else {
      p->lastChild = n->prev;
    }
    n->parent = n->prev = n->next = nullptr;
  }

  std::size_t nodeCount() const { return count_; }

 private:
  static constexpr std::size_t kChunk = 256;
  std::vector<std::unique_ptr<Node[]>> chunks_;  // stable addresses
  std::size_t used_ = 0;
  std::size_t count_ = 0;
  Node* root_ = nullptr;
};

}  // namespace html
