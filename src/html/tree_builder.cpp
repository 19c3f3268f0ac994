// Tree construction: the HTML standard's insertion modes on top of our tokenizer, for a complete
// document (no fragment parsing).
//
// Costs stay linear on pathological input. Each entry of the stack of open elements records, for
// every kind of element that ends a search (the boundaries of each scope, special elements, HTML
// elements, the elements that decide the insertion mode), the nearest such entry at or below it, and
// per name the next lower open element with that name; so a scope test, the search of "any other
// end tag", the li/dd/dt search and the foreign end-tag search compare two indexes instead of
// scanning. The list of active formatting elements keeps counts by name and by attribute signature,
// so the "Noah's Ark" clause only scans when three look-alikes may exist. The adoption agency drops
// the nodes it removes from the stack in one pass. Re-creating formatting elements has a budget
// proportional to the input, since a few hundred bytes can otherwise ask for a quadratic number of
// clones.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "html/document.hpp"
#include "html/tag_names.hpp"
#include "html/tokenizer.hpp"

namespace html {

namespace {

using namespace detail;

// The insertion modes of tree construction; `mode_` holds the active one and `step` dispatches on
// it. Text and InTableText return to `originalMode_` when they end, and template modes are also
// stacked in `templateModes_`.
enum class Mode : uint8_t {
  Initial,
  BeforeHtml,
  BeforeHead,
  InHead,
  InHeadNoscript,
  AfterHead,
  InBody,
  Text,
  InTable,
  InTableText,
  InCaption,
  InColumnGroup,
  InTableBody,
  InRow,
  InCell,
  InSelect,
  InSelectInTable,
  InTemplate,
  AfterBody,
  InFrameset,
  AfterFrameset,
  AfterAfterBody,
  AfterAfterFrameset,
};

// Node::parseFlags bits.
constexpr uint8_t kOpen = 1;             // on the stack of open elements
// Set by listAdd and cleared by listForgetAt, so listRemove and the adoption agency can test
// membership without scanning `list_`. During reconstruction and adoption the flag moves from the
// old node to its clone.
constexpr uint8_t kInList = 2;           // in the list of active formatting elements
constexpr uint8_t kHtmlIntegration = 4;  // a MathML annotation-xml that is an HTML integration point

// The order matters: these five values double as the first five Kind indexes in Slot::below, so
// `topBelow(int(scope))` reads a scope's nearest boundary directly.
enum class Scope : uint8_t { Default, ListItem, Button, Table, Select };

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Returns the count of leading whitespace bytes, for example 2 for "\n a". The callers use it both
// to split off leading whitespace and, through allWs, to test a whole run.
size_t leadingWs(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isWs(s[i])) ++i;
  return i;
}

bool allWs(std::string_view s) { return leadingWs(s) == s.size(); }

// Only `a` is folded, so `b` must already be lower case: equalsFold("HIDDEN", "hidden") is true,
// but equalsFold("hidden", "HIDDEN") is false. It is used for attribute values that the tokenizer
// leaves in their source case.
bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

// The token being processed; tree-builder rules sometimes rewrite or synthesize one.
struct Tk {
  // A copy of the tokenizer's token fields, so that rules can rewrite the name and id (image to
  // img) or build tokens (a </br> turned into a start tag) without touching the tokenizer's Token.
  TokenKind kind = TokenKind::EndOfFile;
  std::string_view name;  // tags: lower case
  // Set by run only for tags, through idOf; for other kinds it stays kUnknown.
  uint32_t id = tag::kUnknown;
  std::span<const Attribute> attrs;
  bool selfClosing = false;
  std::string_view data;     // comment text
  // Points into the tokenizer's Token, which is valid only until the next call to next(). Only
  // `initial` reads it, for the doctype fields, during the same iteration of run.
  const Token* raw = nullptr;  // doctype fields
};

bool inList(uint32_t id, std::initializer_list<uint32_t> ids) {
  for (uint32_t x : ids)
    if (x == id) return true;
  return false;
}

// The table is built once, on first use. The `id < kTagCount` check means ids that idOf hands out
// for unknown names are never special.
bool isSpecialHtml(uint32_t id) {
  using namespace tag;
  static const std::vector<bool> special = [] {
    std::vector<bool> t(kTagCount, false);
    for (uint32_t x : std::initializer_list<uint32_t>{address, applet, area, article, aside, base, basefont, bgsound, blockquote, body, br, button, caption,
          center, col, colgroup, dd, details, dir, div, dl, dt, embed, fieldset, figcaption, figure, footer, form,
          frame, frameset, h1, h2, h3, h4, h5, h6, head, header, hgroup, hr, html, iframe, img, input, keygen, li,
          link, listing, main, marquee, menu, meta, nav, noembed, noframes, noscript, object, ol, p, param,
          plaintext, pre, script, search, section, select, source, style, summary, table, tbody, td, template_,
          textarea, tfoot, th, thead, title, tr, track, ul, wbr, xmp})
      t[x] = true;
    return t;
  }();
  return id < kTagCount && special[id];
}

bool isMathTextIntegration(const Node* n) {
  using namespace tag;
  return n->ns() == Namespace::MathML && inList(n->parseTag(), {mi, mo, mn, ms, mtext});
}

bool isSvgHtmlIntegration(const Node* n) {
  using namespace tag;
  return n->ns() == Namespace::SVG && inList(n->parseTag(), {foreignobject, desc, title});
}

bool isHtmlIntegration(const Node* n) { return isSvgHtmlIntegration(n) || (n->parseFlags() & kHtmlIntegration); }

// The "special" category in all namespaces: in HTML it is the table above; in MathML it is the
// text integration points and annotation-xml; in SVG it is foreignObject, desc and title. It ends
// the "any other end tag" search and the adoption agency's search for the furthest block.
bool isSpecial(const Node* n) {
  switch (n->ns()) {
    case Namespace::HTML: return isSpecialHtml(n->parseTag());
    case Namespace::MathML: return isMathTextIntegration(n) || n->parseTag() == tag::annotation_xml;
    case Namespace::SVG: return isSvgHtmlIntegration(n);
  }
  return false;
}

// Signature of an element's name and attribute set, independent of attribute order.
uint64_t signature(const Node* n) {
  // A 64-bit finalizer that spreads the bits of each term before they are summed, so that similar
  // attribute hashes do not cancel out.
  auto mix = [](uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  };
  std::hash<std::string_view> hs;
  // Each attribute's term is added, and addition does not depend on order, so b[id=x][class=y] and
  // b[class=y][id=x] give the same sum. Distinct sets can still collide, so pushFormatting
  // confirms matches with sameAttributes.
  uint64_t sum = mix(n->parseTag() + 0x9e3779b97f4a7c15ULL * (uint64_t(n->ns()) + 1));
  for (const Attr& a : n->attrs()) sum += mix(hs(a.name()) * 31 + hs(a.value()) * 7 + uint64_t(a.nsId()));
  return sum;
}

// The check is exact: tag, namespace and attribute count must match, and then every attribute of
// `a` must have one in `b` with the same name, namespace and value. The inner loop stops at the
// first name match, because the tokenizer keeps only the first of any repeated name.
bool sameAttributes(const Node* a, const Node* b) {
  if (a->parseTag() != b->parseTag() || a->ns() != b->ns() || a->attrs().size() != b->attrs().size()) return false;
  for (const Attr& x : a->attrs()) {
    bool found = false;
    for (const Attr& y : b->attrs()) {
      if (x.name() == y.name() && x.nsId() == y.nsId()) {
        found = x.value() == y.value();
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

class TreeBuilder {
 public:
  // The clone budget is proportional to the input size plus a fixed allowance, and it bounds
  // reconstructFormatting. The per-id vectors start at kTagCount entries and grow as idOf assigns
  // ids to unknown names.
  TreeBuilder(Tree& tree, std::string_view bytes, const ParseOptions& options)
      : tree_(tree), doc_(tree.root()), tok_(bytes, tokOptions(options)), scripting_(options.scripting) {
    cloneBudget_ = bytes.size() + 100000;
    countHtml_.assign(tag::kTagCount, 0);
    listCount_.assign(tag::kTagCount, 0);
    top_.assign(tag::kTagCount, -1);
    topAny_.assign(tag::kTagCount, -1);
  }

  // Pulls tokens until end of file or until an insertion mode sets `stopped_`. Character runs go
  // to processChars; every other token becomes a Tk and goes to process.
  void run() {
    for (;;) {
      const Token& t = tok_.next();
      if (t.kind == TokenKind::Character) {
        std::string_view s = t.data;
        // Only the first character token after pre, listing or textarea can lose a leading LF. Any
        // token, including this one, clears the flag, so a newline after an intervening tag is
        // kept.
        if (skipNewline_ && !s.empty() && s[0] == '\n') s.remove_prefix(1);
        skipNewline_ = false;
        if (!s.empty()) processChars(s);
      } else {
        skipNewline_ = false;
        Tk k;
        k.kind = t.kind;
        k.name = t.name;
        k.attrs = t.attributes;
        k.selfClosing = t.selfClosing;
        k.data = t.data;
        k.raw = &t;
        // Only tags get an id. Doctype, comment and end-of-file tokens keep kUnknown, which
        // matches none of the tag cases.
        if (t.kind == TokenKind::StartTag || t.kind == TokenKind::EndTag) k.id = idOf(t.name);
        process(k);
        if (t.kind == TokenKind::EndOfFile || stopped_) return;
      }
      // Runs after every token, characters included, because insertions can change the current
      // node. The tokenizer then reads "<![CDATA[" as a CDATA section only inside SVG or MathML.
      tok_.setForeignContent(!stack_.empty() && current()->ns() != Namespace::HTML);
    }
  }

 private:
  // Only `scripting` is passed on. fragmentSwitches stays false because the insertion modes switch
  // text states themselves through setState, and the appropriate end tag is left to the
  // tokenizer's default, the last start tag it produced.
  static Options tokOptions(const ParseOptions& o) {
    Options t;
    t.scripting = o.scripting;
    return t;
  }

  // ---- names

  uint32_t idOf(std::string_view lowerName) {
    // Known names map to fixed ids. An unknown name gets the next id past kTagCount, and the four
    // per-id vectors grow by one entry in step, so any id can index them. For example, the first
    // "foo" gets kTagCount, "bar" gets kTagCount + 1, and a later "foo" finds kTagCount again.
    uint32_t id = knownTagId(lowerName);
    if (id != tag::kUnknown) return id;
    auto it = extraTags_.find(std::string(lowerName));
    if (it != extraTags_.end()) return it->second;
    id = tag::kTagCount + uint32_t(extraTags_.size());
    extraTags_.emplace(std::string(lowerName), id);
    countHtml_.push_back(0);
    listCount_.push_back(0);
    top_.push_back(-1);
    topAny_.push_back(-1);
    return id;
  }

  // Compares by id and namespace, so an SVG or MathML element with the same local name never
  // matches.
  static bool isHtml(const Node* n, uint32_t id) { return n->ns() == Namespace::HTML && n->parseTag() == id; }

  // ---- stack of open elements

  Node* current() const { return stack_.back(); }
  bool currentIs(uint32_t id) const { return !stack_.empty() && isHtml(current(), id); }
  // Counts only HTML template elements, which are the ones that change the form, body, html and
  // end-of-file rules.
  bool templateOpen() const { return countHtml_[tag::template_] > 0; }

  // Per-entry bookkeeping of the stack, so that scope tests and end-tag searches need no scan: for each
  // kind of element that stops a search, the index of the nearest such element at or below the
  // entry; and per name, the topmost open element (HTML elements only, and any namespace).
  enum Kind : uint8_t {
    // The first five are the Scope values.
    kSpecial = 5,     // stops "any other end tag"
    // Used when an li, dd or dt start tag looks for an open item to close. The search may pass
    // address, div and p but stops at any other special element.
    kStopsListItem,   // special but not address, div or p: stops the li/dd/dt search
    kHtmlNs,          // an HTML element: stops the foreign end-tag search
    kResetsMode,      // decides "reset the insertion mode appropriately"
    kKinds
  };
  // One Slot per stack entry, kept in `slots_` at the same index. `below[k]` is the index of the
  // nearest entry at or below this one that has kind k, or -1. The prevSame links restore `top_`
  // and `topAny_` when the entry is popped.
  struct Slot {
    int32_t prevSame;     // the next lower open HTML element with the same name, or -1
    int32_t prevSameAny;  // the same in any namespace
    int32_t below[kKinds];
  };

  // Kinds 0 to 4 are the Scope boundaries and go to isBoundary. The other kinds are tested here.
  static bool hasKind(const Node* n, int k) {
    using namespace tag;
    switch (k) {
      case kSpecial: return isSpecial(n);
      case kStopsListItem: return isSpecial(n) && !(n->ns() == Namespace::HTML && inList(n->parseTag(), {address, div, p}));
      case kHtmlNs: return n->ns() == Namespace::HTML;
      case kResetsMode:
        return n->ns() == Namespace::HTML && inList(n->parseTag(), {select, td, th, tr, tbody, thead, tfoot, caption,
                                                                colgroup, table, template_, head, body, frameset, html});
      default: return isBoundary(n, Scope(k));
    }
  }

  // Records stack_[i], just placed on top of the recorded entries.
  void pushSlot(size_t i) {
    const Node* n = stack_[i];
    Slot sl;
    // Each kind either points at this entry or inherits the value from the entry below. For
    // example, with [html, body, div], below[kSpecial] is 2 at the div, since div is special. An
    // inline span pushed next would inherit 2.
    for (int k = 0; k < kKinds; ++k) sl.below[k] = hasKind(n, k) ? int32_t(i) : (i ? slots_[i - 1].below[k] : -1);
    const uint32_t id = n->parseTag();
    // The previous topmost index for this name is saved in the slot before this entry replaces it,
    // forming a chain. With [html, body, div, p, div], top_[div] is 4 and slot 4's prevSame is 2.
    sl.prevSameAny = topAny_[id];
    topAny_[id] = int32_t(i);
    sl.prevSame = -1;
    if (n->ns() == Namespace::HTML) {
      sl.prevSame = top_[id];
      top_[id] = int32_t(i);
    }
    slots_.push_back(sl);
  }

  // Forgets the top recorded entry (stack_ must still hold its element).
  void popSlot() {
    // Must run before the element leaves `stack_`, since it reads the name from stack_[i] to
    // restore `top_` and `topAny_` from the saved links.
    const size_t i = slots_.size() - 1;
    const Node* n = stack_[i];
    topAny_[n->parseTag()] = slots_[i].prevSameAny;
    if (n->ns() == Namespace::HTML) top_[n->parseTag()] = slots_[i].prevSame;
    slots_.pop_back();
  }

  // Slots are valid only for a prefix of the stack. An edit in the middle first truncates slots to
  // the edit point, then changes `stack_`, then calls rebuildSlots to recompute the upper entries.
  // This costs the distance from the edit point to the top.
  void truncateSlots(size_t size) {
    while (slots_.size() > size) popSlot();
  }
  void rebuildSlots() {
    for (size_t i = slots_.size(); i < stack_.size(); ++i) pushSlot(i);
  }
  // The slots of the top entry answer "nearest entry of kind k anywhere on the stack". The stack
  // must not be empty.
  int32_t topBelow(int kind) const { return slots_.back().below[kind]; }

  void push(Node* n) {
    stack_.push_back(n);
    n->addParseFlags(kOpen);
    if (n->ns() == Namespace::HTML) ++countHtml_[n->parseTag()];
    pushSlot(stack_.size() - 1);
  }

  // Clears only the open flag and the count. The caller must also take the node off `stack_` and
  // keep `slots_` consistent.
  void forget(Node* n) {
    n->clearParseFlags(kOpen);
    if (n->ns() == Namespace::HTML) --countHtml_[n->parseTag()];
  }

  void pop() {
    // The slot is popped before the element leaves the stack, because popSlot reads the element at
    // the slot's index.
    popSlot();
    forget(stack_.back());
    stack_.pop_back();
  }

  void popTo(size_t size) {
    while (stack_.size() > size) pop();
  }

  // Scans from the top, because the searched element is usually near it.
  int32_t indexOf(const Node* n) const {
    for (size_t i = stack_.size(); i-- > 0;)
      if (stack_[i] == n) return int32_t(i);
    return -1;
  }

  // Removes an element from anywhere in the stack, such as a form, the head or the formatting
  // element in adoption. The slots above it are recomputed, and an absent node is ignored.
  void removeFromStack(Node* n) {
    const int32_t i = indexOf(n);
    if (i < 0) return;
    truncateSlots(size_t(i));
    forget(n);
    stack_.erase(stack_.begin() + i);
    rebuildSlots();
  }

  // Inserts `n` into the stack at index `at`.
  void insertIntoStack(size_t at, Node* n) {
    truncateSlots(at);
    stack_.insert(stack_.begin() + long(at), n);
    n->addParseFlags(kOpen);
    if (n->ns() == Namespace::HTML) ++countHtml_[n->parseTag()];
    rebuildSlots();
  }

  // Pops until an HTML element with this name has been popped (nothing when none is open).
  void popUntil(uint32_t id) {
    // Without this count check, popping for a name that is not open would empty the whole stack.
    if (countHtml_[id] == 0) return;
    while (!stack_.empty()) {
      Node* n = current();
      pop();
      if (isHtml(n, id)) return;
    }
  }

  // Stops after popping the first HTML element whose name is in `ids`; for example, closing a cell
  // pops up to whichever of td and th comes first. The summed counts return early when none is
  // open.
  void popUntilAny(std::initializer_list<uint32_t> ids) {
    uint32_t open = 0;
    for (uint32_t id : ids) open += countHtml_[id];
    if (open == 0) return;
    while (!stack_.empty()) {
      Node* n = current();
      pop();
      if (n->ns() == Namespace::HTML && inList(n->parseTag(), ids)) return;
    }
  }

  // For Select scope, every element except an HTML optgroup or option is a boundary. Table scope
  // has only html, table and template as boundaries, in HTML only. The other scopes add applet,
  // caption, td, th, marquee, object and the foreign integration points, plus ol and ul for
  // ListItem scope and button for Button scope.
  static bool isBoundary(const Node* n, Scope scope) {
    using namespace tag;
    if (scope == Scope::Select) return !(n->ns() == Namespace::HTML && (n->parseTag() == optgroup || n->parseTag() == option));
    if (n->ns() == Namespace::HTML) {
      const uint32_t id = n->parseTag();
      if (scope == Scope::Table) return id == html || id == table || id == template_;
      if (inList(id, {applet, caption, html, table, td, th, marquee, object, template_})) return true;
      if (scope == Scope::ListItem) return id == ol || id == ul;
      if (scope == Scope::Button) return id == button;
      return false;
    }
    if (scope == Scope::Table) return false;
    if (n->ns() == Namespace::MathML) return isMathTextIntegration(n) || n->parseTag() == annotation_xml;
    return isSvgHtmlIntegration(n);
  }

  // The topmost open HTML element with this name is at or above the topmost boundary of the scope.
  bool inScope(uint32_t id, Scope scope = Scope::Default) const {
    const int32_t t = top_[id];
    return t >= 0 && t >= topBelow(int(scope));
  }

  // It is enough to test the highest open element among the names, because a lower one can only be
  // in scope if the highest one is.
  bool inScopeAny(std::initializer_list<uint32_t> ids, Scope scope = Scope::Default) const {
    int32_t t = -1;
    for (uint32_t id : ids) t = std::max(t, top_[id]);
    return t >= 0 && t >= topBelow(int(scope));
  }

  // Pops dd, dt, li, optgroup, option, p, rb, rp, rt and rtc from the top while they are HTML. It
  // stops at the first element outside that set, at `except`, or at a foreign element.
  void generateImpliedEndTags(uint32_t except = tag::kUnknown) {
    using namespace tag;
    while (!stack_.empty()) {
      const Node* n = current();
      if (n->ns() != Namespace::HTML || n->parseTag() == except) return;
      if (!inList(n->parseTag(), {dd, dt, li, optgroup, option, p, rb, rp, rt, rtc})) return;
      pop();
    }
  }

  // The thorough variant also pops table parts and caption. It is used only when a template
  // closes.
  void generateAllImpliedEndTags() {
    using namespace tag;
    while (!stack_.empty()) {
      const Node* n = current();
      if (n->ns() != Namespace::HTML) return;
      if (!inList(n->parseTag(), {caption, colgroup, dd, dt, li, optgroup, option, p, rb, rp, rt, rtc, tbody, td,
                                tfoot, th, thead, tr}))
        return;
      pop();
    }
  }

  // For example, with [html, body, p, span], the span is not an implied-end-tag element, so
  // generateImpliedEndTags stops at once, and popUntil(p) then removes both span and p.
  void closeP() {
    generateImpliedEndTags(tag::p);
    popUntil(tag::p);
  }

  void closePInButtonScope() {
    if (inScope(tag::p, Scope::Button)) closeP();
  }

  // Never pops the html element at index 0, even when none of `ids` is open.
  void clearStackBackTo(std::initializer_list<uint32_t> ids) {
    while (stack_.size() > 1 && !(current()->ns() == Namespace::HTML && inList(current()->parseTag(), ids))) pop();
  }
  void clearToTableContext() { clearStackBackTo({tag::table, tag::template_, tag::html}); }
  void clearToTableBodyContext() {
    clearStackBackTo({tag::tbody, tag::tfoot, tag::thead, tag::template_, tag::html});
  }
  void clearToRowContext() { clearStackBackTo({tag::tr, tag::template_, tag::html}); }

  // ---- insertion

  struct Place {
    // `before` is used only by foster parenting, which puts content just before the table.
    Node* parent;
    Node* before;  // null: append
  };

  // With foster parenting on and a table part as target, content moves out of the table. It goes
  // to the last template if that is above the last table, to the html element if no table is open,
  // before the table if the table has a parent, or else to the element just below the table on the
  // stack.
  Place appropriatePlace(Node* target = nullptr) {
    if (!target) target = current();
    using namespace tag;
    if (fosterParenting_ && target->ns() == Namespace::HTML &&
        inList(target->parseTag(), {table, tbody, tfoot, thead, tr})) {
      const int32_t lastTable = top_[table], lastTemplate = top_[template_];
      if (lastTemplate > lastTable) return {stack_[size_t(lastTemplate)], nullptr};
      if (lastTable < 0) return {stack_[0], nullptr};
      Node* t = stack_[size_t(lastTable)];
      if (t->parent()) return {t->parent(), t};
      return {stack_[size_t(lastTable) - 1], nullptr};  // lastTable > 0: html is at the bottom
    }
    return {target, nullptr};
  }

  // The interned element name for a tag name and its id (SVG names with their adjusted case), with
  // the id recorded in it.
  InternedName* elementName(std::string_view lowerName, uint32_t id, Namespace ns) {
    // SVG names have their own cache because their case is adjusted (foreignobject becomes
    // foreignObject); MathML elements share the HTML cache. The slot is interned again whenever
    // the cached name differs from the one wanted.
    std::vector<InternedName*>& cache = ns == Namespace::SVG ? svgNames_ : htmlNames_;
    if (id >= cache.size()) cache.resize(size_t(id) + 1, nullptr);
    InternedName*& slot = cache[id];
    const std::string_view name = ns == Namespace::SVG ? adjustSvgTagName(lowerName) : lowerName;
    if (!slot || slot->view() != name) {
      slot = tree_.intern(name);
      slot->tag = id;
    }
    return slot;
  }

  // Attributes are copied in token order without a namespace. This is the HTML path; insertForeign
  // adjusts the names.
  Node* createElement(std::string_view name, uint32_t id, Namespace ns, std::span<const Attribute> attrs) {
    Node* n = tree_.make(NodeType::Element);
    Tree::setNamespace(n, ns);
    tree_.setName(n, elementName(name, id, ns));
    tree_.initAttrs(n, uint32_t(attrs.size()));
    for (uint32_t i = 0; i < attrs.size(); ++i) tree_.setAttr(n, i, AttrNs::None, attrs[i].name, attrs[i].value);
    return n;
  }

  // The clone shares the interned name and copies the attributes, but has no children. It is used
  // by reconstruction and the adoption agency.
  Node* cloneElement(const Node* from) {
    Node* n = tree_.make(NodeType::Element);
    Tree::setNamespace(n, from->ns());
    tree_.setName(n, from->internedName());
    tree_.copyAttrs(n, from);
    return n;
  }

  static void insertAt(Place pl, Node* n) { Tree::insertBefore(pl.parent, n, pl.before); }

  Node* insertHtml(std::string_view name, uint32_t id, std::span<const Attribute> attrs = {}) {
    Node* n = createElement(name, id, Namespace::HTML, attrs);
    insertAt(appropriatePlace(), n);
    push(n);
    return n;
  }

  Node* insertHtml(const Tk& t) { return insertHtml(t.name, t.id, t.attrs); }

  // A leaf HTML element: inserted, pushed and popped at once.
  void insertVoid(const Tk& t) {
    insertHtml(t);
    pop();
  }

  void insertForeign(const Tk& t, Namespace ns) {
    Node* n = tree_.make(NodeType::Element);
    Tree::setNamespace(n, ns);
    tree_.setName(n, elementName(t.name, t.id, ns));
    tree_.initAttrs(n, uint32_t(t.attrs.size()));
    for (uint32_t i = 0; i < t.attrs.size(); ++i) {
      const Attribute& a = t.attrs[i];
      std::string_view an = a.name;
      // MathML has only this one case fix. SVG names go through the full case table, and then any
      // name may map to an xlink, xml or xmlns attribute with its local part.
      if (ns == Namespace::MathML && an == "definitionurl") an = "definitionURL";
      if (ns == Namespace::SVG) an = adjustSvgAttributeName(an);
      AttrNs attrNs = AttrNs::None;
      ForeignAttr fa = adjustForeignAttribute(an);
      if (fa.adjusted) {
        if (fa.prefix == "xlink") attrNs = AttrNs::XLink;
        if (fa.prefix == "xml") attrNs = AttrNs::XML;
        if (fa.prefix == "xmlns") attrNs = AttrNs::XMLNS;  // the prefix of "xmlns" itself is empty
        an = fa.local;
      }
      tree_.setAttr(n, i, attrNs, an, a.value);
    }
    // An annotation-xml whose encoding is text/html or application/xhtml+xml, in any ASCII case,
    // becomes an HTML integration point. The flag records it because the name alone cannot tell.
    if (ns == Namespace::MathML && t.id == tag::annotation_xml) {
      for (const Attribute& a : t.attrs) {
        if (a.name == "encoding" && (equalsFold(a.value, "text/html") || equalsFold(a.value, "application/xhtml+xml")))
          n->addParseFlags(kHtmlIntegration);
      }
    }
    insertAt(appropriatePlace(), n);
    push(n);
    // Self-closing foreign elements are pushed and then popped, so they stay empty while their
    // bookkeeping stays balanced.
    if (t.selfClosing) pop();
  }

  // Text is merged into a Text node just before the insertion point, so runs that the tokenizer
  // splits end up in one node. Text whose place would be the Document itself is dropped.
  void insertText(std::string_view s) {
    if (s.empty()) return;
    Place pl = appropriatePlace();
    if (pl.parent->type() == NodeType::Document) return;
    Node* prev = pl.before ? pl.before->prev() : pl.parent->lastChild();
    if (prev && prev->type() == NodeType::Text) {
      tree_.appendData(prev, s);
      return;
    }
    Node* n = tree_.make(NodeType::Text);
    tree_.setData(n, s);
    insertAt(pl, n);
  }

  // An explicit parent (the Document, or the html element after body) is appended to directly and
  // bypasses foster parenting.
  void insertComment(std::string_view data, Node* parent = nullptr) {
    Node* n = tree_.make(NodeType::Comment);
    tree_.setData(n, data);
    if (parent)
      Tree::appendChild(parent, n);
    else
      insertAt(appropriatePlace(), n);
  }

  // Merges a repeated <html> or <body> tag's attributes into the element. The names it already has are
  // kept in a set (made at the first merge), so thousands of repeated tags stay linear.
  void addMissingAttributes(Node* el, std::span<const Attribute> attrs) {
    // The set is seeded with the element's own no-namespace attribute names the first time, and
    // `emplace(...).second` is true only for a name not seen before. For example, on <html
    // lang=en>, a later <html lang=fr dir=rtl> adds only dir.
    if (attrs.empty()) return;
    auto [it, made] = mergedNames_.try_emplace(el);
    std::unordered_set<std::string>& names = it->second;
    if (made)
      for (const Attr& x : el->attrs())
        if (x.nsId() == AttrNs::None) names.emplace(x.name());
    for (const Attribute& a : attrs) {
      if (names.emplace(a.name).second) tree_.addAttr(el, AttrNs::None, a.name, a.value);
    }
  }

  // ---- list of active formatting elements (null entries are markers)

  struct Entry {
    // A null node marks a boundary (cell, caption, template, applet, marquee, object). `sig` is
    // the signature taken when the entry was added and is kept when the entry's node is replaced
    // by a clone.
    Node* node;
    uint64_t sig;
  };

  // Keeps the flag and both counts in step with `list_`. Markers bypass this function and are
  // never counted.
  void listAdd(size_t at, Node* n, uint64_t sig) {
    list_.insert(list_.begin() + long(at), Entry{n, sig});
    n->addParseFlags(kInList);
    ++listCount_[n->parseTag()];
    ++sigCount_[sig];
  }

  // Undoes the flag and counts but leaves the entry in place, so a caller can put a clone in that
  // slot. The signature entry is erased when its count reaches zero, so the map only holds live
  // signatures.
  void listForgetAt(size_t i) {
    Entry& e = list_[i];
    e.node->clearParseFlags(kInList);
    --listCount_[e.node->parseTag()];
    auto it = sigCount_.find(e.sig);
    if (it != sigCount_.end() && --it->second == 0) sigCount_.erase(it);
  }

  void listRemoveAt(size_t i) {
    listForgetAt(i);
    list_.erase(list_.begin() + long(i));
  }

  // Returns `list_.size()` when the node is not in the list.
  size_t listIndexOf(const Node* n) const {
    for (size_t i = list_.size(); i-- > 0;)
      if (list_[i].node == n) return i;
    return list_.size();
  }

  void listRemove(const Node* n) {
    // The flag test avoids a scan for elements that were never in the list, or were already
    // removed.
    if (!(n->parseFlags() & kInList)) return;
    size_t i = listIndexOf(n);
    if (i < list_.size()) listRemoveAt(i);
  }

  void pushFormatting(Node* n) {
    const uint64_t sig = signature(n);
    auto it = sigCount_.find(sig);
    // Noah's Ark: at most three equal elements may follow the last marker. The count covers the
    // whole list, markers included, so the scan may still find fewer than three. For example, with
    // <b><b><b> open, a fourth <b> finds three matches and removes the earliest before it is
    // added.
    if (it != sigCount_.end() && it->second >= 3) {
      size_t matches = 0, earliest = list_.size();
      for (size_t i = list_.size(); i-- > 0;) {
        const Node* e = list_[i].node;
        // The scan stops at the last marker; look-alikes before it do not count.
        if (!e) break;
        // The signature only narrows the search, and sameAttributes rules out hash collisions.
        if (list_[i].sig == sig && sameAttributes(e, n)) {
          ++matches;
          earliest = i;
        }
      }
      if (matches >= 3) listRemoveAt(earliest);
    }
    listAdd(list_.size(), n, sig);
  }

  void insertMarker() { list_.push_back(Entry{nullptr, 0}); }

  // Removes entries back to and including the last marker. With no marker, it empties the list.
  void clearListToMarker() {
    while (!list_.empty()) {
      Entry e = list_.back();
      if (!e.node) {
        list_.pop_back();
        return;
      }
      listRemoveAt(list_.size() - 1);
    }
  }

  // The last element with this name after the last marker, or null.
  Node* listFind(uint32_t id) const {
    // The count by name includes entries before markers and in other namespaces, so it can only
    // rule a name out. The scan still stops at the last marker and checks the namespace.
    if (listCount_[id] == 0) return nullptr;
    for (size_t i = list_.size(); i-- > 0;) {
      Node* n = list_[i].node;
      if (!n) return nullptr;
      if (n->parseTag() == id && n->ns() == Namespace::HTML) return n;
    }
    return nullptr;
  }

  void reconstructFormatting() {
    if (list_.empty()) return;
    const Entry& last = list_.back();
    // Nothing needs reopening when the last entry is a marker or is still open. In that case every
    // entry after the last marker is open too, since reopening always proceeds upward.
    if (!last.node || (last.node->parseFlags() & kOpen) || cloneBudget_ == 0) return;
    size_t i = list_.size() - 1;
    // Walks back to the entry after the last marker or the last open entry. Every entry from there
    // to the end is closed and is reopened in order.
    while (i > 0) {
      const Node* n = list_[i - 1].node;
      if (!n || (n->parseFlags() & kOpen)) break;
      --i;
    }
    for (; i < list_.size(); ++i) {
      // Each clone spends one unit of the budget. Once it reaches zero, the remaining entries stay
      // closed and later calls do nothing.
      if (cloneBudget_ == 0) return;  // see the file comment
      --cloneBudget_;
      Node* old = list_[i].node;
      Node* n = cloneElement(old);
      insertAt(appropriatePlace(), n);
      push(n);
      old->clearParseFlags(kInList);
      // The clone has the same name, namespace and attributes as the old node, so the counts by
      // name and signature need no change; only the flag moves.
      list_[i].node = n;
      n->addParseFlags(kInList);
    }
  }

  // ---- adoption agency

  // Returns false when the token must be handled as "any other end tag".
  bool adoptionAgency(uint32_t subject) {
    // Fast path: if the current node is the subject but is not a formatting element in the list
    // (for example, a <b> inside a template after a marker), it is just popped.
    Node* cur = current();
    if (isHtml(cur, subject) && !(cur->parseFlags() & kInList)) {
      pop();
      return true;
    }
    // At most eight rounds; each one moves content so that the formatting element no longer
    // straddles the furthest block.
    for (int outer = 0; outer < 8; ++outer) {
      Node* fe = listFind(subject);
      // No list entry with this name after the last marker, so the caller must use the "any other
      // end tag" rules.
      if (!fe) return false;
      // The element is in the list but already closed, so it is only dropped from the list.
      if (!(fe->parseFlags() & kOpen)) {
        listRemove(fe);
        return true;
      }
      const int32_t feAt = indexOf(fe);
      if (feAt < topBelow(int(Scope::Default))) return true;  // not in scope
      const size_t feIdx = size_t(feAt);
      // The furthest block is the lowest special element above the formatting element. With [html,
      // body, b, p, i], the p is the furthest block for </b>.
      size_t fbIdx = stack_.size();
      for (size_t i = feIdx + 1; i < stack_.size(); ++i) {
        if (isSpecial(stack_[i])) {
          fbIdx = i;
          break;
        }
      }
      // No special element is above the formatting element, so everything from it up is popped;
      // for example, </b> on [html, body, b, i] leaves [html, body].
      if (fbIdx == stack_.size()) {
        popTo(feIdx);
        listRemove(fe);
        return true;
      }
      Node* fb = stack_[fbIdx];
      Node* commonAncestor = stack_[feIdx - 1];
      truncateSlots(feIdx);  // the entries from the formatting element up change below
      // The bookmark tracks where the new formatting element will go in the list, and is shifted
      // whenever an entry before it is removed.
      size_t bookmark = listIndexOf(fe);
      Node* lastNode = fb;
      bool removed = false;
      int inner = 0;
      // Walks down from just below the furthest block to just above the formatting element.
      // `inner` counts the steps, and from the fourth step on, list entries are dropped before the
      // removal test.
      for (size_t idx = fbIdx; idx-- > feIdx + 1;) {
        ++inner;
        Node* node = stack_[idx];
        if (inner > 3 && (node->parseFlags() & kInList)) {
          size_t li = listIndexOf(node);
          if (li < bookmark) --bookmark;
          listRemoveAt(li);
        }
        // An element not in the list is taken off the stack. Its stack slot is set to null and
        // compacted in one pass later, so long runs stay linear.
        if (!(node->parseFlags() & kInList)) {
          forget(node);
          stack_[idx] = nullptr;
          removed = true;
          continue;
        }
        // An element in the list is replaced by a clone, in both the list entry (same signature)
        // and the stack slot. The clone then adopts `lastNode` as its child, building a chain that
        // ends with the furthest block.
        Node* clone = cloneElement(node);
        size_t li = listIndexOf(node);
        listForgetAt(li);
        list_[li].node = clone;
        clone->addParseFlags(kInList);
        ++listCount_[clone->parseTag()];
        ++sigCount_[list_[li].sig];
        forget(node);
        stack_[idx] = clone;
        clone->addParseFlags(kOpen);
        if (clone->ns() == Namespace::HTML) ++countHtml_[clone->parseTag()];
        node = clone;
        // On the first kept element, the bookmark moves just after its list entry, so the new
        // formatting element will follow it in the list.
        if (lastNode == fb) bookmark = li + 1;
        Tree::detach(lastNode);
        Tree::appendChild(node, lastNode);
        lastNode = node;
      }
      if (removed) stack_.erase(std::remove(stack_.begin(), stack_.end(), nullptr), stack_.end());
      rebuildSlots();
      Tree::detach(lastNode);
      // The top of the chain goes under the common ancestor, through foster parenting when that
      // ancestor is a table part.
      insertAt(appropriatePlace(commonAncestor), lastNode);
      Node* fresh = cloneElement(fe);
      // The furthest block's children move to a clone of the formatting element, which becomes the
      // furthest block's only child. For example, <b>1<p>2</b>3 gives <b>1</b><p><b>2</b>3.
      while (Node* c = fb->firstChild()) {
        Tree::detach(c);
        Tree::appendChild(fresh, c);
      }
      Tree::appendChild(fb, fresh);
      // Formatting element out of the list; the new element in at the bookmark.
      size_t feList = listIndexOf(fe);
      const uint64_t sig = list_[feList].sig;
      if (feList < bookmark) --bookmark;
      listRemoveAt(feList);
      // The new element takes the formatting element's signature, which is valid because it is a
      // clone with the same name and attributes. The bookmark is capped to the list size.
      listAdd(std::min(bookmark, list_.size()), fresh, sig);
      // Formatting element off the stack; the new element just above the furthest block.
      removeFromStack(fe);
      // The new element is placed directly above the furthest block, whose index may have shifted
      // when the formatting element was removed.
      insertIntoStack(size_t(indexOf(fb)) + 1, fresh);
    }
    return true;
  }

  // Whether this particular open element is in (default) scope.
  bool elementInScope(const Node* target) const {
    // Unlike inScope, this checks one particular element rather than the topmost one with a name;
    // the form end tag needs this for `form_`.
    const int32_t i = indexOf(target);
    return i >= 0 && i >= topBelow(int(Scope::Default));
  }

  // Closes the topmost open HTML element with the token's name unless a special element is above it.
  void anyOtherEndTagInBody(const Tk& t) {
    const int32_t at = top_[t.id];
    // `top_` holds HTML elements only, and `at <= 0` skips both "not open" and the html element at
    // index 0. A special element strictly above the match blocks it. For example, with [html,
    // body, span, em], </span> pops span and em; with [html, body, span, div], it does nothing.
    if (at <= 0 || at < topBelow(kSpecial)) return;  // never the html element at the bottom
    generateImpliedEndTags(t.id);
    popTo(size_t(at));
  }

  // ---- insertion mode bookkeeping

  void resetInsertionMode() {
    using namespace tag;
    // Visits only the elements that can decide the mode, going from the top down through the
    // kResetsMode links. `last` is true only for the bottom entry, where the rules for cells and
    // head do not apply.
    for (int32_t i = topBelow(kResetsMode); i >= 0; i = i > 0 ? slots_[size_t(i) - 1].below[kResetsMode] : -1) {
      const Node* n = stack_[size_t(i)];
      const bool last = i == 0;
      switch (n->parseTag()) {
        case select: {
          // Nothing that resets the mode is above the select, so any open table or template is below it.
          const int32_t lastTable = top_[table], lastTemplate = top_[template_];
          // For example, [html, body, table, tbody, tr, td, select] has top_[table] at 2 and no
          // template, so the result is InSelectInTable. A template above the table gives InSelect.
          mode_ = !last && lastTable > 0 && lastTable > lastTemplate ? Mode::InSelectInTable : Mode::InSelect;
          return;
        }
        case td:
        case th:
          if (!last) {
            mode_ = Mode::InCell;
            return;
          }
          break;
        case tr: mode_ = Mode::InRow; return;
        case tbody:
        case thead:
        case tfoot: mode_ = Mode::InTableBody; return;
        case caption: mode_ = Mode::InCaption; return;
        case colgroup: mode_ = Mode::InColumnGroup; return;
        case table: mode_ = Mode::InTable; return;
        case template_: mode_ = templateModes_.empty() ? Mode::InBody : templateModes_.back(); return;
        case head:
          if (!last) {
            mode_ = Mode::InHead;
            return;
          }
          break;
        case body: mode_ = Mode::InBody; return;
        case frameset: mode_ = Mode::InFrameset; return;
        // Whether a head has been made decides between AfterHead and BeforeHead once only the html
        // element is left.
        case html: mode_ = head_ ? Mode::AfterHead : Mode::BeforeHead; return;
        default: break;
      }
    }
    mode_ = Mode::InBody;
  }

  // The element is inserted first, then the tokenizer switches text state for the following bytes.
  // In Text mode, the next end tag or end of file pops the element and restores the saved mode.
  void rawText(const Tk& t, TextState state) {
    insertHtml(t);
    tok_.setState(state);
    originalMode_ = mode_;
    mode_ = Mode::Text;
  }

  // ---- dispatch

  bool useHtmlRules(const Tk& t) const {
    // Decides between the insertion mode and the foreign-content rules. HTML current nodes, start
    // tags at integration points (except mglyph and malignmark at MathML text points), <svg>
    // inside annotation-xml, and end of file all use the insertion mode.
    if (stack_.empty()) return true;
    const Node* n = current();
    if (n->ns() == Namespace::HTML) return true;
    const bool start = t.kind == TokenKind::StartTag;
    if (isMathTextIntegration(n) && start && t.id != tag::mglyph && t.id != tag::malignmark) return true;
    if (n->ns() == Namespace::MathML && n->parseTag() == tag::annotation_xml && start && t.id == tag::svg) return true;
    if (isHtmlIntegration(n) && start) return true;
    return t.kind == TokenKind::EndOfFile;
  }

  // Characters use the insertion mode when the current node is HTML or any integration point,
  // without regard to tag names.
  bool charsUseHtmlRules() const {
    if (stack_.empty()) return true;
    const Node* n = current();
    return n->ns() == Namespace::HTML || isMathTextIntegration(n) || isHtmlIntegration(n);
  }

  void process(Tk& t) {
    // `step` and `foreign` return true when the token must be handled again after a mode change.
    // The guard caps this at 1000 rounds per token, and `stopped_` ends processing after end of
    // file.
    for (int guard = 0; guard < 1000 && !stopped_; ++guard) {
      bool again = useHtmlRules(t) ? step(t) : foreign(t);
      if (!again) return;
    }
  }

  void processChars(std::string_view s) {
    // `chars` returns the part it did not consume after switching modes. If an implied element
    // makes the current node foreign, the rest goes to foreignChars.
    for (int guard = 0; guard < 1000 && !s.empty() && !stopped_; ++guard) {
      if (!charsUseHtmlRules()) {
        foreignChars(s);
        return;
      }
      s = chars(mode_, s);
    }
  }

  // ---- characters

  void bodyChars(std::string_view s) {
    // NUL bytes are dropped in body text. The run is split at each NUL, and empty pieces are
    // skipped. For example, "a\0\0b" inserts "a" and then "b", and reconstructs formatting before
    // each piece.
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i < s.size() && s[i] != '\0') continue;
      std::string_view part = s.substr(start, i - start);
      start = i + 1;
      if (part.empty()) continue;
      reconstructFormatting();
      insertText(part);
      // Only text that is not all whitespace ends the chance for a frameset.
      if (!allWs(part)) framesetOk_ = false;
    }
  }

  // In foreign content, NUL becomes U+FFFD instead of being dropped. The copy is made only when a
  // NUL is present.
  void foreignChars(std::string_view s) {
    std::string buf;
    bool nul = s.find('\0') != std::string_view::npos;
    if (nul) {
      buf.reserve(s.size() + 8);
      for (char c : s) {
        if (c == '\0')
          buf += "\xEF\xBF\xBD";
        else
          buf += c;
      }
    }
    // A NUL is not counted as content here, so a run made only of whitespace and NULs keeps
    // framesetOk.
    for (char c : s) {
      if (c != '\0' && !isWs(c)) {
        framesetOk_ = false;
        break;
      }
    }
    insertText(nul ? std::string_view(buf) : s);
  }

  // Inserts only the whitespace characters of `s`, through the in-body rules when `body`.
  void whitespaceOnly(std::string_view s, bool body) {
    // Keeps the whitespace from anywhere in `s` and drops the rest; for example, "a b\nc" inserts
    // " \n".
    std::string ws;
    for (char c : s)
      if (isWs(c)) ws += c;
    if (ws.empty()) return;
    if (body)
      bodyChars(ws);
    else
      insertText(ws);
  }

  // Handles characters in mode `m`; returns what is left to reprocess (after a mode change).
  std::string_view chars(Mode m, std::string_view s) {
    switch (m) {
      // Leading whitespace is ignored before the doctype. Anything else means no doctype: quirks
      // mode is set, and the rest is handled in BeforeHtml.
      case Mode::Initial: {
        s.remove_prefix(leadingWs(s));
        if (s.empty()) return s;
        quirks_ = true;
        mode_ = Mode::BeforeHtml;
        return s;
      }
      case Mode::BeforeHtml:
        s.remove_prefix(leadingWs(s));
        if (s.empty()) return s;
        createHtmlRoot({});
        return s;
      case Mode::BeforeHead:
        s.remove_prefix(leadingWs(s));
        if (s.empty()) return s;
        head_ = insertHtml("head", tag::head);
        mode_ = Mode::InHead;
        return s;
      case Mode::InHead:
      case Mode::InHeadNoscript:
      // Leading whitespace becomes text in the current element. The first other character closes
      // head or noscript, or opens an implied body, and the rest is handled in the next mode.
      case Mode::AfterHead: {
        size_t ws = leadingWs(s);
        insertText(s.substr(0, ws));
        s.remove_prefix(ws);
        if (s.empty()) return s;
        if (m == Mode::InHead) {
          pop();
          mode_ = Mode::AfterHead;
        } else if (m == Mode::InHeadNoscript) {
          pop();
          mode_ = Mode::InHead;
        } else {
          insertHtml("body", tag::body);
          mode_ = Mode::InBody;
        }
        return s;
      }
      case Mode::InBody:
      case Mode::InCaption:
      case Mode::InCell:
      case Mode::InTemplate:
        bodyChars(s);
        return {};
      case Mode::Text:
        insertText(s);
        return {};
      case Mode::InTable:
      case Mode::InTableBody:
      case Mode::InRow: {
        using namespace tag;
        const Node* n = current();
        // Text directly in a table part is buffered in InTableText, so that it can be judged whole
        // when the next non-character token arrives. Elsewhere in a table mode, for example inside
        // a foster-parented element, it is foster-parented at once.
        if (n->ns() == Namespace::HTML && inList(n->parseTag(), {table, tbody, template_, tfoot, thead, tr})) {
          pendingText_.clear();
          originalMode_ = mode_;
          mode_ = Mode::InTableText;
          return s;
        }
        fosterParenting_ = true;
        bodyChars(s);
        fosterParenting_ = false;
        return {};
      }
      case Mode::InTableText:
        // NULs are dropped while buffering, and the text stays pending until step flushes it.
        for (char c : s)
          if (c != '\0') pendingText_ += c;
        return {};
      case Mode::InColumnGroup: {
        size_t ws = leadingWs(s);
        insertText(s.substr(0, ws));
        s.remove_prefix(ws);
        if (s.empty()) return s;
        // Here the current node is a template, not a colgroup; only the whitespace of the run is
        // inserted and the rest is dropped.
        if (!currentIs(tag::colgroup)) {
          whitespaceOnly(s, false);
          return {};
        }
        pop();
        mode_ = Mode::InTable;
        return s;
      }
      case Mode::InSelect:
      case Mode::InSelectInTable: {
        // Text in a select drops NULs. The copy is made only when a NUL is present.
        if (s.find('\0') == std::string_view::npos) {
          insertText(s);
        } else {
          std::string out;
          for (char c : s)
            if (c != '\0') out += c;
          insertText(out);
        }
        return {};
      }
      case Mode::AfterBody:
      case Mode::AfterAfterBody: {
        size_t ws = leadingWs(s);
        // Whitespace after </body> still goes into the body through the in-body rules. Other text
        // sends the parser back to InBody.
        bodyChars(s.substr(0, ws));
        s.remove_prefix(ws);
        if (!s.empty()) mode_ = Mode::InBody;
        return s;
      }
      case Mode::InFrameset:
      case Mode::AfterFrameset:
        whitespaceOnly(s, false);
        return {};
      case Mode::AfterAfterFrameset:
        whitespaceOnly(s, true);
        return {};
    }
    return {};
  }

  // Pending text that is all whitespace goes into the table. Otherwise the whole buffer,
  // whitespace included, is foster-parented, for example in front of the table. The saved mode is
  // then restored.
  void flushTableText() {
    if (!allWs(pendingText_)) {
      fosterParenting_ = true;
      bodyChars(pendingText_);
      fosterParenting_ = false;
    } else {
      insertText(pendingText_);
    }
    pendingText_.clear();
    mode_ = originalMode_;
  }

  // The root is appended directly to the Document, with the <html> tag's attributes when there was
  // one and none when it is implied.
  void createHtmlRoot(std::span<const Attribute> attrs) {
    Node* n = createElement("html", tag::html, Namespace::HTML, attrs);
    Tree::appendChild(doc_, n);
    push(n);
    mode_ = Mode::BeforeHead;
  }

  // ---- tokens other than characters; each returns true when the token must be reprocessed

  bool step(Tk& t) {
    switch (mode_) {
      case Mode::Initial: return initial(t);
      case Mode::BeforeHtml: return beforeHtml(t);
      case Mode::BeforeHead: return beforeHead(t);
      case Mode::InHead: return inHead(t);
      case Mode::InHeadNoscript: return inHeadNoscript(t);
      case Mode::AfterHead: return afterHead(t);
      case Mode::InBody: return inBody(t);
      case Mode::Text: return text(t);
      case Mode::InTable: return inTable(t);
      // Any non-character token ends buffered table text; the text is flushed and the token is
      // then handled in the restored mode.
      case Mode::InTableText: flushTableText(); return true;
      case Mode::InCaption: return inCaption(t);
      case Mode::InColumnGroup: return inColumnGroup(t);
      case Mode::InTableBody: return inTableBody(t);
      case Mode::InRow: return inRow(t);
      case Mode::InCell: return inCell(t);
      case Mode::InSelect: return inSelect(t);
      case Mode::InSelectInTable: return inSelectInTable(t);
      case Mode::InTemplate: return inTemplate(t);
      case Mode::AfterBody: return afterBody(t);
      case Mode::InFrameset: return inFrameset(t);
      case Mode::AfterFrameset: return afterFrameset(t);
      case Mode::AfterAfterBody: return afterAfterBody(t);
      case Mode::AfterAfterFrameset: return afterAfterFrameset(t);
    }
    return false;
  }

  bool isStart(const Tk& t, std::initializer_list<uint32_t> ids) const {
    return t.kind == TokenKind::StartTag && inList(t.id, ids);
  }
  bool isEnd(const Tk& t, std::initializer_list<uint32_t> ids) const {
    return t.kind == TokenKind::EndTag && inList(t.id, ids);
  }

  bool initial(Tk& t) {
    if (t.kind == TokenKind::Comment) {
      insertComment(t.data, doc_);
      return false;
    }
    if (t.kind == TokenKind::Doctype) {
      const Token& d = *t.raw;
      Node* n = tree_.make(NodeType::Doctype);
      // A doctype without a name gets an empty name. Quirks mode follows from the doctype's fields
      // and, in this file, changes only whether <table> closes an open p.
      tree_.setName(n, d.hasName ? std::string_view(d.name) : std::string_view());
      Tree::appendChild(doc_, n);
      quirks_ = doctypeQuirks(d.forceQuirks, d.hasName, d.name, d.hasPublicId, d.publicId, d.hasSystemId, d.systemId);
      mode_ = Mode::BeforeHtml;
      return false;
    }
    quirks_ = true;
    mode_ = Mode::BeforeHtml;
    return true;
  }

  bool beforeHtml(Tk& t) {
    using namespace tag;
    switch (t.kind) {
      case TokenKind::Doctype: return false;
      case TokenKind::Comment: insertComment(t.data, doc_); return false;
      case TokenKind::StartTag:
        if (t.id == html) {
          createHtmlRoot(t.attrs);
          return false;
        }
        break;
      case TokenKind::EndTag:
        // End tags other than head, body, html and br are ignored here. Those four, like any other
        // token, create an implied html element and are handled again.
        if (!inList(t.id, {head, body, html, br})) return false;
        break;
      default: break;
    }
    createHtmlRoot({});
    return true;
  }

  bool beforeHead(Tk& t) {
    using namespace tag;
    switch (t.kind) {
      case TokenKind::Doctype: return false;
      case TokenKind::Comment: insertComment(t.data); return false;
      case TokenKind::StartTag:
        // A repeated <html> goes to the in-body rules, which merge its attributes.
        if (t.id == html) return inBody(t);
        if (t.id == head) {
          head_ = insertHtml(t);
          mode_ = Mode::InHead;
          return false;
        }
        break;
      case TokenKind::EndTag:
        if (!inList(t.id, {head, body, html, br})) return false;
        break;
      default: break;
    }
    // An implied head; `head_` remembers it after it is popped, for afterHead and
    // resetInsertionMode.
    head_ = insertHtml("head", head);
    mode_ = Mode::InHead;
    return true;
  }

  bool inHead(Tk& t) {
    using namespace tag;
    switch (t.kind) {
      case TokenKind::Doctype: return false;
      case TokenKind::Comment: insertComment(t.data); return false;
      case TokenKind::StartTag:
        switch (t.id) {
          case html: return inBody(t);
          case base:
          case basefont:
          case bgsound:
          case link:
          case meta: insertVoid(t); return false;
          case title: rawText(t, TextState::RCDATA); return false;
          // With scripting on, noscript content is raw text. Without it, the content is parsed as
          // tags under the InHeadNoscript rules.
          case noscript:
            if (scripting_) {
              rawText(t, TextState::RAWTEXT);
            } else {
              insertHtml(t);
              mode_ = Mode::InHeadNoscript;
            }
            return false;
          case noframes:
          case style: rawText(t, TextState::RAWTEXT); return false;
          case script: rawText(t, TextState::ScriptData); return false;
          case template_:
            // A template opens a marker and pushes InTemplate onto the template mode stack, which
            // resetInsertionMode reads when the template is the element that decides the mode.
            insertHtml(t);
            insertMarker();
            framesetOk_ = false;
            mode_ = Mode::InTemplate;
            templateModes_.push_back(Mode::InTemplate);
            return false;
          case head: return false;
          default: break;
        }
        break;
      case TokenKind::EndTag:
        switch (t.id) {
          case head:
            pop();
            mode_ = Mode::AfterHead;
            return false;
          case body:
          case html:
          case br: break;
          case template_:
            // An unmatched </template> is ignored. A matched one closes everything above the
            // template, clears the list to its marker and pops its template mode.
            if (!templateOpen()) return false;
            generateAllImpliedEndTags();
            popUntil(template_);
            clearListToMarker();
            if (!templateModes_.empty()) templateModes_.pop_back();
            resetInsertionMode();
            return false;
          default: return false;
        }
        break;
      default: break;
    }
    // Any other token ends the head implicitly; the head is popped and the token is handled in
    // AfterHead.
    pop();  // head
    mode_ = Mode::AfterHead;
    return true;
  }

  bool inHeadNoscript(Tk& t) {
    using namespace tag;
    switch (t.kind) {
      case TokenKind::Doctype: return false;
      case TokenKind::Comment: return inHead(t);
      case TokenKind::StartTag:
        if (t.id == html) return inBody(t);
        if (inList(t.id, {basefont, bgsound, link, meta, noframes, style})) return inHead(t);
        if (t.id == head || t.id == noscript) return false;
        break;
      case TokenKind::EndTag:
        if (t.id == noscript) {
          pop();
          mode_ = Mode::InHead;
          return false;
        }
        if (t.id != br) return false;
        break;
      default: break;
    }
    // Any other token closes the noscript and is handled by the in-head rules.
    pop();
    mode_ = Mode::InHead;
    return true;
  }

  bool afterHead(Tk& t) {
    using namespace tag;
    switch (t.kind) {
      case TokenKind::Doctype: return false;
      case TokenKind::Comment: insertComment(t.data); return false;
      case TokenKind::StartTag:
        switch (t.id) {
          case html: return inBody(t);
          case body:
            insertHtml(t);
            framesetOk_ = false;
            mode_ = Mode::InBody;
            return false;
          case frameset:
            insertHtml(t);
            mode_ = Mode::InFrameset;
            return false;
          case base:
          case basefont:
          case bgsound:
          case link:
          case meta:
          case noframes:
          case script:
          case style:
          case template_:
          case title: {
            if (!head_) return false;
            // The head is put back on the stack for the head rules and then taken out wherever it
            // ended up. For example, <title> after </head> gives [html, head, title]; removing the
            // head leaves title open in Text mode.
            push(head_);
            bool again = inHead(t);
            removeFromStack(head_);
            return again;
          }
          case head: return false;
          default: break;
        }
        break;
      case TokenKind::EndTag:
        if (t.id == template_) return inHead(t);
        if (!inList(t.id, {body, html, br})) return false;
        break;
      default: break;
    }
    // Any other token opens an implied body and is handled in InBody. Unlike an explicit <body>,
    // this keeps framesetOk.
    insertHtml("body", body);
    mode_ = Mode::InBody;
    return true;
  }

  bool inBody(Tk& t) {
    switch (t.kind) {
      case TokenKind::Doctype: return false;
      case TokenKind::Comment: insertComment(t.data); return false;
      case TokenKind::StartTag: return inBodyStart(t);
      case TokenKind::EndTag: return inBodyEnd(t);
      case TokenKind::EndOfFile:
        if (!templateModes_.empty()) return inTemplate(t);
        stopped_ = true;
        return false;
      default: return false;
    }
  }

  bool inBodyStart(Tk& t) {
    using namespace tag;
    switch (t.id) {
      case html:
        // Attributes from a repeated <html> are merged into the root element, except while a
        // template is open.
        if (!templateOpen()) addMissingAttributes(stack_[0], t.attrs);
        return false;
      case base:
      case basefont:
      case bgsound:
      case link:
      case meta:
      case noframes:
      case script:
      case style:
      case template_:
      case title: return inHead(t);
      case body:
        // A second <body> merges its attributes only when stack_[1] is the body and no template is
        // open; otherwise it is ignored.
        if (stack_.size() < 2 || !isHtml(stack_[1], body) || templateOpen()) return false;
        framesetOk_ = false;
        addMissingAttributes(stack_[1], t.attrs);
        return false;
      case frameset:
        // Replacing the body with a frameset is allowed only while framesetOk holds. The body is
        // detached from the tree and everything above the html element is popped.
        if (stack_.size() < 2 || !isHtml(stack_[1], body) || !framesetOk_) return false;
        Tree::detach(stack_[1]);
        popTo(1);
        insertHtml(t);
        mode_ = Mode::InFrameset;
        return false;
      case address:
      case article:
      case aside:
      case blockquote:
      case center:
      case details:
      case dialog:
      case dir:
      case div:
      case dl:
      case fieldset:
      case figcaption:
      case figure:
      case footer:
      case header:
      case hgroup:
      case main:
      case menu:
      case nav:
      case ol:
      case p:
      case search:
      case section:
      case summary:
      case ul:
        closePInButtonScope();
        insertHtml(t);
        return false;
      case h1:
      case h2:
      case h3:
      case h4:
      case h5:
      case h6:
        closePInButtonScope();
        // A heading directly inside another heading closes the inner one first, so <h1><h2> gives
        // siblings.
        if (current()->ns() == Namespace::HTML && inList(current()->parseTag(), {h1, h2, h3, h4, h5, h6})) pop();
        insertHtml(t);
        return false;
      case pre:
      case listing:
        closePInButtonScope();
        insertHtml(t);
        skipNewline_ = true;
        framesetOk_ = false;
        return false;
      case form:
        // A second form is ignored while `form_` is set, unless a template is open. Inside
        // templates `form_` is not set.
        if (form_ && !templateOpen()) return false;
        closePInButtonScope();
        {
          Node* n = insertHtml(t);
          if (!templateOpen()) form_ = n;
        }
        return false;
      case li:
      case dd:
      case dt: {
        framesetOk_ = false;
        const bool isLi = t.id == li;
        // The topmost li (or dd/dt) is closed unless a special element other than address, div and p
        // is above it.
        const int32_t at = isLi ? top_[li] : std::max(top_[dd], top_[dt]);
        // The item is closed only if no special element other than address, div or p lies above
        // it. An li is special itself, so when it is the topmost such element, at equals topBelow.
        // For example, [html, body, ul, li, div] closes the li, but in [html, body, li, ul] the ul
        // at 3 blocks the li at 2.
        if (at >= 0 && at >= topBelow(kStopsListItem)) {
          const uint32_t which = stack_[size_t(at)]->parseTag();
          generateImpliedEndTags(which);
          popUntil(which);
        }
        closePInButtonScope();
        insertHtml(t);
        return false;
      }
      case plaintext:
        closePInButtonScope();
        insertHtml(t);
        // PLAINTEXT is never left, so every following byte becomes text.
        tok_.setState(TextState::PLAINTEXT);
        return false;
      case button:
        if (inScope(button)) {
          generateImpliedEndTags();
          popUntil(button);
        }
        reconstructFormatting();
        insertHtml(t);
        framesetOk_ = false;
        return false;
      case a:
        // An <a> still in the list after the last marker is closed first, as if </a> had come, and
        // then removed from the list and the stack if the adoption agency left it there. This
        // keeps a from nesting.
        if (Node* old = listFind(a)) {
          if (!adoptionAgency(a)) anyOtherEndTagInBody(t);
          listRemove(old);
          if (old->parseFlags() & kOpen) removeFromStack(old);
        }
        reconstructFormatting();
        pushFormatting(insertHtml(t));
        return false;
      case b:
      case big:
      case code:
      case em:
      case font:
      case i:
      case s:
      case small:
      case strike:
      case strong:
      case tt:
      case u:
        reconstructFormatting();
        pushFormatting(insertHtml(t));
        return false;
      case nobr:
        reconstructFormatting();
        // A second <nobr> in scope closes the first through the adoption agency and then
        // reconstructs again, because the adoption agency may have closed formatting elements.
        if (inScope(nobr)) {
          if (!adoptionAgency(nobr)) anyOtherEndTagInBody(t);
          reconstructFormatting();
        }
        pushFormatting(insertHtml(t));
        return false;
      case applet:
      case marquee:
      case object:
        reconstructFormatting();
        insertHtml(t);
        // The marker keeps formatting elements from outside the applet, marquee or object from
        // being reopened inside it.
        insertMarker();
        framesetOk_ = false;
        return false;
      case table:
        if (!quirks_) closePInButtonScope();
        insertHtml(t);
        framesetOk_ = false;
        mode_ = Mode::InTable;
        return false;
      case area:
      case br:
      case embed:
      case img:
      case keygen:
      case wbr:
        reconstructFormatting();
        insertVoid(t);
        framesetOk_ = false;
        return false;
      case input: {
        reconstructFormatting();
        insertVoid(t);
        bool hidden = false;
        for (const Attribute& at : t.attrs)
          if (at.name == "type") hidden = equalsFold(at.value, "hidden");
        if (!hidden) framesetOk_ = false;
        return false;
      }
      case param:
      case source:
      case track: insertVoid(t); return false;
      case hr:
        closePInButtonScope();
        insertVoid(t);
        framesetOk_ = false;
        return false;
      case image:
        // An <image> tag becomes <img> and is handled again.
        t.name = "img";
        t.id = img;
        return true;
      case textarea:
        // Like rawText, but with a leading-newline skip and framesetOk cleared. The mode and
        // tokenizer state are set inline.
        insertHtml(t);
        skipNewline_ = true;
        tok_.setState(TextState::RCDATA);
        originalMode_ = mode_;
        framesetOk_ = false;
        mode_ = Mode::Text;
        return false;
      case xmp:
        closePInButtonScope();
        reconstructFormatting();
        framesetOk_ = false;
        rawText(t, TextState::RAWTEXT);
        return false;
      case iframe:
        framesetOk_ = false;
        rawText(t, TextState::RAWTEXT);
        return false;
      case noembed: rawText(t, TextState::RAWTEXT); return false;
      case noscript:
        if (scripting_) {
          rawText(t, TextState::RAWTEXT);
          return false;
        }
        // Without scripting, noscript falls through to the ordinary-element path at the end.
        break;
      case select:
        reconstructFormatting();
        insertHtml(t);
        framesetOk_ = false;
        // A select opened from a table mode, where the in-body rules are used on behalf of the
        // table, must close when table tags come.
        mode_ = (mode_ == Mode::InTable || mode_ == Mode::InCaption || mode_ == Mode::InTableBody ||
                 mode_ == Mode::InRow || mode_ == Mode::InCell)
                    ? Mode::InSelectInTable
                    : Mode::InSelect;
        return false;
      case optgroup:
      case option:
        if (currentIs(option)) pop();
        reconstructFormatting();
        insertHtml(t);
        return false;
      case rb:
      case rtc:
        if (inScope(ruby)) generateImpliedEndTags();
        insertHtml(t);
        return false;
      case rp:
      case rt:
        // rp and rt close pending rb and rt, but stay inside an open rtc.
        if (inScope(ruby)) generateImpliedEndTags(rtc);
        insertHtml(t);
        return false;
      case math:
        reconstructFormatting();
        insertForeign(t, Namespace::MathML);
        return false;
      case svg:
        reconstructFormatting();
        insertForeign(t, Namespace::SVG);
        return false;
      case caption:
      case col:
      case colgroup:
      case frame:
      case head:
      case tbody:
      case td:
      case tfoot:
      case th:
      case thead:
      // Table-structure tags outside a table are ignored.
      case tr: return false;
      default: break;
    }
    // Any other start tag is an ordinary element, after any closed formatting elements are
    // reopened.
    reconstructFormatting();
    insertHtml(t);
    return false;
  }

  bool inBodyEnd(Tk& t) {
    using namespace tag;
    switch (t.id) {
      case template_: return inHead(t);
      case body:
        if (!inScope(body)) return false;
        // </body> only switches the mode; the body stays on the stack, so later stray content can
        // return to InBody and still land in it.
        mode_ = Mode::AfterBody;
        return false;
      case html:
        if (!inScope(body)) return false;
        mode_ = Mode::AfterBody;
        return true;
      case address:
      case article:
      case aside:
      case blockquote:
      case button:
      case center:
      case details:
      case dialog:
      case dir:
      case div:
      case dl:
      case fieldset:
      case figcaption:
      case figure:
      case footer:
      case header:
      case hgroup:
      case listing:
      case main:
      case menu:
      case nav:
      case ol:
      case pre:
      case search:
      case section:
      case summary:
      case ul:
        if (!inScope(t.id)) return false;
        generateImpliedEndTags();
        popUntil(t.id);
        return false;
      case form:
        // Outside templates, the form pointer is cleared first, even if the end tag is then
        // ignored. The form is removed from wherever it is, leaving the elements above it open.
        // Inside templates, the form is matched by name and everything above it is popped.
        if (!templateOpen()) {
          Node* node = form_;
          form_ = nullptr;
          if (!node || !(node->parseFlags() & kOpen) || !elementInScope(node)) return false;
          generateImpliedEndTags();
          removeFromStack(node);
        } else {
          if (!inScope(form)) return false;
          generateImpliedEndTags();
          popUntil(form);
        }
        return false;
      case p:
        // A </p> with no p in button scope first inserts an empty p, so a stray </p> yields
        // <p></p>.
        if (!inScope(p, Scope::Button)) insertHtml("p", p);
        closeP();
        return false;
      case li:
        if (!inScope(li, Scope::ListItem)) return false;
        generateImpliedEndTags(li);
        popUntil(li);
        return false;
      case dd:
      case dt:
        if (!inScope(t.id)) return false;
        generateImpliedEndTags(t.id);
        popUntil(t.id);
        return false;
      case h1:
      case h2:
      case h3:
      case h4:
      case h5:
      case h6:
        // Any heading closes any heading, so <h1>x</h2> closes the h1.
        if (!inScopeAny({h1, h2, h3, h4, h5, h6})) return false;
        generateImpliedEndTags();
        popUntilAny({h1, h2, h3, h4, h5, h6});
        return false;
      case a:
      case b:
      case big:
      case code:
      case em:
      case font:
      case i:
      case nobr:
      case s:
      case small:
      case strike:
      case strong:
      case tt:
      case u:
        if (!adoptionAgency(t.id)) anyOtherEndTagInBody(t);
        return false;
      case applet:
      case marquee:
      case object:
        if (!inScope(t.id)) return false;
        generateImpliedEndTags();
        popUntil(t.id);
        // These elements opened a marker, so their end tag clears the list back to it.
        clearListToMarker();
        return false;
      case br: {
        // A </br> end tag is handled as a <br> start tag without attributes.
        Tk fake = t;
        fake.kind = TokenKind::StartTag;
        fake.attrs = {};
        fake.selfClosing = false;
        return inBodyStart(fake);
      }
      default: anyOtherEndTagInBody(t); return false;
    }
  }

  bool text(Tk& t) {
    // End of file inside raw text closes the element and is then handled in the saved mode.
    if (t.kind == TokenKind::EndOfFile) {
      pop();
      mode_ = originalMode_;
      return true;
    }
    // Any end tag pops the raw-text element and restores the saved mode. Other tokens are ignored
    // here, since characters go through `chars`.
    if (t.kind == TokenKind::EndTag) {
      pop();
      mode_ = originalMode_;
    }
    return false;
  }

  bool inTable(Tk& t) {
    using namespace tag;
    switch (t.kind) {
      case TokenKind::Comment: insertComment(t.data); return false;
      case TokenKind::Doctype: return false;
      case TokenKind::StartTag:
        switch (t.id) {
          case caption:
            clearToTableContext();
            insertMarker();
            insertHtml(t);
            mode_ = Mode::InCaption;
            return false;
          case colgroup:
            clearToTableContext();
            insertHtml(t);
            mode_ = Mode::InColumnGroup;
            return false;
          case col:
            // A bare <col> opens an implied colgroup and is handled again in InColumnGroup; td, th
            // and tr likewise get an implied tbody.
            clearToTableContext();
            insertHtml("colgroup", colgroup);
            mode_ = Mode::InColumnGroup;
            return true;
          case tbody:
          case tfoot:
          case thead:
            clearToTableContext();
            insertHtml(t);
            mode_ = Mode::InTableBody;
            return false;
          case td:
          case th:
          case tr:
            clearToTableContext();
            insertHtml("tbody", tbody);
            mode_ = Mode::InTableBody;
            return true;
          case table:
            // A nested <table> closes the open table when there is one and is then handled again
            // in the new mode. Without one, it is ignored.
            if (!inScope(table, Scope::Table)) return false;
            popUntil(table);
            resetInsertionMode();
            return true;
          case style:
          case script:
          case template_: return inHead(t);
          case input: {
            bool hidden = false;
            for (const Attribute& at : t.attrs)
              if (at.name == "type") hidden = equalsFold(at.value, "hidden");
            if (!hidden) break;
            // A hidden input goes directly into the table; any other input falls through to foster
            // parenting.
            insertVoid(t);
            return false;
          }
          case form:
            if (templateOpen() || form_) return false;
            // The form is recorded in `form_` but popped at once, so table content never goes
            // inside it.
            form_ = insertHtml(t);
            pop();
            return false;
          default: break;
        }
        break;
      case TokenKind::EndTag:
        switch (t.id) {
          case table:
            if (!inScope(table, Scope::Table)) return false;
            popUntil(table);
            resetInsertionMode();
            return false;
          case body:
          case caption:
          case col:
          case colgroup:
          case html:
          case tbody:
          case td:
          case tfoot:
          case th:
          case thead:
          case tr: return false;
          case template_: return inHead(t);
          default: break;
        }
        break;
      case TokenKind::EndOfFile: return inBody(t);
      default: break;
    }
    // Everything else is handled by the in-body rules with foster parenting, so elements inserted
    // directly in a table part land before the table. The flag is reset after each call.
    fosterParenting_ = true;
    bool again = inBody(t);
    fosterParenting_ = false;
    return again;
  }

  bool inCaption(Tk& t) {
    using namespace tag;
    // These tokens close the caption, and everything but </caption> itself is then handled again
    // in InTable.
    if (isEnd(t, {caption}) || isStart(t, {caption, col, colgroup, tbody, td, tfoot, th, thead, tr}) ||
        isEnd(t, {table})) {
      if (!inScope(caption, Scope::Table)) return false;
      generateImpliedEndTags();
      popUntil(caption);
      clearListToMarker();
      mode_ = Mode::InTable;
      return !isEnd(t, {caption});
    }
    if (isEnd(t, {body, col, colgroup, html, tbody, td, tfoot, th, thead, tr})) return false;
    return inBody(t);
  }

  bool inColumnGroup(Tk& t) {
    using namespace tag;
    switch (t.kind) {
      case TokenKind::Comment: insertComment(t.data); return false;
      case TokenKind::Doctype: return false;
      case TokenKind::StartTag:
        if (t.id == html) return inBody(t);
        if (t.id == col) {
          insertVoid(t);
          return false;
        }
        if (t.id == template_) return inHead(t);
        break;
      case TokenKind::EndTag:
        if (t.id == colgroup) {
          if (!currentIs(colgroup)) return false;
          pop();
          mode_ = Mode::InTable;
          return false;
        }
        if (t.id == col) return false;
        if (t.id == template_) return inHead(t);
        break;
      case TokenKind::EndOfFile: return inBody(t);
      default: break;
    }
    // Inside a template the current node is not a colgroup, and other tokens are ignored.
    // Otherwise they close the colgroup and are handled again in InTable.
    if (!currentIs(colgroup)) return false;
    pop();
    mode_ = Mode::InTable;
    return true;
  }

  bool inTableBody(Tk& t) {
    using namespace tag;
    if (isStart(t, {tr})) {
      clearToTableBodyContext();
      insertHtml(t);
      mode_ = Mode::InRow;
      return false;
    }
    // A cell without a row opens an implied tr and is handled again in InRow.
    if (isStart(t, {th, td})) {
      clearToTableBodyContext();
      insertHtml("tr", tr);
      mode_ = Mode::InRow;
      return true;
    }
    if (isEnd(t, {tbody, tfoot, thead})) {
      if (!inScope(t.id, Scope::Table)) return false;
      clearToTableBodyContext();
      pop();
      mode_ = Mode::InTable;
      return false;
    }
    if (isStart(t, {caption, col, colgroup, tbody, tfoot, thead}) || isEnd(t, {table})) {
      // These tokens close the current row group and are handled again in InTable. Without an open
      // tbody, thead or tfoot in table scope, they are ignored.
      if (!inScopeAny({tbody, thead, tfoot}, Scope::Table)) return false;
      clearToTableBodyContext();
      pop();
      mode_ = Mode::InTable;
      return true;
    }
    if (isEnd(t, {body, caption, col, colgroup, html, td, th, tr})) return false;
    return inTable(t);
  }

  bool inRow(Tk& t) {
    using namespace tag;
    if (isStart(t, {th, td})) {
      clearToRowContext();
      insertHtml(t);
      mode_ = Mode::InCell;
      insertMarker();
      return false;
    }
    if (isEnd(t, {tr})) {
      if (!inScope(tr, Scope::Table)) return false;
      clearToRowContext();
      pop();
      mode_ = Mode::InTableBody;
      return false;
    }
    if (isStart(t, {caption, col, colgroup, tbody, tfoot, thead, tr}) || isEnd(t, {table})) {
      if (!inScope(tr, Scope::Table)) return false;
      clearToRowContext();
      pop();
      mode_ = Mode::InTableBody;
      return true;
    }
    if (isEnd(t, {tbody, tfoot, thead})) {
      if (!inScope(t.id, Scope::Table)) return false;
      // The end tag of a row group also closes the current row, but only when that group is in
      // table scope.
      if (!inScope(tr, Scope::Table)) return false;
      clearToRowContext();
      pop();
      mode_ = Mode::InTableBody;
      return true;
    }
    if (isEnd(t, {body, caption, col, colgroup, html, td, th})) return false;
    return inTable(t);
  }

  // Closes whichever of td and th is open, clears the cell's marker and returns to InRow. Callers
  // have already checked that a cell is in table scope.
  void closeCell() {
    generateImpliedEndTags();
    popUntilAny({tag::td, tag::th});
    clearListToMarker();
    mode_ = Mode::InRow;
  }

  bool inCell(Tk& t) {
    using namespace tag;
    if (isEnd(t, {td, th})) {
      if (!inScope(t.id, Scope::Table)) return false;
      generateImpliedEndTags();
      popUntil(t.id);
      clearListToMarker();
      mode_ = Mode::InRow;
      return false;
    }
    if (isStart(t, {caption, col, colgroup, tbody, td, tfoot, th, thead, tr})) {
      // Table tags inside a cell close the cell and are then handled again in InRow.
      if (!inScopeAny({td, th}, Scope::Table)) return false;
      closeCell();
      return true;
    }
    if (isEnd(t, {body, caption, col, colgroup, html})) return false;
    if (isEnd(t, {table, tbody, tfoot, thead, tr})) {
      if (!inScope(t.id, Scope::Table)) return false;
      closeCell();
      return true;
    }
    return inBody(t);
  }

  bool inSelect(Tk& t) {
    using namespace tag;
    switch (t.kind) {
      case TokenKind::Comment: insertComment(t.data); return false;
      case TokenKind::Doctype: return false;
      case TokenKind::StartTag:
        switch (t.id) {
          case html: return inBody(t);
          case option:
            if (currentIs(option)) pop();
            insertHtml(t);
            return false;
          case optgroup:
            if (currentIs(option)) pop();
            if (currentIs(optgroup)) pop();
            insertHtml(t);
            return false;
          case hr:
            if (currentIs(option)) pop();
            if (currentIs(optgroup)) pop();
            insertVoid(t);
            return false;
          case select:
            // A nested <select> acts as </select>; it closes the open select rather than nesting.
            if (!inScope(select, Scope::Select)) return false;
            popUntil(select);
            resetInsertionMode();
            return false;
          case input:
          case keygen:
          case textarea:
            // These elements cannot sit in a select, so they close it and are handled again in the
            // reset mode.
            if (!inScope(select, Scope::Select)) return false;
            popUntil(select);
            resetInsertionMode();
            return true;
          case script:
          case template_: return inHead(t);
          default: return false;
        }
      case TokenKind::EndTag:
        switch (t.id) {
          case optgroup:
            // </optgroup> also closes an option that sits directly in the optgroup.
            if (currentIs(option) && stack_.size() >= 2 && isHtml(stack_[stack_.size() - 2], optgroup)) pop();
            if (currentIs(optgroup)) pop();
            return false;
          case option:
            if (currentIs(option)) pop();
            return false;
          case select:
            if (!inScope(select, Scope::Select)) return false;
            popUntil(select);
            resetInsertionMode();
            return false;
          case template_: return inHead(t);
          default: return false;
        }
      case TokenKind::EndOfFile: return inBody(t);
      default: return false;
    }
  }

  bool inSelectInTable(Tk& t) {
    using namespace tag;
    // Table tags close the select even if it is not in select scope, and are then handled again in
    // the reset mode.
    if (isStart(t, {caption, table, tbody, tfoot, thead, tr, td, th})) {
      popUntil(select);
      resetInsertionMode();
      return true;
    }
    if (isEnd(t, {caption, table, tbody, tfoot, thead, tr, td, th})) {
      // A table end tag closes the select only if the matching element is in table scope.
      if (!inScope(t.id, Scope::Table)) return false;
      popUntil(select);
      resetInsertionMode();
      return true;
    }
    return inSelect(t);
  }

  // Replaces the template's current mode rather than stacking another, so nesting depth still
  // matches the open templates.
  void switchTemplateMode(Mode m) {
    if (!templateModes_.empty()) templateModes_.pop_back();
    templateModes_.push_back(m);
    mode_ = m;
  }

  bool inTemplate(Tk& t) {
    using namespace tag;
    switch (t.kind) {
      case TokenKind::Comment:
      case TokenKind::Doctype: return inBody(t);
      case TokenKind::StartTag:
        switch (t.id) {
          case base:
          case basefont:
          case bgsound:
          case link:
          case meta:
          case noframes:
          case script:
          case style:
          case template_:
          case title: return inHead(t);
          case caption:
          case colgroup:
          case tbody:
          case tfoot:
          // The first child decides the template's content mode; the token is then handled again
          // in that mode.
          case thead: switchTemplateMode(Mode::InTable); return true;
          case col: switchTemplateMode(Mode::InColumnGroup); return true;
          case tr: switchTemplateMode(Mode::InTableBody); return true;
          case td:
          case th: switchTemplateMode(Mode::InRow); return true;
          default: switchTemplateMode(Mode::InBody); return true;
        }
      case TokenKind::EndTag:
        if (t.id == template_) return inHead(t);
        return false;
      case TokenKind::EndOfFile:
        // End of file closes each open template in turn. Each round reprocesses the token, until
        // none is left and parsing stops.
        if (!templateOpen()) {
          stopped_ = true;
          return false;
        }
        popUntil(template_);
        clearListToMarker();
        if (!templateModes_.empty()) templateModes_.pop_back();
        resetInsertionMode();
        return true;
      default: return false;
    }
  }

  bool afterBody(Tk& t) {
    using namespace tag;
    switch (t.kind) {
      // A comment after </body> is appended to the html element, not to the body.
      case TokenKind::Comment: insertComment(t.data, stack_[0]); return false;
      case TokenKind::Doctype: return false;
      case TokenKind::StartTag:
        if (t.id == html) return inBody(t);
        break;
      case TokenKind::EndTag:
        if (t.id == html) {
          mode_ = Mode::AfterAfterBody;
          return false;
        }
        break;
      case TokenKind::EndOfFile: stopped_ = true; return false;
      default: break;
    }
    mode_ = Mode::InBody;
    return true;
  }

  bool inFrameset(Tk& t) {
    using namespace tag;
    switch (t.kind) {
      case TokenKind::Comment: insertComment(t.data); return false;
      case TokenKind::Doctype: return false;
      case TokenKind::StartTag:
        switch (t.id) {
          case html: return inBody(t);
          case frameset: insertHtml(t); return false;
          case frame: insertVoid(t); return false;
          case noframes: return inHead(t);
          default: return false;
        }
      case TokenKind::EndTag:
        if (t.id == frameset) {
          // A </frameset> at the root is ignored. Closing the last nested frameset moves on to
          // AfterFrameset.
          if (stack_.size() == 1) return false;
          pop();
          if (!currentIs(frameset)) mode_ = Mode::AfterFrameset;
        }
        return false;
      case TokenKind::EndOfFile: stopped_ = true; return false;
      default: return false;
    }
  }

  bool afterFrameset(Tk& t) {
    using namespace tag;
    switch (t.kind) {
      case TokenKind::Comment: insertComment(t.data); return false;
      case TokenKind::Doctype: return false;
      case TokenKind::StartTag:
        if (t.id == html) return inBody(t);
        if (t.id == noframes) return inHead(t);
        return false;
      case TokenKind::EndTag:
        if (t.id == html) mode_ = Mode::AfterAfterFrameset;
        return false;
      case TokenKind::EndOfFile: stopped_ = true; return false;
      default: return false;
    }
  }

  bool afterAfterBody(Tk& t) {
    switch (t.kind) {
      // Comments after </html> become children of the Document.
      case TokenKind::Comment: insertComment(t.data, doc_); return false;
      case TokenKind::Doctype: return inBody(t);
      case TokenKind::StartTag:
        if (t.id == tag::html) return inBody(t);
        break;
      case TokenKind::EndOfFile: stopped_ = true; return false;
      default: break;
    }
    mode_ = Mode::InBody;
    return true;
  }

  bool afterAfterFrameset(Tk& t) {
    switch (t.kind) {
      case TokenKind::Comment: insertComment(t.data, doc_); return false;
      case TokenKind::Doctype: return inBody(t);
      case TokenKind::StartTag:
        if (t.id == tag::html) return inBody(t);
        if (t.id == tag::noframes) return inHead(t);
        return false;
      case TokenKind::EndOfFile: stopped_ = true; return false;
      default: return false;
    }
  }

  // ---- foreign content

  static bool breaksOut(const Tk& t) {
    using namespace tag;
    // <font> breaks out of foreign content only with a color, face or size attribute.
    if (t.id == font) {
      for (const Attribute& a : t.attrs)
        if (a.name == "color" || a.name == "face" || a.name == "size") return true;
      return false;
    }
    return inList(t.id, {b,  big,  blockquote, body,    br,   center, code, dd,     div,   dl,   dt,  em,
                         embed, h1, h2,         h3,      h4,   h5,     h6,   head,   hr,    i,    img, li,
                         listing, menu, meta,  nobr,    ol,   p,      pre,  ruby,   s,     small, span,
                         strong, strike, sub,  sup,     table, tt,    u,    ul,     var});
  }

  // Pops foreign elements until the current node is HTML or an integration point; the html element
  // at index 0 is never popped.
  void popToHtmlOrIntegration() {
    while (stack_.size() > 1) {
      const Node* n = current();
      if (n->ns() == Namespace::HTML || isMathTextIntegration(n) || isHtmlIntegration(n)) return;
      pop();
    }
  }

  bool foreign(Tk& t) {
    switch (t.kind) {
      case TokenKind::Comment: insertComment(t.data); return false;
      case TokenKind::Doctype: return false;
      case TokenKind::StartTag:
        // The token is handled again after the pops. useHtmlRules then usually sends it to the
        // insertion mode.
        if (breaksOut(t)) {
          popToHtmlOrIntegration();
          return true;
        }
        // A foreign start tag takes the namespace of the current node, so SVG stays SVG and MathML
        // stays MathML.
        insertForeign(t, current()->ns());
        return false;
      case TokenKind::EndTag: {
        // </p> and </br> leave foreign content and are then handled by the HTML rules, which may
        // insert an empty p or a br.
        if (t.id == tag::p || t.id == tag::br) {
          popToHtmlOrIntegration();
          return stepHtml(t);
        }
        // The topmost element with the token's (lower-case) name, if no HTML element is above it;
        // otherwise the insertion mode's rules.
        const int32_t at = topAny_[t.id];
        // The match is by lower-case id, so </foreignObject> closes an SVG foreignObject. An HTML
        // match sits at or below the nearest HTML element and so falls to the insertion mode. For
        // example, with [html, body, svg, g, rect], </g> compares 3 > 1 and pops g and rect.
        if (at > topBelow(kHtmlNs)) {
          popTo(size_t(at));
          return false;
        }
        return stepHtml(t);
      }
      default: return false;
    }
  }

  // Processes the token by the current insertion mode's rules, then reprocesses it normally if asked.
  bool stepHtml(Tk& t) { return step(t); }

  Tree& tree_;
  // The Document node, which receives the doctype, the html root and the comments before and after
  // the root.
  Node* doc_;
  // Its token views are valid only during one iteration of run, so no Tk field is read after
  // process returns.
  Tokenizer tok_;
  bool scripting_;

  Mode mode_ = Mode::Initial;
  // The mode to restore when a Text or InTableText section ends.
  Mode originalMode_ = Mode::InBody;
  // One entry per open template, in nesting order. The top entry is the mode used when
  // resetInsertionMode reaches a template.
  std::vector<Mode> templateModes_;
  std::vector<Node*> stack_;
  std::vector<uint32_t> countHtml_;  // open HTML elements by name id
  std::vector<Slot> slots_;          // parallel to stack_
  std::vector<int32_t> top_;         // by name id: index of the topmost open HTML element, or -1
  std::vector<int32_t> topAny_;      // the same for elements of any namespace
  // The list of active formatting elements; null nodes are markers, and the counts below track its
  // non-marker entries.
  std::vector<Entry> list_;
  // Attribute names of the elements that repeated <html>/<body> tags merged into (see addMissingAttributes).
  std::unordered_map<Node*, std::unordered_set<std::string>> mergedNames_;
  std::vector<uint32_t> listCount_;  // list entries by name id
  // Non-marker entries by signature across the whole list. A signature is erased at zero, so
  // pushFormatting's lookup fails for signatures no longer present.
  std::unordered_map<uint64_t, uint32_t> sigCount_;
  // Name ids given out by idOf for tag names that have no fixed id.
  std::unordered_map<std::string, uint32_t> extraTags_;
  std::vector<InternedName*> htmlNames_;  // by name id: HTML and MathML element names
  std::vector<InternedName*> svgNames_;   // by name id: SVG element names
  // Set once a head is made and never cleared; used by afterHead and resetInsertionMode.
  Node* head_ = nullptr;
  // The form element pointer; it is only set outside templates and is cleared by </form>.
  Node* form_ = nullptr;
  // Non-NUL characters buffered in InTableText until a non-character token flushes them.
  std::string pendingText_;
  // The number of clones reconstructFormatting may still make.
  size_t cloneBudget_ = 0;
  // Cleared by content that rules out a frameset; a <frameset> start tag replaces the body only
  // while it holds.
  bool framesetOk_ = true;
  // Set when there is no doctype or the doctype asks for quirks; here it only stops <table> from
  // closing an open p.
  bool quirks_ = false;
  // Turned on only around the in-body calls made for tables, so appropriatePlace moves content out
  // of table parts.
  bool fosterParenting_ = false;
  // Set after pre, listing and textarea start tags; run clears it after the next token.
  bool skipNewline_ = false;
  // Set on end of file by the modes that end parsing; process, processChars and run all stop on
  // it.
  bool stopped_ = false;
};

// Clears the bookkeeping fields so that they do not leak into users' view of the tree.
void clearParseState(Tree& tree) {
  // Walks every node reachable from the root and clears every parse flag bit (open, in the list,
  // HTML integration).
  for (Node* n = tree.root(); n; n = nextInSubtree(n, nullptr)) n->clearParseFlags(uint8_t(~0u));
}

}  // namespace

Tree parseDocument(std::string_view bytes, const ParseOptions& options) {
  Tree tree;
  {
    // The builder lives only in this block, so its stacks and lists are gone before the flags are
    // cleared and the tree is returned.
    TreeBuilder builder(tree, bytes, options);
    builder.run();
  }
  clearParseState(tree);
  return tree;
}

}  // namespace html
