// The Tree's storage: node chunks, the byte arena for characters and attribute arrays, interned names.
#include "html/dom.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

namespace html {

namespace {

// Interned names are allocated 64 per chunk; chunks never move, so name pointers stay valid.
constexpr std::size_t kNameChunk = 64;
// Lengths are stored as uint32_t, so names, values and texts are cut to this many bytes.
constexpr std::size_t kMaxLen = std::numeric_limits<uint32_t>::max();

}  // namespace

// Every element made by make() points here until it is given a name.
const InternedName Tree::kEmptyName{};

std::string_view attrNsPrefix(AttrNs ns) {
  switch (ns) {
    case AttrNs::None: return {};
    case AttrNs::XLink: return "xlink";
    case AttrNs::XML: return "xml";
    case AttrNs::XMLNS: return "xmlns";
  }
  return {};
}

// Every constructed Tree starts with a detached-free document root that owns nothing else.
Tree::Tree() { root_ = make(NodeType::Document); }

Tree::~Tree() = default;

// The members start empty and are swapped with `other`, which is left without root or storage;
// chunk ownership moves by unique_ptr, so node addresses do not change.
Tree::Tree(Tree&& other) noexcept { swapWith(other); }

Tree& Tree::operator=(Tree&& other) noexcept {
  if (this != &other) {
    Tree taken(std::move(other));
    swapWith(taken);  // `taken` releases what this Tree held
  }
  return *this;
}

void Tree::swapWith(Tree& other) noexcept {
  using std::swap;
  swap(chunks_, other.chunks_);
  swap(blocks_, other.blocks_);
  swap(nameChunks_, other.nameChunks_);
  swap(names_, other.names_);
  swap(begin_, other.begin_);
  swap(cur_, other.cur_);
  swap(end_, other.end_);
  swap(namesUsed_, other.namesUsed_);
  swap(used_, other.used_);
  swap(count_, other.count_);
  swap(reserved_, other.reserved_);
  swap(root_, other.root_);
}

void Tree::newChunk() {
  chunks_.push_back(std::make_unique<Node[]>(kChunk));
  used_ = 0;
}

// Requests of kLarge bytes or more get a block of their own, leaving the current block's free part
// for later small requests. Otherwise `cur_` is rounded up to `align`: with align 8, an address
// ending in 0x1003 becomes 0x1008. A null `cur_` forces the first block. Nothing is freed before
// the Tree is destroyed.
char* Tree::allocate(std::size_t size, std::size_t align) {
  if (size >= kLarge) {
    blocks_.emplace_back(new char[size]);
    reserved_ += size;
    return blocks_.back().get();
  }
  std::uintptr_t p = (reinterpret_cast<std::uintptr_t>(cur_) + align - 1) & ~std::uintptr_t(align - 1);
  if (!cur_ || p + size > reinterpret_cast<std::uintptr_t>(end_)) {
    blocks_.emplace_back(new char[kBlock]);
    reserved_ += kBlock;
    begin_ = cur_ = blocks_.back().get();
    end_ = cur_ + kBlock;
    p = reinterpret_cast<std::uintptr_t>(cur_);
  }
  char* out = cur_ + (p - reinterpret_cast<std::uintptr_t>(cur_));
  cur_ = out + size;
  return out;
}

// The lookup uses the full name before truncation; the index key is a view of the arena copy,
// which never moves.
InternedName* Tree::intern(std::string_view name) {
  auto it = names_.find(name);
  if (it != names_.end()) return it->second;
  name = name.substr(0, kMaxLen);
  char* bytes = allocate(name.size(), 1);
  if (!name.empty()) std::memcpy(bytes, name.data(), name.size());
  if (nameChunks_.empty() || namesUsed_ == kNameChunk) {
    nameChunks_.push_back(std::make_unique<InternedName[]>(kNameChunk));
    namesUsed_ = 0;
  }
  InternedName* e = &nameChunks_.back()[namesUsed_++];
  e->chars = bytes;
  e->size = uint32_t(name.size());
  e->tag = 0;
  names_.emplace(e->view(), e);
  return e;
}

// A doctype name lives in the text storage, so it is cleared and refilled; other node types are
// ignored.
void Tree::setName(Node* n, std::string_view name) {
  if (n->isElement()) {
    setName(n, intern(name));
  } else if (n->type() == NodeType::Doctype) {
    n->size_.len = 0;
    appendData(n, name);
  }
}

// Example of the moving case: len 10, cap 10, need 15 gives cap 20, while an empty text gets
// exactly `need`. The old bytes stay in the arena unused.
void Tree::reserveText(Node* n, std::size_t need) {
  const std::size_t have = n->size_.cap;
  if (need <= have) return;
  const std::size_t extra = need - have;
  // The bytes end where the arena's free part begins: grow in place.
  if (n->text_ && n->text_ >= begin_ && n->text_ + have == cur_ && extra <= std::size_t(end_ - cur_)) {
    cur_ += extra;
    n->size_.cap = uint32_t(need);
    return;
  }
  // Otherwise move, with room to spare when there were bytes already, so that appends alternating
  // between nodes stay linear.
  std::size_t cap = n->size_.len ? std::max(need, have * 2) : need;
  cap = std::min(cap, kMaxLen);
  char* bytes = allocate(cap, 1);
  if (n->size_.len) std::memcpy(bytes, n->text_, n->size_.len);
  n->text_ = bytes;
  n->size_.cap = uint32_t(cap);
}

// The length is reset but the capacity kept, so a shorter replacement reuses the same bytes.
// Doctypes pass the type check too.
void Tree::setData(Node* n, std::string_view data) {
  const NodeType t = n->type();
  if (t == NodeType::Element || t == NodeType::Document) return;
  n->size_.len = 0;
  appendData(n, data);
}

void Tree::appendData(Node* n, std::string_view data) {
  const NodeType t = n->type();
  if (t == NodeType::Element || t == NodeType::Document || data.empty()) return;
  // Texts longer than 4 GiB keep their first 4 GiB.
  data = data.substr(0, kMaxLen - n->size_.len);
  reserveText(n, std::size_t(n->size_.len) + data.size());
  std::memcpy(n->text_ + n->size_.len, data.data(), data.size());
  n->size_.len += uint32_t(data.size());
}

// Slots past `count` are left uninitialised; aligning to alignof(Attr) keeps three low bits free
// for the parse flags in attrsWord_.
AttrBlock* Tree::newBlock(uint32_t cap, const Attr* from, uint32_t count) {
  char* bytes = allocate(sizeof(AttrBlock) + std::size_t(cap) * sizeof(Attr), alignof(Attr));
  AttrBlock* b = reinterpret_cast<AttrBlock*>(bytes);
  b->count = count;
  b->cap = cap;
  if (count) std::memcpy(static_cast<void*>(b->items()), from, std::size_t(count) * sizeof(Attr));
  return b;
}

// A zero count stores no block; the parse flags in the low bits are kept. `count` is set at once,
// so every slot must be filled by setAttr before reading.
void Tree::initAttrs(Node* el, uint32_t count) {
  if (!el->isElement()) return;
  AttrBlock* b = count ? newBlock(count, nullptr, 0) : nullptr;
  if (b) b->count = count;
  el->attrsWord_ = reinterpret_cast<std::uintptr_t>(b) | (el->attrsWord_ & Node::kLowBits);
}

// `i` must be below the block's count. An empty value points at a string literal and takes no
// arena bytes.
void Tree::setAttr(Node* el, uint32_t i, AttrNs ns, const InternedName* name, std::string_view value) {
  Attr& a = el->block()->items()[i];
  value = value.substr(0, kMaxLen);
  char* bytes = nullptr;
  if (!value.empty()) {
    bytes = allocate(value.size(), 1);
    std::memcpy(bytes, value.data(), value.size());
  }
  a.name_ = name;
  a.value_ = bytes ? bytes : "";
  a.valueSize_ = uint32_t(value.size());
  a.ns_ = ns;
}

// Capacity grows to the next power of two (counts 1, 2, 4, 8 ...), so additions stay linear; the
// old block stays in the arena. At kMaxLen attributes the call does nothing.
void Tree::addAttr(Node* el, AttrNs ns, std::string_view name, std::string_view value) {
  if (!el->isElement()) return;
  AttrBlock* b = el->block();
  const uint32_t n = b ? b->count : 0;
  if (n == kMaxLen) return;
  if (!b || n == b->cap) {
    // Relocate with power-of-two capacity so that repeated additions stay linear.
    const std::size_t cap = std::min(std::bit_ceil(std::size_t(n) + 1), kMaxLen);
    b = newBlock(uint32_t(cap), b ? b->items() : nullptr, n);
    el->attrsWord_ = reinterpret_cast<std::uintptr_t>(b) | (el->attrsWord_ & Node::kLowBits);
  }
  b->count = n + 1;
  setAttr(el, n, ns, intern(name), value);
}

// The Attr records are copied bytewise, so `to` shares `from`'s interned names and value bytes;
// capacity equals the count, so a later addAttr relocates.
void Tree::copyAttrs(Node* to, const Node* from) {
  const std::span<const Attr> src = from->attrs();
  if (!to->isElement()) return;
  AttrBlock* b = src.empty() ? nullptr : newBlock(uint32_t(src.size()), src.data(), uint32_t(src.size()));
  to->attrsWord_ = reinterpret_cast<std::uintptr_t>(b) | (to->attrsWord_ & Node::kLowBits);
}

// Chunks count at full capacity, used or not, and arena blocks include the large ones and bytes
// abandoned by relocations.
std::size_t Tree::bytesReserved() const {
  return reserved_ + chunks_.size() * kChunk * sizeof(Node) + nameChunks_.size() * kNameChunk * sizeof(InternedName);
}

}  // namespace html
