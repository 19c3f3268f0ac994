/*
 * Provides UTF-8 decoding and encoding plus small string helpers. decodeUtf8 is the one decoder:
 * quote, validUtf8 and the JSON reader and writer step through text with it and rely on it
 * advancing one byte past any invalid sequence. quote pairs it with printable to escape text for
 * messages. The remaining helpers work on ASCII only and leave other bytes alone.
 */
#include "util/text.hpp"

#include <charconv>

namespace util {

namespace {

// Classifies the code points that quote must escape: C0 and C1 controls, DEL, the soft hyphen,
// zero-width, direction and other invisible formatting characters, the line and paragraph
// separators, the byte-order mark, U+FFF9–U+FFFB, U+FFFE, U+FFFF and the BMP private-use block.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp >= 0x80 && cp <= 0x9f) return false;
  if (cp == 0xad || (cp >= 0x200b && cp <= 0x200f) || cp == 0x2028 || cp == 0x2029) return false;
  if ((cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x206f)) return false;
  if (cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb) || cp == 0xfffe || cp == 0xffff) return false;
  if (cp >= 0xe000 && cp <= 0xf8ff) return false;  // private use
  return true;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    auto cp = decodeUtf8(s, i);
    // An invalid sequence escapes only its first byte and the loop resumes at the next byte, so a
    // lone 0xff byte becomes \xff.
    if (!cp) {
      auto b = static_cast<unsigned char>(s[start]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      continue;
    }
    // Named escapes are checked before printability; each continue moves on to the next character.
    switch (*cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // A printable character is copied as its original bytes.
    if (printable(*cp)) {
      out.append(s.substr(start, i - start));
    } else if (*cp < 0x80) {
      out += "\\x";
      out += kHex[*cp >> 4];
      out += kHex[*cp & 15];
    } else if (*cp <= 0xffff) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(*cp >> sh) & 15];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(*cp >> sh) & 15];
    }
  }
  out += '"';
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  // Only A–Z change; bytes of non-ASCII characters are left as they are.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Folds ASCII letters only, so non-ASCII letters in different cases compare unequal.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// substr clamps, so a prefix longer than s simply fails the compare.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
  // The size check must come first: otherwise s.size() - suffix.size() would wrap around and
  // substr would throw out_of_range.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  // Empty input, or input made only of trim characters, yields an empty view.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::string_view trimSpace(std::string_view s) { return trimChars(s, " \t\n\v\f\r"); }

// Always returns at least one part: "" gives one empty part, "a,,b" gives "a", "", "b", and a
// trailing separator gives a trailing empty part. The parts are views into s, so s must outlive
// them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::optional<char32_t> decodeUtf8(std::string_view s, size_t& i) {
  // The caller must ensure i < s.size(), because s[i] is read unchecked.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  // Continuation bytes 0x80–0xbf, and lead bytes 0xc0, 0xc1 and 0xf5–0xff, fall to the final else
  // and are rejected.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  if (i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    // For e2 82 ac: the lead gives 0x2, then (0x2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2c =
    // 0x20ac.
    cp = (cp << 6) | (b & 0x3f);
  }
  // min rejects overlong forms such as e0 80 80. The other tests reject values above U+10FFFF, as
  // produced by f4 90 80 80, and UTF-16 surrogates.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

// Writes 1 to 4 bytes chosen by the magnitude of cp, without checking the value.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size())
    if (!decodeUtf8(s, i)) return false;
  return true;
}

// Two lowercase hex digits per byte, high nibble first: bytes 0x0a, 0xff give "0aff".
std::string hexLower(const uint8_t* data, size_t n) {
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts no leading '+' or white space, and overflow sets result_out_of_range. p
  // short of the end means trailing characters, as in "12a". Each of these cases gives nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace util
