// The selector gate. Every selector of extraction rules is vetted here before the server's engine
// sees it: constructs that the engine and the browser-side extractor would read differently (or that
// the gate does not model) are refused with a reason; the rest is rewritten into a plain selector the
// engine reads the same way, and the jQuery-style extensions (:first, :last, :eq(), :nth(),
// :contains(), :checked) at the end of a comma group become filters applied after matching.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dataapi/engine.hpp"
#include "dataapi/errors.hpp"
#include "html/dom.hpp"

namespace dataapi {

using NodeList = std::vector<const html::Node*>;
using NodeFilter = std::function<NodeList(NodeList)>;

struct CompiledGroup {
  std::string engineText;  // the rewritten text the engine compiled
  std::shared_ptr<const engine::Selector> matcher;
  std::vector<NodeFilter> filters;
};

struct CompiledSelector {
  std::string source;
  std::vector<CompiledGroup> groups;
  std::set<std::string> foldedAttrs;  // attributes compared without ASCII case

  // The matching elements below `node` (never `node` itself), in document order, each once. Fails only
  // with the UnsupportedSelector of the folded-value check.
  Result<NodeList> match(const html::Node* node) const;
};

// Vets and compiles a selector. Failures: UnsupportedSelector (refused by the gate) or Selector (the
// engine could not parse the rewritten text). A blank selector compiles to one that matches nothing.
Result<CompiledSelector> compileSelector(std::string_view selector);

// The browser-side extractor's :checked: checked radio buttons and check boxes, selected options, and
// the first option of a single-choice select that has no selected option.
bool isChecked(const html::Node* node);

// The concatenated text of every text node below `node`, in document order.
std::string textContent(const html::Node* node);

}  // namespace dataapi
