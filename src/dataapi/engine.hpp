// The server's selector engine: a CSS selector parser and matcher over the html:: tree.
//
// Supported: type and universal selectors, #id, .class, attribute selectors with =, ~=, |=, ^=, $=,
// *= and != (the last matches elements that lack the attribute or whose value differs), each with an
// optional `i` (ASCII case-insensitive) or `s` flag; the descendant, >, + and ~ combinators; :not()
// with a selector list, :has() with a list of relative selectors (descendants of the subject);
// :nth-child(), :nth-last-child(), :nth-of-type(), :nth-last-of-type() with an+b arguments;
// :first-child, :last-child, :first-of-type, :last-of-type, :only-child, :only-of-type and :root.
// Anything else is a parse error with a message.
//
// Type selectors and attribute names compare without ASCII case on HTML elements, exactly on foreign
// (SVG, MathML) ones; ids, classes and attribute values compare exactly unless flagged `i`.
//
// Matching evaluates each part of a selector at most once per element and remembers the results for
// the duration of one matchAll call, so its cost is linear in (elements x selector parts), also for
// nested :has() and :not(). A compiled selector is immutable and may be shared between threads.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "html/dom.hpp"
#include "util/error.hpp"

namespace dataapi::engine {

// Limits that keep matching within a bounded stack: nesting of :not()/:has() and the number of
// compound selectors in one selector.
inline constexpr int kMaxNesting = 32;
inline constexpr int kMaxCompounds = 1024;

struct SelectorList;

class Selector {
 public:
  Selector();
  ~Selector();
  Selector(Selector&&) noexcept;
  Selector& operator=(Selector&&) noexcept;

  // The elements below `scope` (never `scope` itself) that match, in document order.
  std::vector<const html::Node*> matchAll(const html::Node* scope) const;
  // Whether `element` matches.
  bool matches(const html::Node* element) const;

  // Internal: the parsed form.
  std::unique_ptr<SelectorList> list;
};

// Parses a selector list. Failures carry a message that names the offending offset.
util::Result<Selector> parse(std::string_view text);

}  // namespace dataapi::engine
