// URL pieces the server and its handlers need: query parsing and percent-escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Decoded query parameters in the order they appear; a key may repeat.
class Query {
 public:
  // Parses `a=1&b=2&a=3`: '+' is a space, %XX escapes are decoded. Pairs with a bad escape or a ';'
  // in them are skipped (the rest is still parsed).
  static Query parse(std::string_view rawQuery);

  std::string get(std::string_view key) const;  // the first value, "" when absent
  std::vector<std::string> values(std::string_view key) const;
  bool has(std::string_view key) const;
  void add(std::string key, std::string value) { entries_.emplace_back(std::move(key), std::move(value)); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  // `k=v&k2=v2` with keys and values query-escaped, in entry order.
  std::string encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Escapes a text for use as one URL path segment (a '/' becomes %2F).
std::string escapePathSegment(std::string_view s);
// Escapes a whole URL path: like a segment, but '/' stays.
std::string escapePath(std::string_view s);
// Escapes a text for a query key or value (a space becomes '+').
std::string escapeQuery(std::string_view s);
// Decodes %XX escapes ('+' stays '+'); nullopt on a malformed escape.
std::optional<std::string> unescapePath(std::string_view s);
// Decodes %XX escapes and '+' as space; nullopt on a malformed escape.
std::optional<std::string> unescapeQuery(std::string_view s);

// Lexically cleans a URL path: a leading '/', no "." or ".." elements, no doubled slashes; a trailing
// slash is kept (except that the result of cleaning is never "//"). "" becomes "/".
std::string cleanUrlPath(std::string_view p);

}  // namespace http
