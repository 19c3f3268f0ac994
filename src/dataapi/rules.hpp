// Reading extraction rules. Rules are strict JSON, or a relaxed form that people type into URLs and
// pages: bare words for keys and selectors, single-quoted strings, trailing commas. Strict JSON is
// tried first; otherwise the text is tokenized in the relaxed form, rebuilt as JSON and decoded again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dataapi/errors.hpp"
#include "dataapi/value.hpp"
#include "util/error.hpp"

namespace dataapi {

// Deepest nesting of arrays and objects in rules.
inline constexpr int kMaxRulesNesting = 512;

// The rules in `text`. The only failure is a RulesParse error: "Invalid extraction rules syntax: "
// followed by the reason the relaxed reading failed.
Result<Value> ParseRelaxed(std::string_view text);

// --- Pieces of the reader, exposed for tests ---

// Strict JSON: exactly one value (numbers as 64-bit floats, objects with their first key position and
// last value for repeated keys, nesting up to kMaxRulesNesting), then the end of the input.
util::Result<Value> decodeJSON(std::string_view text);

struct RelaxedToken {
  enum class Type { LBrace, RBrace, LBracket, RBracket, Comma, Colon, String, Number, Boolean, Identifier, Selector };
  Type type;
  std::string value;
  bool quoted = false;
  char quote = 0;
};

// The tokens of the relaxed form.
std::vector<RelaxedToken> tokenize(std::string_view text);
// The tokens written back as JSON text (trailing commas dropped, bare words quoted).
std::string tokensToJSON(const std::vector<RelaxedToken>& tokens);
// A backslash before every `"` that follows an even number of backslashes.
std::string escapeBareQuotes(std::string_view s);

}  // namespace dataapi
