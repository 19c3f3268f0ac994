// The document tree an HTML parse produces: document, element, text, comment and doctype nodes.
//
// Nodes live in chunks owned by their Tree and are linked both ways, so walking, inserting and
// detaching are O(1) and node pointers stay valid for the Tree's lifetime, also after a node is
// detached. A Tree is not copyable; it may be moved (node pointers stay valid; the moved-from Tree is
// empty and has no root).
//
// The model is compact (a node is 48 bytes): the characters of text, comments, doctype names and
// attribute values, and the attribute arrays, sit in a byte arena owned by the Tree; element and
// attribute names are interned once per Tree. Readers use the accessors of Node and Attr, which give
// string_views into that storage, valid while the Tree lives and the node is not changed. Every change
// goes through a Tree method, since the storage is the Tree's.
//
// Names are stored as the parser gives them: HTML element names in lower case, SVG names with their
// adjusted case (e.g. "foreignObject"), attribute names in lower case unless adjusted for foreign
// content. An attribute adjusted into a namespace (xlink:href, xml:lang, xmlns:xlink) keeps its
// prefix in `ns()` ("xlink", "xml", "xmlns") and its local name in `name()`.
//
// A Tree is not safe for concurrent mutation; concurrent readers of an unchanging Tree are fine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace html {

enum class NodeType : uint8_t { Document, Element, Text, Comment, Doctype };

// Element namespaces. HTML elements have the empty namespace in printed form.
enum class Namespace : uint8_t { HTML, SVG, MathML };

// Attribute namespaces, printed as the prefixes "", "xlink", "xml" and "xmlns".
enum class AttrNs : uint8_t { None, XLink, XML, XMLNS };

// The printed prefix of an attribute namespace ("" for None).
std::string_view attrNsPrefix(AttrNs ns);

// A name interned in a Tree. `tag` is tree-builder bookkeeping: the id of the element name
// (0 until the builder assigns one).
struct InternedName {
  const char* chars = "";
  uint32_t size = 0;
  uint32_t tag = 0;
  std::string_view view() const { return {chars, size}; }
};

class Attr {
 public:
  std::string_view ns() const { return attrNsPrefix(ns_); }
  AttrNs nsId() const { return ns_; }
  std::string_view name() const { return name_->view(); }
  std::string_view value() const { return {value_, valueSize_}; }

 private:
  friend class Tree;
  const InternedName* name_;
  const char* value_;
  uint32_t valueSize_;
  AttrNs ns_;
};

// An element's attribute array in the arena: this header, then `count` Attr (room for `cap`).
struct AttrBlock {
  uint32_t count;
  uint32_t cap;
  Attr* items() { return reinterpret_cast<Attr*>(this + 1); }
  const Attr* items() const { return reinterpret_cast<const Attr*>(this + 1); }
};

class Node {
 public:
  NodeType type() const { return NodeType(parent_ & kLowBits); }
  Node* parent() const { return reinterpret_cast<Node*>(parent_ & ~kLowBits); }
  Node* firstChild() const { return firstChild_; }
  // The first child's back link is the last child, which keeps appending O(1).
  Node* lastChild() const { return firstChild_ ? firstChild_->prev_ : nullptr; }
  Node* next() const { return next_; }
  Node* prev() const { return prev_ && prev_->next_ == this ? prev_ : nullptr; }

  bool isElement() const { return type() == NodeType::Element; }
  // Elements: the namespace; other nodes: HTML.
  Namespace ns() const { return isElement() ? Namespace(nameWord_ & kLowBits) : Namespace::HTML; }
  // Element: the tag name; doctype: the doctype name; other nodes: empty.
  std::string_view name() const {
    const NodeType t = type();
    if (t == NodeType::Element) return namePtr()->view();
    if (t == NodeType::Doctype) return {text_, size_.len};
    return {};
  }
  // Text and comment: the characters (UTF-8); other nodes: empty.
  std::string_view data() const {
    const NodeType t = type();
    if (t == NodeType::Text || t == NodeType::Comment) return {text_, size_.len};
    return {};
  }
  // Elements: the attributes in order; other nodes: none.
  std::span<const Attr> attrs() const {
    const AttrBlock* b = isElement() ? block() : nullptr;
    if (!b) return {};
    return {b->items(), b->count};
  }
  // An HTML-namespace element called `lowerName`.
  bool isHTML(std::string_view lowerName) const {
    return isElement() && Namespace(nameWord_ & kLowBits) == Namespace::HTML && namePtr()->view() == lowerName;
  }
  // The value of the first attribute without namespace called `attrName`.
  std::optional<std::string_view> attr(std::string_view attrName) const {
    for (const Attr& a : attrs()) {
      if (a.nsId() == AttrNs::None && a.name() == attrName) return a.value();
    }
    return std::nullopt;
  }

  // Tree-builder bookkeeping, only meaningful while the tree is being built: the element's name id
  // and three state bits (0 for other nodes; setting them on other nodes does nothing).
  uint32_t parseTag() const { return isElement() ? namePtr()->tag : 0; }
  uint8_t parseFlags() const { return isElement() ? uint8_t(attrsWord_ & kLowBits) : 0; }
  void addParseFlags(uint8_t f) {
    if (isElement()) attrsWord_ |= (f & kLowBits);
  }
  void clearParseFlags(uint8_t f) {
    if (isElement()) attrsWord_ &= ~std::uintptr_t(f & kLowBits);
  }
  const InternedName* internedName() const { return isElement() ? namePtr() : nullptr; }

 private:
  friend class Tree;
  // Three low bits of each tagged word carry small fields; the pointers are 8-byte aligned.
  static constexpr std::uintptr_t kLowBits = 7;
  struct TextSize {
    uint32_t len;
    uint32_t cap;  // bytes reserved at text_
  };

  const InternedName* namePtr() const { return reinterpret_cast<const InternedName*>(nameWord_ & ~kLowBits); }
  AttrBlock* block() const { return reinterpret_cast<AttrBlock*>(attrsWord_ & ~kLowBits); }

  std::uintptr_t parent_ = 0;  // parent | type
  Node* firstChild_ = nullptr;
  Node* next_ = nullptr;
  Node* prev_ = nullptr;  // previous sibling; for the first child, the last child
  union {
    std::uintptr_t nameWord_ = 0;  // element: name | namespace
    char* text_;                   // text, comment, doctype: the characters
  };
  union {
    std::uintptr_t attrsWord_ = 0;  // element: attribute block (or none) | parse flags
    TextSize size_;                 // text, comment, doctype
  };
};

// The node after `n` in document order inside `scope` (or the whole tree when `scope` is null): its
// first child unless `skipChildren`, else the next sibling of `n` or of its nearest ancestor that has
// one, never climbing to `scope`. Null when the walk is done. A walk without recursion, for deep trees.
inline Node* nextInSubtree(const Node* n, const Node* scope, bool skipChildren = false) {
  if (!skipChildren && n->firstChild()) return n->firstChild();
  while (n && n != scope && !n->next()) n = n->parent();
  return !n || n == scope ? nullptr : n->next();
}

static_assert(sizeof(Node) == 48, "Node is meant to stay compact");
static_assert(sizeof(Attr) == 24, "Attr is meant to stay compact");
// Tagged words need three free low bits: names and nodes are 8-byte aligned by type, attribute
// blocks by their allocation (alignof(Attr)).
static_assert(alignof(InternedName) >= 8 && alignof(Node) >= 8 && alignof(Attr) >= 8 && sizeof(AttrBlock) == 8);

class Tree {
 public:
  Tree();
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  Tree(Tree&& other) noexcept;
  Tree& operator=(Tree&& other) noexcept;

  Node* root() { return root_; }
  const Node* root() const { return root_; }

  // A new detached node of the given type (an element gets the empty name and no attributes).
  Node* make(NodeType type) {
    if (used_ == kChunk || chunks_.empty()) newChunk();
    Node* n = &chunks_.back()[used_++];
    n->parent_ = std::uintptr_t(type);
    if (type == NodeType::Element) {
      n->nameWord_ = reinterpret_cast<std::uintptr_t>(&kEmptyName);
    } else if (type != NodeType::Document) {
      n->text_ = nullptr;
      n->size_ = {0, 0};
    }
    ++count_;
    return n;
  }

  // The Tree's copy of `name`; the same pointer for the same bytes. (Only `tag` may be changed.)
  InternedName* intern(std::string_view name);

  // Element: sets the tag name; doctype: sets the doctype name.
  void setName(Node* n, std::string_view name);
  void setName(Node* el, const InternedName* name) {
    if (el->isElement()) el->nameWord_ = reinterpret_cast<std::uintptr_t>(name) | (el->nameWord_ & Node::kLowBits);
  }
  // Elements: sets the namespace.
  static void setNamespace(Node* el, Namespace ns) {
    if (el->isElement()) el->nameWord_ = (el->nameWord_ & ~Node::kLowBits) | std::uintptr_t(ns);
  }
  // Text and comment: replaces or extends the characters. Repeated appends cost amortised O(length)
  // also when appends to several nodes alternate.
  void setData(Node* n, std::string_view data);
  void appendData(Node* n, std::string_view data);

  // Element attributes. initAttrs replaces the attributes with `count` slots that the caller fills
  // with setAttr (every slot, before the node is read); addAttr appends one.
  void initAttrs(Node* el, uint32_t count);
  void setAttr(Node* el, uint32_t i, AttrNs ns, const InternedName* name, std::string_view value);
  void setAttr(Node* el, uint32_t i, AttrNs ns, std::string_view name, std::string_view value) {
    setAttr(el, i, ns, intern(name), value);
  }
  void addAttr(Node* el, AttrNs ns, std::string_view name, std::string_view value);
  // `to` gets a copy of `from`'s attributes (same names and values).
  void copyAttrs(Node* to, const Node* from);
  // The attributes for reordering in place.
  std::span<Attr> mutableAttrs(Node* el) {
    AttrBlock* b = el->isElement() ? el->block() : nullptr;
    if (!b) return {};
    return {b->items(), b->count};
  }

  // Tree surgery. `child` must be detached before appendChild/insertBefore.
  static void appendChild(Node* parent, Node* child) {
    setParent(child, parent);
    child->next_ = nullptr;
    Node* first = parent->firstChild_;
    if (!first) {
      parent->firstChild_ = child;
      child->prev_ = child;
      return;
    }
    Node* last = first->prev_;
    last->next_ = child;
    child->prev_ = last;
    first->prev_ = child;
  }
  // Inserts `child` before `ref` (a child of `parent`); a null `ref` appends.
  static void insertBefore(Node* parent, Node* child, Node* ref) {
    if (!ref) {
      appendChild(parent, child);
      return;
    }
    setParent(child, parent);
    child->next_ = ref;
    Node* before = ref->prev_;  // the last child when `ref` is the first
    child->prev_ = before;
    if (parent->firstChild_ == ref)
      parent->firstChild_ = child;
    else
      before->next_ = child;
    ref->prev_ = child;
  }
  static void detach(Node* n) {
    Node* p = n->parent();
    if (!p) return;
    Node* first = p->firstChild_;
    if (n == first) {
      p->firstChild_ = n->next_;
      if (n->next_) n->next_->prev_ = n->prev_;  // the last child
    } else {
      n->prev_->next_ = n->next_;
      if (n->next_)
        n->next_->prev_ = n->prev_;
      else
        first->prev_ = n->prev_;  // `n` was the last child
    }
    setParent(n, nullptr);
    n->prev_ = n->next_ = nullptr;
  }

  std::size_t nodeCount() const { return count_; }
  // Bytes held by the Tree's node chunks and arena (not counting the name index).
  std::size_t bytesReserved() const;

 private:
  static constexpr std::size_t kChunk = 512;
  static constexpr std::size_t kBlock = 64 * 1024;  // arena block
  static constexpr std::size_t kLarge = 8 * 1024;   // larger requests get a block of their own
  static const InternedName kEmptyName;

  static void setParent(Node* n, Node* parent) {
    n->parent_ = reinterpret_cast<std::uintptr_t>(parent) | (n->parent_ & Node::kLowBits);
  }
  // A new attribute block with room for `cap`, holding the first `count` of `from`.
  AttrBlock* newBlock(uint32_t cap, const Attr* from, uint32_t count);

  void newChunk();
  char* allocate(std::size_t size, std::size_t align);
  // Room for `need` bytes of text at `n`, keeping its current bytes.
  void reserveText(Node* n, std::size_t need);

  std::vector<std::unique_ptr<Node[]>> chunks_;  // stable addresses
  std::vector<std::unique_ptr<char[]>> blocks_;  // arena blocks, stable addresses
  std::vector<std::unique_ptr<InternedName[]>> nameChunks_;
  std::unordered_map<std::string_view, InternedName*> names_;  // keys point into the arena
  void swapWith(Tree& other) noexcept;

  char* begin_ = nullptr;  // the current arena block
  char* cur_ = nullptr;    // its free part
  char* end_ = nullptr;
  std::size_t namesUsed_ = 0;  // in the last name chunk
  std::size_t used_ = 0;
  std::size_t count_ = 0;
  std::size_t reserved_ = 0;
  Node* root_ = nullptr;
};

}  // namespace html
