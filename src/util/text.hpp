// Small text helpers shared by every module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Go-style %q: the text in double quotes with `"`, `\`, control and non-printable characters escaped
// (\n, \t, \xNN for bytes and invalid UTF-8, \uNNNN for non-printable code points).
std::string quote(std::string_view s);

std::string asciiLower(std::string_view s);
bool asciiEqualFold(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
// Trims ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view trimSpace(std::string_view s);
// Trims every character of `chars` from both ends.
std::string_view trimChars(std::string_view s, std::string_view chars);
std::vector<std::string_view> split(std::string_view s, char sep);

// Decodes one UTF-8 sequence at s[i]. Returns the code point and advances i; an invalid or truncated
// sequence yields nullopt and advances i by one byte.
std::optional<char32_t> decodeUtf8(std::string_view s, size_t& i);
void appendUtf8(std::string& out, char32_t cp);
bool validUtf8(std::string_view s);

std::string hexLower(const uint8_t* data, size_t n);
inline std::string hexLower(std::string_view bytes) {
  return hexLower(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Parses a decimal integer literal that fits in int64 (optional leading '-', no other characters).
std::optional<int64_t> parseInt64(std::string_view s);

}  // namespace util
