// The failures of the data API. Each carries the text a caller reports and a kind a caller branches
// on; the selector failures (SelectorError, UnsupportedSelector) form one family that callers test
// with isSelectorFailure() rather than by their kind.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace dataapi {

// The pattern a rules-tag name must match.
inline constexpr std::string_view kRulesTokenPattern = "^[a-zA-Z0-9_-]+$";
// Deepest nesting of rules the extraction walks.
inline constexpr int kMaxRuleDepth = 20;

enum class ErrorKind {
  RulesParse,           // the rules text could not be read; unwraps to the reader's error
  Selector,             // the selector engine could not parse a selector; unwraps to its error
  UnsupportedSelector,  // the gate refused a selector, with a reason
  MaxRuleDepth,         // rules nested deeper than kMaxRuleDepth
  UnknownRulesVersion,  // the rules tag's data-rules-version is not "1"
  InvalidRulesToken,    // a rules-tag name outside kRulesTokenPattern
  NoPageRules,          // the page has no rules tag
  Other,
};

class Error {
 public:
  ErrorKind kind() const { return kind_; }
  // The full text, causes included.
  std::string text() const { return err_.text(); }
  // The wrapped cause of a RulesParse or Selector error, or nullptr.
  const util::Error* cause() const { return err_.cause(); }
  const util::Error& asUtil() const { return err_; }
  bool isSelectorFailure() const {
    return kind_ == ErrorKind::Selector || kind_ == ErrorKind::UnsupportedSelector;
  }

  // Fields of the kinds that have them.
  const std::string& selector() const { return selector_; }
  const std::string& reason() const { return reason_; }
  const std::vector<std::string>& path() const { return path_; }
  const std::string& version() const { return version_; }
  const std::string& token() const { return token_; }

  // "Invalid extraction rules syntax: <cause>".
  static Error rulesParse(util::Error cause);
  // "invalid selector <quoted selector>: <cause>".
  static Error selectorError(std::string selector, util::Error cause);
  // "unsupported selector <quoted selector>: <reason>".
  static Error unsupportedSelector(std::string selector, std::string reason);
  // "rule depth exceeded 20 at path: a.b.c".
  static Error maxRuleDepth(std::vector<std::string> path);
  // "unknown rules version: <v>. Library supports "1"."
  static Error unknownRulesVersion(std::string version);
  // "invalid rules token <quoted token> (must match ^[a-zA-Z0-9_-]+$)".
  static Error invalidRulesToken(std::string token);
  // The single "no page rules" failure.
  static Error noPageRules();
  static Error other(util::Error e);

 private:
  Error(ErrorKind kind, util::Error err) : kind_(kind), err_(std::move(err)) {}
  ErrorKind kind_;
  util::Error err_;
  std::string selector_, reason_, version_, token_;
  std::vector<std::string> path_;
};

// The text of the "no page rules" failure.
inline constexpr std::string_view kNoPageRulesText = "this page has no rules tag with data-rules-name~=\"api\"";

// A value or a data API Error.
template <class T>
class Result {
 public:
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace dataapi
