/*
 * Percent-encodes and decodes URL paths and query strings, parses a query into an ordered list of
 * key/value pairs that keeps duplicates, and normalises a path. Query parsing and encoding go
 * through the query-mode unescape and escape, where '+' is read as a space and a space is written
 * as '+', so an encoded query parses back to the same pairs.
 */
#include "http/url.hpp"

#include <vector>

namespace http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns nullopt when a '%' lacks two hex digits after it, as in "a%4" or "%zz"; "%41b" gives
// "Ab". A decoded byte may be any value, including zero or '/'.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

enum class Mode { Segment, Path, Query };

// Segment mode is Path mode without '/', so a slash inside one segment is escaped as %2F; Query
// mode keeps only unreserved characters.
bool keep(unsigned char c, Mode m) {
  if (unreserved(c)) return true;
  switch (m) {
    case Mode::Path:
      // Reserved characters that are harmless inside a path (as other URL writers leave them).
      return c == '/' || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
             c == '=' || c == '@';
    case Mode::Segment:
      return c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' ||
             c == '@';
    case Mode::Query:
      return false;
  }
  return false;
}

std::string escape(std::string_view s, Mode m) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c, m)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && m == Mode::Query) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Query Query::parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair containing ';' is dropped whole, as is the empty pair from "&&"; a key without '='
    // gets an empty value.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto dk = unescapeQuery(k);
    auto dv = unescapeQuery(v);
    // A pair whose key or value fails to decode is skipped and the others are kept.
    if (!dk || !dv) continue;
    q.entries_.emplace_back(std::move(*dk), std::move(*dv));
  }
  return q;
}

// Returns the first match, or an empty string when the key is absent, which looks the same as an
// empty value; has() tells them apart.
std::string Query::get(std::string_view key) const {
  for (auto& e : entries_)
    if (e.first == key) return e.second;
  return {};
}

std::vector<std::string> Query::values(std::string_view key) const {
  std::vector<std::string> out;
  for (auto& e : entries_)
    if (e.first == key) out.push_back(e.second);
  return out;
}

bool Query::has(std::string_view key) const {
  for (auto& e : entries_)
    if (e.first == key) return true;
  return false;
}

std::string Query::encode() const {
  std::string out;
  for (auto& e : entries_) {
    if (!out.empty()) out.push_back('&');
    out += escapeQuery(e.first);
    // '=' is always written, so an entry parsed from "a" encodes as "a=".
    out.push_back('=');
    out += escapeQuery(e.second);
  }
  return out;
}

std::string escapePathSegment(std::string_view s) { return escape(s, Mode::Segment); }
std::string escapePath(std::string_view s) { return escape(s, Mode::Path); }
std::string escapeQuery(std::string_view s) { return escape(s, Mode::Query); }
std::optional<std::string> unescapePath(std::string_view s) { return unescape(s, false); }
std::optional<std::string> unescapeQuery(std::string_view s) { return unescape(s, true); }

// Splits on '/', drops empty and "." segments, and lets ".." remove the last kept one, so ".."
// above the root has no effect. Example: "/a/b/../c/" keeps a and c and, having a trailing slash,
// yields "/a/c/"; "a//b" yields "/a/b".
std::string cleanUrlPath(std::string_view p) {
  if (p.empty()) return "/";
  bool trailing = p.size() > 1 && p.back() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skipped
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (trailing && out != "/") out.push_back('/');
  return out;
}

}  // namespace http
