// Helpers shared by this module's files: byte classes, ASCII letter-case folding, in-place splicing.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace htmlutil::detail {

// Tab, line feed, form feed, carriage return, space.
constexpr bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

constexpr char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// a equals `lower` (already lower case) with ASCII A-Z folded in a. Sizes must match.
inline bool equalFoldASCII(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lower[i]) return false;
  return true;
}

// The first '<' at or after `from`, or npos.
inline size_t findLT(std::string_view s, size_t from) {
  if (from >= s.size()) return std::string_view::npos;
  const void* p = std::memchr(s.data() + from, '<', s.size() - from);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : std::string_view::npos;
}

// The first "</" + `lowerName` (name compared with ASCII folding) at or after `from`, or npos.
inline size_t indexEndTagFold(std::string_view s, std::string_view lowerName, size_t from) {
  for (size_t k = findLT(s, from); k != std::string_view::npos; k = findLT(s, k + 1)) {
    if (s.size() - k < 2 + lowerName.size()) return std::string_view::npos;
    if (s[k + 1] == '/' && equalFoldASCII(s.substr(k + 2, lowerName.size()), lowerName)) return k;
  }
  return std::string_view::npos;
}

// doc with doc[from, to) replaced. Done in place when the result fits doc's capacity (one move of the
// bytes after `to`, no allocation), otherwise built in one allocation of the final size.
std::string splice(std::string doc, size_t from, size_t to, std::string_view replacement);

}  // namespace htmlutil::detail
