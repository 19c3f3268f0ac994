/*
 * Applies extraction rules to a parsed HTML tree. extractAt walks a rule Value recursively and
 * hands string rules to extractScalar. extractScalar finds nodes through Find and reads text, or a
 * property or attribute through readPropOrAttr, propValue and getAttr. Find compiles selectors
 * through a SelectorCache that one extraction shares, then drops rules tags and anything under a
 * cms-template element. FindRulesIn locates a page's rules tag with the same Find and parses its
 * text with ParseRelaxed.
 */
#include "dataapi/extract.hpp"

#include <unordered_map>
#include <unordered_set>

#include "dataapi/rules.hpp"
#include "dataapi/scanner.hpp"
#include "util/text.hpp"

namespace dataapi {

namespace {

// Expects a lower-cased name; both callers lower it with util::asciiLower first.
bool isBooleanAttr(std::string_view lower) {
  static const std::unordered_set<std::string_view> names = {"autofocus", "autoplay", "async",    "checked",
                                                            "controls",  "defer",    "disabled", "hidden",
                                                            "loop",      "multiple", "open",     "readonly",
                                                            "required",  "scoped",   "selected"};
  return names.contains(lower);
}

// Whether a node is, or lies inside, an element carrying cms-template. Answers are remembered along
// the ancestor chain, so a whole list of matches costs one walk of the tree above them.
class CmsTemplateTest {
 public:
  // Walks up from n until it meets a node already answered or passes the root, collecting the
  // unanswered nodes. It then comes back down that path from the top, so a true answer at any
  // ancestor carries to every node below it. Example: for root > div[cms-template] > p > span, a
  // first call on span records root false and div, p and span true; a later call on a sibling of
  // span stops at p.
  bool inside(const html::Node* n) {
    std::vector<const html::Node*> path;
    bool base = false;
    for (const html::Node* a = n; a; a = a->parent()) {
      if (auto it = known_.find(a); it != known_.end()) {
        base = it->second;
        break;
      }
      path.push_back(a);
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      base = base || ((*it)->isElement() && (*it)->attr("cms-template"));
      known_[*it] = base;
    }
    return base;
  }

 private:
  // Lives only as long as the test, and Find makes a new one on each call.
  std::unordered_map<const html::Node*, bool> known_;
};

// Letters, digits, '_' and '-' only, so the name cannot close the quoted attribute value that
// FindRulesIn builds into a selector; an empty name fails.
bool validRulesToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A selector that failed inside a list rule: when it tries to read an attribute, say how to do that.
Error listRuleAtHint(std::string_view sel, Error err) {
  // Spans of the selector's attribute clauses, so an '@' inside one is not taken for an attribute
  // read.
  std::vector<std::pair<size_t, size_t>> clauses;
  for (const auto& g : scanSelector(sel)) {
    for (const auto& a : g.attrs) clauses.emplace_back(a.start, a.end);
  }
  // Only an '@' outside every clause replaces the error with the hint; otherwise the original
  // error comes back. Example: for a@href[] the selector is a@href, and its '@' at index 1 lies in
  // no clause.
  for (size_t i = 0; i < sel.size(); ++i) {
    if (sel[i] != '@') continue;
    bool inClause = false;
    for (auto [a, b] : clauses) inClause = inClause || (i >= a && i < b);
    if (!inClause)
      return Error::unsupportedSelector(
          std::string(sel),
          "a list rule cannot read an attribute: \"sel@name[]\" is not supported by either engine. Use the array form, "
          "which reads one object per match: [\"sel\", {\"name\": \"@name\"}]");
  }
  return err;
}

Value stringOrNull(std::optional<std::string> s) { return s ? Value::ofString(std::move(*s)) : Value::null(); }

}  // namespace

std::string trimmedText(const html::Node* node) { return std::string(trimJSSpace(textContent(node))); }

// Each distinct selector text is compiled once, and failures are cached too, so a bad selector
// reports the same error on every use. The reference stays valid while the cache lives, because
// unordered_map does not move its elements when it grows.
const Result<CompiledSelector>& SelectorCache::get(std::string_view selector) {
  auto it = compiled_.find(std::string(selector));
  if (it == compiled_.end()) it = compiled_.emplace(std::string(selector), compileSelector(selector)).first;
  return it->second;
}

Result<NodeList> Find(const html::Node* node, std::string_view selector, bool includeRulesTags, SelectorCache* cache) {
  if (!node) return NodeList{};
  // Without a cache, the compilation lives in `own` for this call only, and `compiled` points at
  // whichever object holds it.
  std::optional<Result<CompiledSelector>> own;
  const Result<CompiledSelector>* compiled;
  if (cache) {
    compiled = &cache->get(selector);
  } else {
    own.emplace(compileSelector(selector));
    compiled = &*own;
  }
  if (!*compiled) return compiled->error();
  auto matched = (*compiled)->match(node);
  if (!matched) return matched;
  NodeList out;
  out.reserve(matched->size());
  // One memo serves the whole match list, so matches that share ancestors walk them once.
  CmsTemplateTest cms;
  for (const auto* n : *matched) {
    // A <script> with data-rules-name is a rules tag; extraction rules skip it, and only
    // FindRulesIn asks for it.
    if (!includeRulesTags && n->isHTML("script") && n->attr("data-rules-name")) continue;
    if (cms.inside(n)) continue;
    out.push_back(n);
  }
  return out;
}

Result<std::optional<RulesTag>> FindRulesIn(const html::Document& doc, std::string_view name) {
  // Checked before the name is spliced into the selector text below.
  if (!validRulesToken(name)) return Error::invalidRulesToken(std::string(name));
  // ~= matches name as one whitespace-separated word, so a tag whose data-rules-name is "a b" is
  // found by either a or b.
  auto found = Find(doc.root(), "script[data-rules-name~=\"" + std::string(name) + "\"]", true);
  if (!found) return std::move(found).error();
  if (found->empty()) return std::optional<RulesTag>();
  // Only the first tag in document order counts.
  const html::Node* tag = found->front();
  const std::optional<std::string_view> version = tag->attr("data-rules-version");
  // A missing version is reported as an empty string.
  if (!version || *version != "1") return Error::unknownRulesVersion(version ? std::string(*version) : std::string());
  auto rules = ParseRelaxed(trimmedText(tag));
  if (!rules) return std::move(rules).error();
  return std::optional<RulesTag>(RulesTag{std::move(*rules), tag});
}

// Quotes and brackets are tracked so that an '@' inside an attribute value or a pseudo-class
// argument is skipped, and a backslash skips the next character. Example: in a[title="x@y"]@href
// the '@' at index 10 is quoted, so the result is 14, the final '@'.
size_t ruleAttrIndex(std::string_view rule) {
  size_t found = std::string_view::npos;
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < rule.size(); ++i) {
    char c = rule[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') quote = c;
    else if (c == '(' || c == '[') ++depth;
    else if ((c == ')' || c == ']') && depth > 0) --depth;
    else if (c == '@' && depth == 0) found = i;
  }
  return found;
}

bool isPropertyName(std::string_view name) {
  static const std::unordered_set<std::string_view> names = {
      "textContent", "innerText",  "innerHTML",         "outerHTML",   "value",       "checked",     "selected",
      "disabled",    "readOnly",   "type",              "tagName",     "nodeName",    "nodeType",    "nodeValue",
      "childElementCount",         "id",                "className",   "classList",   "baseURI",     "offsetWidth",
      "offsetHeight", "clientWidth", "clientHeight",    "scrollWidth", "scrollHeight", "dataset",    "currentSrc",
      "duration",    "paused",     "title",             "documentURI", "contentType"};
  return names.contains(name);
}

// A name of the form prefix:local matches an attribute whose ns() is prefix and whose name is
// local; an attribute without a namespace must match the name exactly. A boolean attribute that is
// present yields its own name whatever its value, so disabled="" gives "disabled".
std::optional<std::string> getAttr(const html::Node* node, std::string_view name) {
  if (!node || !node->isElement()) return std::nullopt;
  for (const auto& a : node->attrs()) {
    const std::string_view ans = a.ns(), aname = a.name();
    bool same = ans.empty() ? aname == name
                            : (name.size() == ans.size() + 1 + aname.size() && name.starts_with(ans) &&
                               name[ans.size()] == ':' && name.substr(ans.size() + 1) == aname);
    if (!same) continue;
    if (isBooleanAttr(util::asciiLower(name))) return std::string(name);
    return std::string(a.value());
  }
  // Fallbacks when no attribute matched: an <option> gives its text, and a radio or checkbox
  // <input> gives "on".
  if (name == "value") {
    if (node->isHTML("option")) return textContent(node);
    if (node->isHTML("input")) {
      const std::optional<std::string_view> type = node->attr("type");
      if (type && (*type == "radio" || *type == "checkbox")) return std::string("on");
    }
  }
  return std::nullopt;
}

// The checks run in order. checked, selected, disabled and readOnly reach the boolean branch,
// while names such as id, title and value fall through to getAttr.
std::optional<std::string> propValue(const html::Document& doc, const html::Node* node, std::string_view name) {
  if (name == "type") return getAttr(node, "type");
  // ASCII upper case only, so a div gives DIV.
  if (name == "tagName" || name == "nodeName") {
    if (!node->isElement()) return std::nullopt;
    std::string up(node->name());
    for (char& c : up) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return up;
  }
  // The node type as decimal text; any type not listed gives null.
  if (name == "nodeType") {
    switch (node->type()) {
      case html::NodeType::Text: return std::string("3");
      case html::NodeType::Document: return std::string("9");
      case html::NodeType::Element: return std::string("1");
      case html::NodeType::Comment: return std::string("8");
      case html::NodeType::Doctype: return std::string("10");
    }
    return std::nullopt;
  }
  if (name == "nodeValue") return std::nullopt;
  if (name == "outerHTML") return html::outerHTML(&doc, node);
  if (name == "innerHTML") return html::innerHTML(&doc, node);
  if (name == "className") {
    if (!node->isElement()) return std::nullopt;
    const std::optional<std::string_view> c = node->attr("class");
    if (!c) return std::nullopt;
    return std::string(*c);
  }
  if (name == "innerText" || name == "textContent") return textContent(node);
  std::string lower = util::asciiLower(name);
  // Presence decides, not the value: disabled="false" still gives "true".
  if (isBooleanAttr(lower)) return std::string(node->isElement() && node->attr(lower) ? "true" : "false");
  return getAttr(node, name);
}

// For attribute names an empty value counts as absent and becomes null; an empty string from a
// property is kept.
std::optional<std::string> readPropOrAttr(const html::Document& doc, const html::Node* node, std::string_view name) {
  if (isPropertyName(name)) return propValue(doc, node, name);
  auto v = getAttr(node, name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

Result<Value> extractScalar(const html::Document& doc, const html::Node* node, std::string_view rule,
                            SelectorCache* cache) {
  // sel[] gives the trimmed text of every match, or an empty list when nothing matches; a failing
  // selector goes through listRuleAtHint.
  if (rule.size() >= 2 && rule.ends_with("[]")) {
    std::string_view sel = rule.substr(0, rule.size() - 2);
    auto found = Find(node, sel, false, cache);
    if (!found) return listRuleAtHint(sel, std::move(found).error());
    std::vector<Value> texts;
    texts.reserve(found->size());
    for (const auto* n : *found) texts.push_back(Value::ofString(trimmedText(n)));
    return Value::ofList(std::move(texts));
  }
  // A leading @ reads from the current node itself, with no selector.
  if (rule.starts_with("@")) return stringOrNull(readPropOrAttr(doc, node, rule.substr(1)));
  size_t at = ruleAttrIndex(rule);
  // With no top-level '@' the whole rule is a selector, or "." for the current node's own text.
  if (at == std::string_view::npos) {
    if (rule == ".") return Value::ofString(trimmedText(node));
    auto found = Find(node, rule, false, cache);
    if (!found) return std::move(found).error();
    // Only the first match is read, and no match gives null rather than an error.
    if (found->empty()) return Value::null();
    return Value::ofString(trimmedText(found->front()));
  }
  // The rule is split at the '@': a@href selects a and reads href from its first match.
  auto found = Find(node, rule.substr(0, at), false, cache);
  if (!found) return std::move(found).error();
  if (found->empty()) return Value::null();
  return stringOrNull(readPropOrAttr(doc, found->front(), rule.substr(at + 1)));
}

// path holds the keys and list indices leading to the current rule. Each is pushed before a
// recursive call and popped after it, so an error such as maxRuleDepth can report where it arose.
Result<Value> extractAt(const html::Document& doc, const html::Node* node, const Value& rule, int depth,
                        std::vector<std::string>& path, SelectorCache* cache) {
  if (depth > kMaxRuleDepth) return Error::maxRuleDepth(path);
  // A top call without a cache makes one here and passes it down, so every nested call shares it.
  SelectorCache own;
  if (!cache) cache = &own;
  switch (rule.type) {
    case Value::Type::Object: {
      Object out;
      for (const auto& key : rule.object->Keys()) {
        path.push_back(key);
        auto v = extractAt(doc, node, *rule.object->Get(key), depth + 1, path, cache);
        path.pop_back();
        // The first failing key aborts the whole object.
        if (!v) return v;
        // A __proto__ key is still extracted, so its errors surface, but it is left out of the
        // output.
        if (key == "__proto__") continue;
        out.Set(key, std::move(*v));
      }
      return Value::ofObject(std::move(out));
    }
    case Value::Type::String: return extractScalar(doc, node, rule.str, cache);
    case Value::Type::List: {
      std::vector<Value> items;
      // An empty list, or one whose first item is not a selector string, yields an empty list.
      if (rule.list.empty() || !rule.list[0].isString()) return Value::ofList(std::move(items));
      auto found = Find(node, rule.list[0].str, false, cache);
      if (!found) return std::move(found).error();
      // Without an item rule each match still gives one null, so only the number of matches shows.
      const Value* itemRule = rule.list.size() > 1 ? &rule.list[1] : nullptr;
      items.reserve(found->size());
      for (size_t i = 0; i < found->size(); ++i) {
        if (!itemRule) {
          items.push_back(Value::null());
          continue;
        }
        path.push_back(std::to_string(i));
        auto v = extractAt(doc, (*found)[i], *itemRule, depth + 1, path, cache);
        path.pop_back();
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return Value::ofList(std::move(items));
    }
    // Number, boolean and null rules give null.
    default: return Value::null();
  }
}

}  // namespace dataapi
