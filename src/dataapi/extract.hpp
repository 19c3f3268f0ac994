// Extraction: applying rules to a parsed page. Rules are Values: an object gives an object of the
// same keys, a string is a scalar rule (a selector, optionally with "@name" to read a property or an
// attribute, "[]" for the texts of all matches, "." for the current element's text), and the array
// form [selector, itemRule] gives one item per match.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dataapi/errors.hpp"
#include "dataapi/selector.hpp"
#include "dataapi/value.hpp"
#include "html/document.hpp"

namespace dataapi {

// Compiled selectors of one extraction, by selector text, so that item rules applied to many matches
// compile each selector once. Belongs to one request; not shared between threads.
class SelectorCache {
 public:
  const Result<CompiledSelector>& get(std::string_view selector);

 private:
  std::unordered_map<std::string, Result<CompiledSelector>> compiled_;
};

// The rules a page carries in its rules tag, and the tag.
struct RulesTag {
  Value Rules;
  const html::Node* Node = nullptr;
};

// The first <script> whose data-rules-name holds the word `name` (outside cms-template elements):
// none when there is no such tag. Fails with InvalidRulesToken for a name outside
// kRulesTokenPattern, UnknownRulesVersion unless data-rules-version is exactly "1", and the
// RulesParse error of its text.
Result<std::optional<RulesTag>> FindRulesIn(const html::Document& doc, std::string_view name);

// The elements below `node` that match `selector`, in document order, without rules tags (unless
// `includeRulesTags`) and without anything inside an element carrying `cms-template`.
Result<NodeList> Find(const html::Node* node, std::string_view selector, bool includeRulesTags,
                      SelectorCache* cache = nullptr);

// Applies `rule` at `node`; the top call passes the document root, depth 0 and an empty path.
Result<Value> extractAt(const html::Document& doc, const html::Node* node, const Value& rule, int depth,
                        std::vector<std::string>& path, SelectorCache* cache = nullptr);
// A string rule at `node`: always a string, a list of strings or null.
Result<Value> extractScalar(const html::Document& doc, const html::Node* node, std::string_view rule,
                            SelectorCache* cache = nullptr);

// The position of the last '@' outside quotes, brackets and parentheses, or npos.
size_t ruleAttrIndex(std::string_view rule);

// A property (for the DOM property names) or an attribute of `node`, as the browser-side extractor
// reads it; nullopt gives null.
std::optional<std::string> readPropOrAttr(const html::Document& doc, const html::Node* node, std::string_view name);
std::optional<std::string> propValue(const html::Document& doc, const html::Node* node, std::string_view name);
std::optional<std::string> getAttr(const html::Node* node, std::string_view name);
bool isPropertyName(std::string_view name);
// textContent without leading and trailing JavaScript white space.
std::string trimmedText(const html::Node* node);

}  // namespace dataapi
