/*
 * Compiles CSS selector text into a tree of lists, complex selectors and compounds, then matches
 * that tree against html:: elements. Parser reads the text once with a single cursor. It counts
 * compounds and :not()/:has() nesting against the header's limits and notes any :has(). Matcher
 * answers every question by dynamic programming: G says whether compounds[0..i] chain to an
 * element, chainMax extends that over ancestors or earlier siblings, and H extends it over
 * descendants. All of these share one memo keyed by selector part, node and table. One Matcher
 * lives for one matchAll or matches call, so its caches serve every element tested in that call.
 */
#include "dataapi/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "dataapi/scanner.hpp"
#include "util/text.hpp"

namespace dataapi::engine {

namespace {

using html::Node;

// NotEqual (!=) is satisfied by a missing attribute as well as a differing value; Exists is a bare
// [name].
enum class AttrOp { Exists, Equals, Includes, DashMatch, Prefix, Suffix, Substring, NotEqual };
enum class PseudoKind {
  Not, Has, NthChild, NthLastChild, NthOfType, NthLastOfType,
  FirstChild, LastChild, FirstOfType, LastOfType, OnlyChild, OnlyOfType, Root
};
// The combinator that joins a compound to the one before it: whitespace, >, + and ~.
enum class Comb { Descendant, Child, Adjacent, Sibling };

// An an+b formula; matches(i) says whether the 1-based position i equals a*n+b for some n >= 0,
// and with a = 0 only i == b passes. Example 2n+1 at i = 5: d = 4, 4 % 2 == 0 and 4 / 2 = 2 >= 0,
// so it matches; -n+3 matches i = 1, 2, 3, since at i = 4 d / a = -1.
struct Nth {
  int64_t a = 0;
  int64_t b = 0;
  bool matches(int64_t i) const {
    if (a == 0) return i == b;
    int64_t d = i - b;
    return d % a == 0 && d / a >= 0;
  }
};

struct AttrSel {
  std::string name;       // as written (escapes decoded), for foreign elements
  std::string lowerName;  // for HTML elements
  AttrOp op = AttrOp::Exists;
  std::string value;
  // Set by the i flag: both the attribute value and the wanted value are ASCII-lowered before
  // comparing.
  bool ci = false;
};

struct Pseudo {
  PseudoKind kind;
  Nth nth;
  // Only set for :not() and :has(); nth is used only by the four nth kinds.
  std::unique_ptr<SelectorList> arg;
};

// Every part must hold for the same element; hasTag stays false for * or an omitted type, and then
// any element name passes.
struct Compound {
  bool hasTag = false;
  std::string tag, lowerTag;
  std::vector<std::string> ids, classes;
  std::vector<AttrSel> attrs;
  std::vector<Pseudo> pseudos;
  bool expensive = false;  // holds :not() or :has(): its result is remembered per element
};

struct Complex {
  std::vector<Compound> compounds;
  std::vector<Comb> combs;  // combs[i] joins compounds[i] and compounds[i + 1]
};

}  // namespace

// Comma-separated alternatives: an element matches when any item does. Only the outermost list's
// usesHas is set, by parse(), and only that flag is read.
struct SelectorList {
  std::vector<Complex> items;
  bool usesHas = false;  // some :has() at any depth: matching then needs element depths
};

namespace {

// The whitespace set used both while parsing and when splitting class and ~= word lists.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Whether the parsed text holds a :has() anywhere.
  bool usesHas() const { return usesHas_; }

  // A list stops at the first character it cannot continue with, so trailing text fails here, e.g.
  // "a)" gives unexpected ")".
  util::Result<std::unique_ptr<SelectorList>> parseAll() {
    auto list = parseList(false);
    if (!list) return list;
    skipSpace();
    if (pos_ < s_.size()) return fail(fmt::format("unexpected {}", charAt(pos_)));
    return list;
  }

 private:
  // Every parse error names the cursor's offset at the moment of failure, so the cursor must sit
  // on the offending character when this is called.
  util::Unexpected fail(const std::string& what) const {
    return util::fail(fmt::format("{} at offset {}", what, pos_), util::ErrorKind::Invalid);
  }
  std::string charAt(size_t i) const {
    if (i >= s_.size()) return "end of selector";
    return util::quote(std::string(1, s_[i]));
  }
  // Returns whether any whitespace was skipped; parseComplex relies on this to detect a descendant
  // combinator.
  bool skipSpace() {
    size_t start = pos_;
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
    return pos_ > start;
  }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  // Accepts digits, '-', '_', a backslash, ASCII letters and any byte from 0x80 up; decides
  // whether a type name or an attribute flag follows.
  bool identStartsHere() const {
    if (pos_ >= s_.size()) return false;
    auto c = static_cast<unsigned char>(s_[pos_]);
    return c == '\\' || c == '-' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c >= 0x80;
  }
  // Reads one identifier with readIdent and decodes its escapes with unescapeIdent; on an empty
  // read the cursor stays put, so the error points at the unexpected character.
  util::Result<std::string> ident(const char* what) {
    size_t end = readIdent(s_, pos_, s_.size());
    if (end == pos_) return fail(fmt::format("expected {}, found {}", what, charAt(pos_)));
    std::string out = unescapeIdent(s_.substr(pos_, end - pos_));
    pos_ = end;
    return out;
  }

  // relative is true only inside :has(). The loop ends at the first character after a complex
  // selector that is not a comma, leaving ')' or trailing text to the caller.
  util::Result<std::unique_ptr<SelectorList>> parseList(bool relative) {
    auto list = std::make_unique<SelectorList>();
    for (;;) {
      skipSpace();
      auto cx = parseComplex(relative);
      if (!cx) return util::fail(cx.error());
      list->items.push_back(std::move(*cx));
      skipSpace();
      if (peek() != ',') break;
      ++pos_;
    }
    return list;
  }

  util::Result<Complex> parseComplex(bool relative) {
    Complex cx;
    // A :has() argument is read as descendants of the subject, so a leading >, + or ~ is refused.
    if (relative && (peek() == '>' || peek() == '+' || peek() == '~'))
      return fail(":has() with a leading combinator is not supported");
    auto first = parseCompound();
    if (!first) return util::fail(first.error());
    cx.compounds.push_back(std::move(*first));
    for (;;) {
      // Whitespace is a descendant combinator only when something other than the end, ',' or ')'
      // follows, so "a b " and ":not(a )" end cleanly.
      bool ws = skipSpace();
      char c = peek();
      Comb comb;
      if (c == '>' || c == '+' || c == '~') {
        comb = c == '>' ? Comb::Child : c == '+' ? Comb::Adjacent : Comb::Sibling;
        ++pos_;
        skipSpace();
      } else if (ws && c != '\0' && c != ',' && c != ')') {
        comb = Comb::Descendant;
      } else {
        break;
      }
      auto next = parseCompound();
      if (!next) return util::fail(next.error());
      cx.combs.push_back(comb);
      cx.compounds.push_back(std::move(*next));
    }
    return cx;
  }

  util::Result<Compound> parseCompound() {
    Compound c;
    size_t start = pos_;
    // compounds_ counts across the whole parse, nested lists included, so the limit caps the total
    // size of the selector.
    if (++compounds_ > kMaxCompounds) return fail(fmt::format("more than {} compound selectors", kMaxCompounds));
    if (peek() == '*') {
      ++pos_;
    } else if (identStartsHere()) {
      auto name = ident("element name");
      if (!name) return util::fail(name.error());
      c.hasTag = true;
      c.tag = *name;
      c.lowerTag = util::asciiLower(*name);
    }
    // Checked after the type, so "svg|a" and "*|a" fail with a clear message.
    if (peek() == '|') return fail("namespace prefixes are not supported");
    for (;;) {
      char ch = peek();
      if (ch == '#' || ch == '.') {
        ++pos_;
        auto name = ident(ch == '#' ? "id" : "class name");
        if (!name) return util::fail(name.error());
        (ch == '#' ? c.ids : c.classes).push_back(std::move(*name));
      } else if (ch == '[') {
        auto st = parseAttr(c);
        if (!st) return util::fail(st.error());
      } else if (ch == ':') {
        auto st = parsePseudo(c);
        if (!st) return util::fail(st.error());
      } else {
        break;
      }
    }
    // Nothing consumed means there is no compound at all, e.g. "a >" at the end or a list starting
    // with ",".
    if (pos_ == start) return fail(fmt::format("expected a selector, found {}", charAt(pos_)));
    return c;
  }

  util::Status parseAttr(Compound& c) {
    ++pos_;  // '['
    skipSpace();
    auto name = ident("attribute name");
    if (!name) return util::fail(name.error());
    // A '|' directly followed by '=' is the |= operator; any other '|' after the name is a
    // namespace prefix.
    if (peek() == '|' && !(pos_ + 1 < s_.size() && s_[pos_ + 1] == '=')) return fail("namespace prefixes are not supported");
    AttrSel a;
    a.name = *name;
    a.lowerName = util::asciiLower(*name);
    skipSpace();
    if (peek() == ']') {
      ++pos_;
      c.attrs.push_back(std::move(a));
      return {};
    }
    char op = peek();
    if (op == '=') {
      a.op = AttrOp::Equals;
      ++pos_;
    } else if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '=' && std::string_view("~|^$*!").find(op) != std::string_view::npos) {
      a.op = op == '~' ? AttrOp::Includes : op == '|' ? AttrOp::DashMatch : op == '^' ? AttrOp::Prefix
           : op == '$' ? AttrOp::Suffix : op == '*' ? AttrOp::Substring : AttrOp::NotEqual;
      pos_ += 2;
    } else {
      return fail(fmt::format("expected an attribute operator or ']', found {}", charAt(pos_)));
    }
    skipSpace();
    char q = peek();
    if (q == '"' || q == '\'') {
      size_t i = pos_ + 1;
      std::string raw;
      // Escapes are copied raw while scanning, so an escaped quote does not end the string; the
      // whole value is decoded once by unescapeIdent after the closing quote.
      while (i < s_.size() && s_[i] != q) {
        if (s_[i] == '\\') {
          size_t n = escapeLen(s_, i, s_.size());
          // An escaped line break continues the string.
          if (!(n == 2 && (s_[i + 1] == '\n' || s_[i + 1] == '\f'))) raw.append(s_.substr(i, n));
          i += n;
          continue;
        }
        if (s_[i] == '\n') return fail("line break in a string");
        raw += s_[i++];
      }
      if (i >= s_.size()) return fail("unterminated string");
      a.value = unescapeIdent(raw);
      pos_ = i + 1;
    } else {
      // An unquoted value must be a single identifier.
      auto v = ident("attribute value");
      if (!v) return util::fail(v.error());
      a.value = std::move(*v);
    }
    skipSpace();
    // Flags compare without case; s is accepted and keeps the default exact comparison.
    if (identStartsHere()) {
      size_t at = pos_;
      auto flag = ident("flag");
      if (!flag) return util::fail(flag.error());
      std::string f = util::asciiLower(*flag);
      if (f == "i") {
        a.ci = true;
      } else if (f != "s") {
        // Rewinds so the error offset points at the flag rather than past it.
        pos_ = at;
        return fail("unknown attribute flag " + util::quote(*flag));
      }
      skipSpace();
    }
    if (peek() != ']') return fail(fmt::format("expected ']', found {}", charAt(pos_)));
    ++pos_;
    c.attrs.push_back(std::move(a));
    return {};
  }

  util::Status parsePseudo(Compound& c) {
    ++pos_;  // ':'
    if (peek() == ':') return fail("pseudo-elements are not supported");
    auto rawName = ident("pseudo-class name");
    if (!rawName) return util::fail(rawName.error());
    std::string name = util::asciiLower(*rawName);
    // The '(' must touch the name, so ":nth-child (2)" is reported as needing an argument.
    bool fn = peek() == '(';
    static const std::pair<std::string_view, PseudoKind> simple[] = {
        {"first-child", PseudoKind::FirstChild},   {"last-child", PseudoKind::LastChild},
        {"first-of-type", PseudoKind::FirstOfType}, {"last-of-type", PseudoKind::LastOfType},
        {"only-child", PseudoKind::OnlyChild},     {"only-of-type", PseudoKind::OnlyOfType},
        {"root", PseudoKind::Root}};
    static const std::pair<std::string_view, PseudoKind> nth[] = {
        {"nth-child", PseudoKind::NthChild}, {"nth-last-child", PseudoKind::NthLastChild},
        {"nth-of-type", PseudoKind::NthOfType}, {"nth-last-of-type", PseudoKind::NthLastOfType}};
    for (auto& [n, kind] : simple) {
      if (name != n) continue;
      if (fn) return fail(":" + name + " takes no argument");
      c.pseudos.push_back(Pseudo{kind, {}, nullptr});
      return {};
    }
    if (!fn) {
      if (name == "not" || name == "has" || name.starts_with("nth-")) return fail(":" + name + " needs an argument");
      return fail("unknown pseudo-class :" + name);
    }
    ++pos_;  // '('
    for (auto& [n, kind] : nth) {
      if (name != n) continue;
      // The nth argument runs to the first ')' after '(' and is parsed on its own by parseNth.
      size_t close = s_.find(')', pos_);
      if (close == std::string_view::npos) return fail("unterminated :" + name + "()");
      auto parsed = parseNth(s_.substr(pos_, close - pos_));
      if (!parsed) return fail("invalid :" + name + "() argument");
      pos_ = close + 1;
      c.pseudos.push_back(Pseudo{kind, *parsed, nullptr});
      return {};
    }
    if (name != "not" && name != "has") return fail("unknown pseudo-class :" + name + "()");
    // depth_ counts open :not()/:has() levels. Each level recurses through parseList, so this
    // bound limits the parser's recursion.
    if (++depth_ > kMaxNesting) return fail(fmt::format("selectors nested deeper than {} levels", kMaxNesting));
    auto list = parseList(name == "has");
    --depth_;
    if (!list) return util::fail(list.error());
    skipSpace();
    if (peek() != ')') return fail(fmt::format("expected ')', found {}", charAt(pos_)));
    ++pos_;
    // Set only after the nested list parsed; parse() copies it onto the top list so the Matcher
    // computes depths.
    usesHas_ = usesHas_ || name == "has";
    c.pseudos.push_back(Pseudo{name == "not" ? PseudoKind::Not : PseudoKind::Has, {}, std::move(*list)});
    // Makes G memoize even a first compound, because these pseudo-classes may walk whole subtrees.
    c.expensive = true;
    return {};
  }

  // Accepts odd, even, a signed integer, or [sign][digits]n optionally followed by a signed b,
  // with spaces allowed around b's sign. Anything else yields nullopt. Example " -n + 3 ": sign -1
  // and no digits give a = -1, then '+' and 3 give b = 3.
  static std::optional<Nth> parseNth(std::string_view arg) {
    std::string s = util::asciiLower(util::trimChars(arg, " \t\n\r\f"));
    if (s == "odd") return Nth{2, 1};
    if (s == "even") return Nth{2, 0};
    size_t i = 0;
    auto digits = [&](int64_t& out) {
      size_t start = i;
      out = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Once the value reaches 10^12, further digits are consumed but not added, so long inputs
        // cannot overflow int64.
        if (out < 1000000000000LL) out = out * 10 + (s[i] - '0');
        ++i;
      }
      return i > start;
    };
    int64_t sign = 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++] == '-' ? -1 : 1;
    int64_t n = 0;
    bool hasDigits = digits(n);
    if (i < s.size() && s[i] == 'n') {
      ++i;
      Nth r{sign * (hasDigits ? n : 1), 0};
      while (i < s.size() && isSpace(s[i])) ++i;
      if (i == s.size()) return r;
      if (s[i] != '+' && s[i] != '-') return std::nullopt;
      int64_t bsign = s[i++] == '-' ? -1 : 1;
      while (i < s.size() && isSpace(s[i])) ++i;
      int64_t b = 0;
      if (!digits(b) || i != s.size()) return std::nullopt;
      r.b = bsign * b;
      return r;
    }
    // Without an n the argument must be a bare signed integer, which gives a = 0.
    if (!hasDigits || i != s.size()) return std::nullopt;
    return Nth{0, sign * n};
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  int compounds_ = 0;
  bool usesHas_ = false;
};

// --- Matching -------------------------------------------------------------------------------------

const Node* parentEl(const Node* x) { return x->parent() && x->parent()->isElement() ? x->parent() : nullptr; }
// The nearest earlier sibling that is an element, skipping text and other node types.
const Node* prevEl(const Node* x) {
  for (const Node* p = x->prev(); p; p = p->prev()) {
    if (p->isElement()) return p;
  }
  return nullptr;
}

// True when word is one of list's whitespace-separated tokens; an empty word never matches because
// empty tokens are skipped.
bool hasWord(std::string_view list, std::string_view word) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && isSpace(list[i])) ++i;
    size_t start = i;
    while (i < list.size() && !isSpace(list[i])) ++i;
    if (i > start && list.substr(start, i - start) == word) return true;
  }
  return false;
}

// Takes the first attribute with no namespace whose name matches, using the lowered name on HTML
// elements and the written one elsewhere, then applies the operator to its value.
bool attrMatches(const AttrSel& a, const Node* x) {
  bool html = x->ns() == html::Namespace::HTML;
  std::optional<std::string_view> val;
  for (const html::Attr& at : x->attrs()) {
    if (at.nsId() == html::AttrNs::None && at.name() == (html ? a.lowerName : a.name)) {
      val = at.value();
      break;
    }
  }
  // != is the only operator that a missing attribute satisfies.
  if (a.op == AttrOp::NotEqual) {
    if (!val) return true;
  } else if (!val) {
    return false;
  }
  if (a.op == AttrOp::Exists) return true;
  std::string lowered, want;
  std::string_view v = *val, w = a.value;
  if (a.ci) {
    lowered = util::asciiLower(v);
    want = util::asciiLower(w);
    v = lowered;
    w = want;
  }
  switch (a.op) {
    case AttrOp::Exists: return true;
    case AttrOp::Equals: return v == w;
    case AttrOp::NotEqual: return v != w;
    case AttrOp::Includes:
      // A ~= value that is empty or contains whitespace can never equal a single word, so it fails
      // outright.
      if (w.empty() || w.find_first_of(" \t\n\r\f") != std::string_view::npos) return false;
      return hasWord(v, w);
    // |= matches the value itself or the value followed by '-': en matches "en" and "en-US" but
    // not "english".
    case AttrOp::DashMatch: return v == w || (v.size() > w.size() && v.starts_with(w) && v[w.size()] == '-');
    // Empty ^=, $= and *= values match nothing.
    case AttrOp::Prefix: return !w.empty() && v.starts_with(w);
    case AttrOp::Suffix: return !w.empty() && v.ends_with(w);
    case AttrOp::Substring: return !w.empty() && v.find(w) != std::string_view::npos;
  }
  return false;
}

// part points at a Compound for tables 0 to 2 and at a Complex for table 3, so one node can hold
// several remembered results.
struct MemoKey {
  const void* part;
  const Node* node;
  int table;
  bool operator==(const MemoKey&) const = default;
};
// Mixes the two pointer hashes with the usual hash-combine step, then folds in the table number.
struct MemoHash {
  size_t operator()(const MemoKey& k) const {
    size_t h = std::hash<const void*>()(k.part);
    h ^= std::hash<const void*>()(k.node) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ static_cast<size_t>(k.table);
  }
};

// 1-based positions among element siblings: idx of count, and typeIdx of typeCount among siblings
// with the same name and namespace. The defaults make a parentless element first, last and only.
struct SibInfo {
  int64_t idx = 1, count = 1, typeIdx = 1, typeCount = 1;
};

// Remembered results of one matching run. Tables: 0 = G (a chain for compounds[0..i] ending at the
// element: the depth of its topmost element, -1 for none), 1 = D (G's maximum over the element and
// its ancestors), 2 = S (over the element and its earlier siblings), 3 = H (over the element's
// descendants, for :has()).
class Matcher {
 public:
  // Without :has(), chains only need to exist; their depths are never compared.
  explicit Matcher(bool needDepth) : needDepth_(needDepth) {}

  // x matches a complex selector when a chain for all its compounds ends at x, that is, when G on
  // the last compound is not -1.
  bool anyMatch(const SelectorList& l, const Node* x) {
    for (const Complex& cx : l.items) {
      if (G(cx, cx.compounds.size() - 1, x) >= 0) return true;
    }
    return false;
  }

 private:
  // Depth from the top of the tree, the top node being 1. It climbs to the nearest cached
  // ancestor, then numbers the uncached path downward, so each node is climbed once per run.
  // Example: with the top cached at 1, its child gets 2 and a grandchild 3.
  int depth(const Node* x) {
    if (!needDepth_) return 0;
    std::vector<const Node*> path;
    int base = 0;
    for (const Node* a = x; a; a = a->parent()) {
      auto it = depth_.find(a);
      if (it != depth_.end()) {
        base = it->second;
        break;
      }
      path.push_back(a);
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) depth_[*it] = ++base;
    return depth_[x];
  }

  // On the first request for any member, fills the whole sibling group in two passes: one numbers
  // the elements and counts each type, the other stores the totals.
  const SibInfo& sib(const Node* x) {
    auto it = sib_.find(x);
    if (it != sib_.end()) return it->second;
    const Node* p = x->parent();
    if (!p) return sib_[x];
    std::unordered_map<std::string, int64_t> types;
    int64_t n = 0;
    // Name plus one character derived from the namespace value, so an HTML and an SVG element of
    // the same name are different types.
    auto typeKey = [](const Node* e) { return std::string(e->name()) + static_cast<char>('0' + static_cast<int>(e->ns())); };
    for (const Node* c = p->firstChild(); c; c = c->next()) {
      if (!c->isElement()) continue;
      SibInfo& si = sib_[c];
      si.idx = ++n;
      si.typeIdx = ++types[typeKey(c)];
    }
    for (const Node* c = p->firstChild(); c; c = c->next()) {
      if (!c->isElement()) continue;
      SibInfo& si = sib_[c];
      si.count = n;
      si.typeCount = types[typeKey(c)];
    }
    return sib_[x];
  }

  bool pseudoMatches(const Pseudo& p, const Node* x) {
    switch (p.kind) {
      // :not() reuses this Matcher, so its inner results stay memoized across elements.
      case PseudoKind::Not: return !anyMatch(*p.arg, x);
      // H gives the depth of the topmost element of the best chain below x. A chain counts only
      // when that element is deeper than x, which keeps the whole chain inside x's subtree.
      case PseudoKind::Has: {
        int d = depth(x);
        for (const Complex& cx : p.arg->items) {
          if (H(cx, x) > d) return true;
        }
        return false;
      }
      // Only an element whose parent is the Document node is :root, so a detached subtree has
      // none.
      case PseudoKind::Root: return x->parent() && x->parent()->type() == html::NodeType::Document;
      default: break;
    }
    const SibInfo& s = sib(x);
    switch (p.kind) {
      case PseudoKind::NthChild: return p.nth.matches(s.idx);
      case PseudoKind::NthLastChild: return p.nth.matches(s.count - s.idx + 1);
      case PseudoKind::NthOfType: return p.nth.matches(s.typeIdx);
      case PseudoKind::NthLastOfType: return p.nth.matches(s.typeCount - s.typeIdx + 1);
      case PseudoKind::FirstChild: return s.idx == 1;
      case PseudoKind::LastChild: return s.idx == s.count;
      case PseudoKind::FirstOfType: return s.typeIdx == 1;
      case PseudoKind::LastOfType: return s.typeIdx == s.typeCount;
      case PseudoKind::OnlyChild: return s.count == 1;
      case PseudoKind::OnlyOfType: return s.typeCount == 1;
      default: return false;
    }
  }

  // Cheap checks run first and pseudo-classes last, so :not() and :has() run only for elements
  // that pass the rest. Each #id must equal the id attribute, so #a#b never matches.
  bool compoundMatches(const Compound& c, const Node* x) {
    if (!x->isElement()) return false;
    if (c.hasTag && x->name() != (x->ns() == html::Namespace::HTML ? c.lowerTag : c.tag)) return false;
    for (const auto& id : c.ids) {
      const std::optional<std::string_view> v = x->attr("id");
      if (!v || *v != id) return false;
    }
    if (!c.classes.empty()) {
      const std::optional<std::string_view> v = x->attr("class");
      if (!v) return false;
      for (const auto& cl : c.classes) {
        if (!hasWord(*v, cl)) return false;
      }
    }
    for (const auto& a : c.attrs) {
      if (!attrMatches(a, x)) return false;
    }
    for (const auto& p : c.pseudos) {
      if (!pseudoMatches(p, x)) return false;
    }
    return true;
  }

  // Returns -1 when no chain for compounds[0..i] ends at x; otherwise it returns the depth of the
  // chain's topmost element, taking the deepest over all candidate chains. Example "a b": an <a>
  // at depth 2 gives G(0) = 2; a <b> at depth 4 below it gets 2 from chainMax over its ancestors,
  // and min(4, 2) = 2.
  int G(const Complex& cx, size_t i, const Node* x) {
    const Compound& c = cx.compounds[i];
    bool remember = i > 0 || c.expensive;
    MemoKey key{&c, x, 0};
    if (remember) {
      auto it = memo_.find(key);
      if (it != memo_.end()) return it->second;
    }
    int r = -1;
    if (compoundMatches(c, x)) {
      if (i == 0) {
        r = depth(x);
      } else {
        int v = -1;
        switch (cx.combs[i - 1]) {
          // Descendant and ~ consider every candidate at once through chainMax; > and + have
          // exactly one candidate.
          case Comb::Descendant: v = chainMax(cx, i - 1, parentEl(x), 1); break;
          case Comb::Child: v = parentEl(x) ? G(cx, i - 1, parentEl(x)) : -1; break;
          case Comb::Adjacent: v = prevEl(x) ? G(cx, i - 1, prevEl(x)) : -1; break;
          case Comb::Sibling: v = chainMax(cx, i - 1, prevEl(x), 2); break;
        }
        r = v < 0 ? -1 : std::min(depth(x), v);
      }
    }
    if (remember) memo_[key] = r;
    return r;
  }

  // The maximum of G(j, .) over `y` and its ancestors (table 1) or its earlier siblings (table 2).
  int chainMax(const Complex& cx, size_t j, const Node* y, int table) {
    // Walks outward from y until this table already has an entry, then fills the walked nodes back
    // from the farthest, each holding the running maximum of itself and everything beyond it. A
    // null y gives -1.
    const void* part = &cx.compounds[j];
    std::vector<const Node*> path;
    int base = -1;
    for (const Node* a = y; a; a = table == 1 ? parentEl(a) : prevEl(a)) {
      auto it = memo_.find(MemoKey{part, a, table});
      if (it != memo_.end()) {
        base = it->second;
        break;
      }
      path.push_back(a);
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      base = std::max(base, G(cx, j, *it));
      memo_[MemoKey{part, *it, table}] = base;
    }
    return base;
  }

  // The maximum of G(last, .) over the element descendants of `x` (table 3).
  int H(const Complex& cx, const Node* x) {
    // A post-order walk with an explicit stack, so deep trees do not recurse. Children that
    // already have a table-3 entry, and childless ones, are not entered. When a frame's children
    // are done, its entry is the best of each element child's G and that child's own table-3
    // entry.
    const void* part = &cx;
    size_t last = cx.compounds.size() - 1;
    if (auto it = memo_.find(MemoKey{part, x, 3}); it != memo_.end()) return it->second;
    struct Frame {
      const Node* node;
      const Node* next;
    };
    std::vector<Frame> stack{{x, x->firstChild()}};
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next) {
        const Node* c = f.next;
        f.next = c->next();
        if (c->isElement() && c->firstChild() && !memo_.contains(MemoKey{part, c, 3})) stack.push_back({c, c->firstChild()});
        continue;
      }
      int best = -1;
      for (const Node* c = f.node->firstChild(); c; c = c->next()) {
        if (!c->isElement()) continue;
        best = std::max(best, G(cx, last, c));
        // Every element child with children was either pushed earlier or already memoized, so its
        // entry exists by now.
        if (c->firstChild()) best = std::max(best, memo_[MemoKey{part, c, 3}]);
      }
      memo_[MemoKey{part, f.node, 3}] = best;
      stack.pop_back();
    }
    return memo_[MemoKey{part, x, 3}];
  }

  // When false, depth() returns 0, so G gives 0 for any existing chain, which is enough without
  // :has().
  bool needDepth_;
  std::unordered_map<MemoKey, int, MemoHash> memo_;
  std::unordered_map<const Node*, int> depth_;
  std::unordered_map<const Node*, SibInfo> sib_;
};

}  // namespace

// Defined here, where SelectorList is complete, because the unique_ptr member needs the full type
// to be destroyed.
Selector::Selector() = default;
Selector::~Selector() = default;
Selector::Selector(Selector&&) noexcept = default;
Selector& Selector::operator=(Selector&&) noexcept = default;

// One Matcher serves the whole walk, so each element reuses results computed for earlier ones;
// nextInSubtree bounded by scope keeps the walk below scope.
std::vector<const Node*> Selector::matchAll(const Node* scope) const {
  std::vector<const Node*> out;
  if (!scope || !list) return out;
  Matcher m(list->usesHas);
  for (const Node* n = scope->firstChild(); n; n = html::nextInSubtree(n, scope))
    if (n->isElement() && m.anyMatch(*list, n)) out.push_back(n);
  return out;
}

// A fresh Matcher per call, so nothing is cached between calls.
bool Selector::matches(const Node* element) const {
  if (!element || !list) return false;
  Matcher m(list->usesHas);
  return m.anyMatch(*list, element);
}

// Copies the parser's :has() flag onto the top list, the only list the Matcher reads it from.
util::Result<Selector> parse(std::string_view text) {
  Parser p(text);
  auto list = p.parseAll();
  if (!list) return util::fail(list.error());
  (*list)->usesHas = p.usesHas();
  Selector s;
  s.list = std::move(*list);
  return s;
}

}  // namespace dataapi::engine
