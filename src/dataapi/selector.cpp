/*
 * Turns a selector into groups that the server's selector engine can run, and refuses every
 * construct on which that engine and cheerio would read or match differently. compileSelector
 * rejects comments, scans the selector, refuses any byte outside tokens that is not plain syntax,
 * and validates each group's pseudo-classes and attribute clauses. peelGroup then moves the
 * trailing post-filter pseudo-classes into NodeFilter callbacks and adds " i" to attribute clauses
 * that compare without case, before engine::parse. When matching, each group's engine result
 * passes through its filters in written order and is checked for non-ASCII values of case-folded
 * attributes. With several groups, the results are merged in walk order.
 */
#include "dataapi/selector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "dataapi/scanner.hpp"
#include "util/text.hpp"

namespace dataapi {

namespace {

constexpr std::string_view kEngine = "the server's selector engine";

bool isSelSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSelSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Why a pseudo-class is refused, or "" when it is not in the refused table.
std::string refusedReason(std::string_view name) {
  // The table is built once, on the first call. Its keys are lowered names, as PseudoToken::name
  // holds them.
  static const std::unordered_map<std::string_view, std::string> table = [] {
    std::unordered_map<std::string_view, std::string> t;
    std::string e(kEngine);
    t["matches"] = e + " reads :matches as a regular-expression match over text while cheerio treats it as :is, and neither errors";
    t["matchesown"] = "cheerio errors on :matchesOwn; " + e + " matches";
    t["containsown"] = "cheerio errors on :containsOwn; " + e + " matches";
    t["haschild"] = "cheerio errors on :haschild; " + e + " matches";
    t["lang"] = "cheerio errors on :lang; " + e + " matches and returns text nodes";
    t["enabled"] = "cheerio reads :enabled as :not(:disabled) on any element; " + e +
                   " limits it to form controls plus a/area/link[href]";
    t["disabled"] = e + " inherits disabled from a <fieldset disabled>; cheerio looks only at the element's own attribute";
    t["empty"] = e + " ignores whitespace-only text; cheerio does not";
    t["focus"] = "cheerio errors on :focus; " + e + " returns no matches without erroring";
    t["target"] = "cheerio errors on :target; " + e + " returns no matches without erroring";
    for (std::string_view n : {"gt", "lt", "even", "odd", "is", "where", "scope", "parent", "header", "button", "submit",
                               "text", "password", "radio", "file", "image", "reset"})
      t[n] = e + " has no :" + std::string(n);
    t["selected"] = e + " has no :selected; use :checked";
    t["input"] = "cheerio's :input matches form controls; " + e + " accepts the name and matches nothing";
    t["link"] = "no server can observe link state; use [href]";
    t["visited"] = "no server can observe visited state, so this could only ever match nothing";
    t["hover"] = "no server can observe hover state, so this could only ever match nothing";
    t["active"] = "no server can observe active state, so this could only ever match nothing";
    return t;
  }();
  auto it = table.find(name);
  return it == table.end() ? std::string() : it->second;
}

// Consulted only after refusedReason, so a name in both sets, such as "matches", is refused.
bool isAcceptedPseudo(std::string_view n) {
  static const std::unordered_set<std::string_view> names = {
      "not", "has", "nth-child", "nth-last-child", "nth-of-type", "nth-last-of-type", "first-child", "last-child",
      "first-of-type", "last-of-type", "only-child", "only-of-type", "root", "first", "last", "eq", "nth", "contains",
      "checked"};
  return names.contains(n);
}

// These pseudo-classes never reach the engine. They are applied afterwards to its match list, and
// only at the end of a group.
bool isPostFilter(std::string_view n) {
  return n == "first" || n == "last" || n == "eq" || n == "nth" || n == "contains" || n == "checked";
}
// peelGroup allows at most one of these per group.
bool isPositional(std::string_view n) { return n == "first" || n == "last" || n == "eq" || n == "nth"; }

// Attributes whose values are compared without ASCII case when a clause gives no flag. peelGroup
// makes this explicit by adding " i" for the engine.
bool isCaseInsensitiveAttr(std::string_view n) {
  static const std::unordered_set<std::string_view> names = {
      "accept", "accept-charset", "align", "alink", "axis", "bgcolor", "charset", "checked", "clear", "codetype",
      "color", "compact", "declare", "defer", "dir", "direction", "disabled", "enctype", "face", "frame",
      "hreflang", "http-equiv", "lang", "language", "link", "media", "method", "multiple", "nohref", "noresize",
      "noshade", "nowrap", "readonly", "rel", "rev", "rules", "scope", "scrolling", "selected", "shape",
      "target", "text", "type", "valign", "valuetype", "vlink"};
  return names.contains(n);
}

// Bytes allowed outside every token. ':', '[', ']', '(', ')' and quotes are absent, so any of them
// left outside a scanned token is refused.
bool isPlainByte(unsigned char c) {
  if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') return true;
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("#*+,-.>_|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A character as a single-quoted literal, escaped the way a program prints a character constant.
std::string charLiteral(char32_t cp) {
  switch (cp) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (cp < 0x20 || cp == 0x7f) return fmt::format("'\\x{:02x}'", static_cast<unsigned>(cp));
  if (cp < 0x80) return fmt::format("'{}'", static_cast<char>(cp));
  return fmt::format("'\\u{:04x}'", static_cast<unsigned>(cp));
}

// The first byte outside every token that is not plain selector syntax, and why it is refused.
std::optional<std::string> unmodelledByte(std::string_view sel, const std::vector<GroupScan>& groups) {
  // Difference array: each token adds 1 at its start and subtracts 1 at its end. A running sum
  // above zero means the position lies inside some token. Example: a token [2,5) covers offsets 2
  // to 4.
  std::vector<int> cover(sel.size() + 1, 0);
  auto mark = [&](size_t a, size_t b) {
    if (b <= a) return;
    cover[a] += 1;
    cover[std::min(b, sel.size())] -= 1;
  };
  for (const auto& g : groups) {
    for (const auto& p : g.pseudos) mark(p.start, p.end);
    for (const auto& a : g.attrs) mark(a.start, a.end);
  }
  int level = 0;
  size_t i = 0;
  size_t nextLevel = 0;  // cover[] applied up to here
  // nextLevel only moves forward, because i only grows. Each cover entry is therefore added once.
  auto coveredAt = [&](size_t pos) {
    while (nextLevel <= pos) level += cover[nextLevel++];
    return level > 0;
  };
  while (i < sel.size()) {
    if (coveredAt(i)) {
      ++i;
      continue;
    }
    auto c = static_cast<unsigned char>(sel[i]);
    // Escapes outside tokens, such as in a type or class name, are skipped whole.
    if (c == '\\') {
      i += escapeLen(sel, i, sel.size());
      continue;
    }
    if (c >= 0x80) {
      size_t j = i;
      auto cp = util::decodeUtf8(sel, j);
      // U+0085 and U+00A0 are refused. Any other non-ASCII character is allowed outside tokens.
      if (cp && (*cp == 0x85 || *cp == 0xA0))
        return "the whitespace character " + charLiteral(*cp) + " at offset " + std::to_string(i) +
               " ends a selector for cheerio's parser but continues an identifier for " + std::string(kEngine) +
               ", so the two engines would read a different selector";
      i = j;
      continue;
    }
    if (c == 0x0B)
      return "the whitespace character " + charLiteral(c) + " at offset " + std::to_string(i) +
             " ends a selector for cheerio's parser but continues an identifier for " + std::string(kEngine) +
             ", so the two engines would read a different selector";
    if (!isPlainByte(c))
      return "the character " + charLiteral(c) + " at offset " + std::to_string(i) +
             " is not part of any selector syntax that this gate models; it would reach " + std::string(kEngine) +
             " unclassified";
    ++i;
  }
  return std::nullopt;
}

bool hasNonASCII(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Whether the clause compares its value without ASCII case.
bool foldsCase(const AttrToken& a) {
  // A presence test like [type] has no value to compare. An explicit "i" folds case. With no flag,
  // only the names in isCaseInsensitiveAttr fold.
  if (a.op.empty()) return false;
  return a.flag == "i" || (a.flag.empty() && isCaseInsensitiveAttr(a.name));
}

std::optional<std::string> validateGroup(const GroupScan& g) {
  for (const auto& p : g.pseudos) {
    // Checks run in order and the first failure is returned, so a pseudo-element is reported
    // before its name is examined.
    if (p.colons == 2) return "pseudo-elements like ::" + p.name + " are not supported";
    if (auto reason = refusedReason(p.name); !reason.empty()) return ":" + p.name + " is not supported: " + reason;
    if (isAcceptedPseudo(p.name)) {
      if (p.name == "has") {
        std::string_view arg = p.arg;
        size_t k = 0;
        while (k < arg.size() && isSelSpace(arg[k])) ++k;
        // Only the argument's first non-space byte is checked, so ":has(> a)" is refused while
        // ":has(a > b)" passes.
        if (k < arg.size() && (arg[k] == '>' || arg[k] == '+' || arg[k] == '~'))
          return std::string(":has() with a combinator argument is not supported; use a descendant selector");
      }
      continue;
    }
    return ":" + p.name + " is not supported";
  }
  for (const auto& a : g.attrs) {
    // Offsets in the messages are relative to the group start.
    size_t off = a.start - g.start;
    if (!a.terminated) return "unreadable attribute clause starting at offset " + std::to_string(off);
    if (a.unknownOp)
      return "unknown attribute operator in the clause starting at offset " + std::to_string(off) +
             "; the supported operators are =, ~=, |=, ^=, $=, *= and !=";
    // An empty value with these operators is refused. The bare "=" with an empty value is allowed.
    if (a.value.empty() && (a.op == "*=" || a.op == "^=" || a.op == "~=" || a.op == "!=" || a.op == "$="))
      return "[" + a.rawName + a.op + "\"\"] means different things in the two engines";
    if (a.op == "#=") return std::string("the [attr#=…] regular-expression operator is not supported");
    // A flag is allowed only as "i". "s" gets its own message.
    if (!a.flag.empty()) {
      if (a.flag == "s")
        return "the [attr=value s] case-sensitivity flag is not supported: " + std::string(kEngine) +
               " accepts only the i flag; omit it, since matching is case-sensitive by default";
      if (a.flag != "i") return "unknown attribute flag " + util::quote(a.flag);
    }
    if (foldsCase(a) && hasNonASCII(a.value))
      return "case-insensitive matching on the non-ASCII value " + util::quote(a.value) +
             " is not supported; the two engines fold case differently";
  }
  return std::nullopt;
}

std::optional<int64_t> parseIntPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isSelSpace(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t start = i;
  int64_t n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // The bound is checked before multiplying, so n * 10 + 9 always fits in int64_t.
    if (n > (std::numeric_limits<int64_t>::max() - 9) / 10) return std::nullopt;
    n = n * 10 + (s[i] - '0');
    ++i;
  }
  // Digits may be followed by anything. "3abc" gives 3, and no digits at all gives nullopt.
  if (i == start) return std::nullopt;
  return neg ? -n : n;
}

std::string unquoteArg(std::string_view arg) {
  std::string_view t = util::trimChars(arg, " \t\n\r\f");
  std::string_view use = arg;
  // Quotes are removed only when both ends of the trimmed text are the same quote. Otherwise the
  // untrimmed argument is decoded, so ":contains( a )" searches for " a ".
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) use = t.substr(1, t.size() - 2);
  return unescapeIdent(use);
}

NodeFilter filterFor(const PseudoToken& p) {
  if (p.name == "first") return [](NodeList l) { return l.empty() ? l : NodeList{l.front()}; };
  if (p.name == "last") return [](NodeList l) { return l.empty() ? l : NodeList{l.back()}; };
  if (p.name == "eq" || p.name == "nth") {
    // Only indices in (-count, count) select a node, and negatives count from the back. Example:
    // with 5 nodes, n = -2 gives index 3, while n = -5 or an unparsable argument gives an empty
    // list.
    auto n = parseIntPrefix(p.arg);
    return [n](NodeList l) {
      auto count = static_cast<int64_t>(l.size());
      if (!n || *n <= -count || *n >= count) return NodeList{};
      int64_t at = *n < 0 ? count + *n : *n;
      return NodeList{l[static_cast<size_t>(at)]};
    };
  }
  if (p.name == "contains") {
    std::string text = unquoteArg(p.arg);
    return [text](NodeList l) {
      NodeList out;
      for (const auto* n : l) {
        // A byte-exact substring test on the concatenated descendant text, so it is
        // case-sensitive.
        if (textContent(n).find(text) != std::string::npos) out.push_back(n);
      }
      return out;
    };
  }
  // checked
  return [](NodeList l) {
    NodeList out;
    for (const auto* n : l) {
      if (isChecked(n)) out.push_back(n);
    }
    return out;
  };
}

struct Peeled {
  std::string engineText;
  std::vector<NodeFilter> filters;
};

std::variant<Peeled, std::string> peelGroup(std::string_view sel, const GroupScan& g) {
  size_t cut = g.end;
  while (cut > g.start && isSelSpace(sel[cut - 1])) --cut;
  // The first depth-0 post-filter token ending at each offset.
  std::unordered_map<size_t, size_t> byEnd;
  for (size_t k = 0; k < g.pseudos.size(); ++k) {
    const auto& p = g.pseudos[k];
    if (p.depth == 0 && isPostFilter(p.name)) byEnd.try_emplace(p.end, k);
  }
  std::vector<size_t> peeled;
  for (;;) {
    auto it = byEnd.find(cut);
    // Peeling continues only while a depth-0 post-filter ends exactly at cut. Example:
    // "li:first:contains(x)" peels :contains(x), then :first, leaving "li".
    if (it == byEnd.end() || g.pseudos[it->second].start >= cut) break;
    peeled.push_back(it->second);
    cut = g.pseudos[it->second].start;
  }
  int positional = 0;
  for (size_t k : peeled) positional += isPositional(g.pseudos[k].name) ? 1 : 0;
  if (positional > 1) return std::string("only one positional pseudo (:first, :last, :eq, :nth) is allowed per comma group");
  for (const auto& p : g.pseudos) {
    // A post-filter left before cut, including one nested inside an argument, is refused. Any that
    // remain here are not at the end of the group.
    if (p.end <= cut && isPostFilter(p.name)) return ":" + p.name + " is only supported at the end of a selector";
  }
  // The engine's text, with " i" added to clauses whose attribute compares without case by default.
  std::string text;
  size_t from = g.start;
  for (const auto& a : g.attrs) {
    // Example: [type=text] is sent as [type=text i]. Clauses with a flag, with no operator, or
    // past cut are copied unchanged.
    if (a.end > cut || a.op.empty() || !a.flag.empty() || !isCaseInsensitiveAttr(a.name)) continue;
    text.append(sel.substr(from, a.closeAt - from));
    text += " i";
    from = a.closeAt;
  }
  text.append(sel.substr(from, cut - from));
  if (!peeled.empty()) {
    std::string_view trimmed = trimRight(text);
    bool hadSpace = trimmed.size() < text.size();
    // Peeling can leave no simple selector. "ul > :first" becomes "ul >", "div :first" becomes
    // "div ", and ":first" becomes "". Each gets " *" after trimming, so the engine gets a
    // complete selector.
    if (trimmed.empty() || trimmed.back() == '>' || trimmed.back() == '+' || trimmed.back() == '~' || hadSpace) {
      text.resize(trimmed.size());
      text += " *";
    }
  }
  // Example: the middle group of "a,,b" is blank and is refused here.
  if (trimRight(text).find_first_not_of(" \t\n\r\f") == std::string_view::npos) return std::string("empty selector group");
  Peeled out;
  out.engineText = std::move(text);
  // Peeled right to left; the filters run left to right.
  for (auto it = peeled.rbegin(); it != peeled.rend(); ++it) out.filters.push_back(filterFor(g.pseudos[*it]));
  return out;
}

void walkElements(const html::Node* scope, const std::function<void(const html::Node*)>& fn) {
  // Visits elements below scope in nextInSubtree order, without scope itself.
  for (const html::Node* n = scope->firstChild(); n; n = html::nextInSubtree(n, scope))
    if (n->isElement()) fn(n);
}

}  // namespace

std::string textContent(const html::Node* node) {
  std::string out;
  if (!node) return out;
  // A text node is its own content. For any other node, it is the concatenation of its descendant
  // text nodes, and null gives "".
  if (node->type() == html::NodeType::Text) return std::string(node->data());
  for (const html::Node* n = node->firstChild(); n; n = html::nextInSubtree(n, node))
    if (n->type() == html::NodeType::Text) out += n->data();
  return out;
}

bool isChecked(const html::Node* n) {
  if (!n || !n->isElement()) return false;
  if (n->isHTML("input")) {
    const std::optional<std::string_view> type = n->attr("type");
    if (!type) return false;
    std::string t = util::asciiLower(*type);
    // Only radio and checkbox inputs with a checked attribute count. The type is compared in lower
    // case.
    return (t == "radio" || t == "checkbox") && n->attr("checked");
  }
  if (!n->isHTML("option")) return false;
  if (n->attr("selected")) return true;
  const html::Node* sel = n->parent();
  if (!sel || !sel->isHTML("select")) return false;
  if (sel->attr("multiple")) return false;
  const html::Node* firstOption = nullptr;
  // In a single-choice select, only its direct children are looked at. With no option marked
  // selected there, the first option child counts as checked.
  for (const html::Node* c = sel->firstChild(); c; c = c->next()) {
    if (!c->isHTML("option")) continue;
    if (c->attr("selected")) return false;
    if (!firstOption) firstOption = c;
  }
  return firstOption == n;
}

Result<CompiledSelector> compileSelector(std::string_view selector) {
  CompiledSelector out;
  out.source = std::string(selector);
  // A blank selector compiles to no groups, and match then returns an empty list.
  if (selector.find_first_not_of(" \t\n\r\f") == std::string_view::npos) return out;
  auto refuse = [&](std::string reason) { return Error::unsupportedSelector(std::string(selector), std::move(reason)); };
  if (containsComment(selector))
    return refuse("CSS comments are not supported: " + std::string(kEngine) +
                  " reads /* */ as whitespace while cheerio's parser does not accept it at all, so the two engines "
                  "would read a different selector");
  auto groups = scanSelector(selector);
  if (auto why = unmodelledByte(selector, groups)) return refuse(*why);
  for (const auto& g : groups) {
    if (auto why = validateGroup(g)) return refuse(*why);
    for (const auto& a : g.attrs) {
      // Names are collected from every clause, including those inside :not() or :has(). match uses
      // them to check the matched nodes' attributes.
      if (foldsCase(a)) out.foldedAttrs.insert(a.name);
    }
    auto peeled = peelGroup(selector, g);
    if (auto* why = std::get_if<std::string>(&peeled)) return refuse(*why);
    auto& p = std::get<Peeled>(peeled);
    auto parsed = engine::parse(p.engineText);
    // A group that passes the gate but fails engine::parse yields a selectorError rather than an
    // unsupportedSelector.
    if (!parsed) return Error::selectorError(std::string(selector), parsed.error());
    CompiledGroup cg;
    cg.engineText = std::move(p.engineText);
    cg.matcher = std::make_shared<const engine::Selector>(std::move(*parsed));
    cg.filters = std::move(p.filters);
    out.groups.push_back(std::move(cg));
  }
  return out;
}

Result<NodeList> CompiledSelector::match(const html::Node* node) const {
  if (!node || groups.empty()) return NodeList{};
  auto check = [&](const NodeList& l) -> std::optional<Error> {
    if (foldedAttrs.empty()) return std::nullopt;
    for (const auto* n : l) {
      for (const auto& a : n->attrs()) {
        const std::string name(a.name());
        // Only attributes without a namespace are checked. The first non-ASCII value of a folded
        // attribute makes the whole match fail.
        if (a.nsId() != html::AttrNs::None || !foldedAttrs.contains(name) || !hasNonASCII(a.value())) continue;
        return Error::unsupportedSelector(
            source, "the document's " + name + "=" + util::quote(a.value()) + " is non-ASCII and this selector compares " +
                        name + " case-insensitively; the two engines fold case differently, so the result would be unreliable");
      }
    }
    return std::nullopt;
  };
  auto run = [&](const CompiledGroup& g) -> Result<NodeList> {
    NodeList l = g.matcher->matchAll(node);
    for (const auto& f : g.filters) l = f(std::move(l));
    if (auto e = check(l)) return std::move(*e);
    return l;
  };
  // With one group, the result keeps the order the engine and filters produced.
  if (groups.size() == 1) return run(groups[0]);
  std::unordered_set<const html::Node*> found;
  for (const auto& g : groups) {
    auto l = run(g);
    if (!l) return std::move(l).error();
    found.insert(l->begin(), l->end());
  }
  NodeList out;
  if (found.empty()) return out;
  // With several groups, the results are merged as a set, which drops duplicates, and reordered by
  // walking the elements below node.
  walkElements(node, [&](const html::Node* n) {
    if (found.contains(n)) out.push_back(n);
  });
  return out;
}

}  // namespace dataapi
