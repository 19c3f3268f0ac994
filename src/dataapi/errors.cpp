/*
 * Builds each data API Error from its kind and a util::Error whose text callers report. It also
 * copies the inputs each kind exposes (selector, reason, path, version, token) into the Error's
 * fields. rulesParse and selectorError keep the given error as a wrapped cause under a prefix.
 * noPageRules and other use their util::Error as given, while the rest build a fresh Invalid one.
 */
#include "dataapi/errors.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace dataapi {

Error Error::rulesParse(util::Error cause) {
  return Error(ErrorKind::RulesParse,
               util::wrap("Invalid extraction rules syntax", util::ErrorKind::Invalid, std::move(cause)));
}

// The selector is stored unquoted in selector_, while the message quotes it.
Error Error::selectorError(std::string selector, util::Error cause) {
  Error e(ErrorKind::Selector,
          util::wrap("invalid selector " + util::quote(selector), util::ErrorKind::Invalid, std::move(cause)));
  e.selector_ = std::move(selector);
  return e;
}

Error Error::unsupportedSelector(std::string selector, std::string reason) {
  Error e(ErrorKind::UnsupportedSelector,
          util::Error("unsupported selector " + util::quote(selector) + ": " + reason, util::ErrorKind::Invalid));
  e.selector_ = std::move(selector);
  e.reason_ = std::move(reason);
  return e;
}

// Joins the path with dots, so {"a", "b"} reads "a.b" and an empty path leaves nothing after
// "path: ".
Error Error::maxRuleDepth(std::vector<std::string> path) {
  std::string joined;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) joined += '.';
    joined += path[i];
  }
  Error e(ErrorKind::MaxRuleDepth,
          util::Error(fmt::format("rule depth exceeded {} at path: {}", kMaxRuleDepth, joined), util::ErrorKind::Invalid));
  e.path_ = std::move(path);
  return e;
}

Error Error::unknownRulesVersion(std::string version) {
  Error e(ErrorKind::UnknownRulesVersion,
          util::Error(fmt::format("unknown rules version: {}. Library supports {}.", version, util::quote("1")),
                      util::ErrorKind::Invalid));
  e.version_ = std::move(version);
  return e;
}

Error Error::invalidRulesToken(std::string token) {
  Error e(ErrorKind::InvalidRulesToken,
          util::Error("invalid rules token " + util::quote(token) + " (must match " + std::string(kRulesTokenPattern) + ")",
                      util::ErrorKind::Invalid));
  e.token_ = std::move(token);
  return e;
}

Error Error::noPageRules() { return Error(ErrorKind::NoPageRules, util::Error(std::string(kNoPageRulesText))); }

Error Error::other(util::Error e) { return Error(ErrorKind::Other, std::move(e)); }

}  // namespace dataapi
