/*
 * Parses JSON text into a JsonValue tree with a recursive-descent Parser that walks one
 * string_view using a single cursor, pos_. parseDocument calls parseValue once, and parseValue
 * dispatches on the first non-space byte to the object, array, string, literal or number routine.
 * Objects and arrays recurse back into parseValue one level deeper, and every routine leaves pos_
 * just past what it consumed. Any failure returns at once through bad(), which reports the byte at
 * pos_ and its offset, and the partly built tree is dropped.
 */
#include "util/json_reader.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace util {

// Walks members from the back, so with duplicate keys the last one wins: {"a":1,"a":2} gives 2. An
// absent key, or a value that is not an object and so has no members, gives nullptr.
const JsonValue* JsonValue::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

const char* jsonTypeName(JsonValue::Type t) {
  switch (t) {
    case JsonValue::Type::Null: return "null";
    case JsonValue::Type::Bool: return "bool";
    case JsonValue::Type::Number: return "number";
    case JsonValue::Type::String: return "string";
    case JsonValue::Type::Array: return "array";
    case JsonValue::Type::Object: return "object";
  }
  // Reached only for a value outside the enumerators.
  return "value";
}

namespace {

class Parser {
 public:
  Parser(std::string_view s, JsonReadOptions o) : s_(s), opt_(o) {}

  Result<JsonValue> parseDocument() {
    JsonValue v;
    if (auto st = parseValue(v, 0); !st) return fail(st.error());
    skipSpace();
    if (pos_ != s_.size()) return bad("after top-level value");
    return v;
  }

 private:
  // Builds the Invalid error for the byte at pos_. Printable ASCII is shown in quotes and other
  // bytes as two hex digits, followed by the offset; at end of input the message says so instead.
  Unexpected bad(std::string_view context) {
    if (pos_ >= s_.size()) return fail("unexpected end of JSON input", ErrorKind::Invalid);
    auto c = static_cast<unsigned char>(s_[pos_]);
    std::string shown = (c >= 0x20 && c < 0x7f) ? fmt::format("'{}'", static_cast<char>(c))
                                                 : fmt::format("byte 0x{:02x}", c);
    return fail(fmt::format("invalid character {} {} (offset {})", shown, context, pos_), ErrorKind::Invalid);
  }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  // substr clamps at the end of input, so a cut-off word like "tru" fails the compare instead of
  // reading past the end. pos_ moves only on a match.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Status parseValue(JsonValue& v, size_t depth) {
    skipSpace();
    if (pos_ >= s_.size()) return bad("looking for beginning of value");
    char c = s_[pos_];
    // Objects and arrays get depth + 1, so the top-level container is at depth 1 and a container
    // nested n deep is checked against maxDepth as n.
    switch (c) {
      case '{': return parseObject(v, depth + 1);
      case '[': return parseArray(v, depth + 1);
      case '"':
        v.type = JsonValue::Type::String;
        return parseString(v.text);
      case 't':
      case 'f':
      // All three words are tried whatever letter started the value, so "nul" or "nope" fall
      // through to the literal error.
      case 'n':
        if (literal("true")) {
          v.type = JsonValue::Type::Bool;
          v.boolean = true;
          return {};
        }
        if (literal("false")) {
          v.type = JsonValue::Type::Bool;
          return {};
        }
        if (literal("null")) {
          v.type = JsonValue::Type::Null;
          return {};
        }
        return bad("in literal");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parseNumber(v);
        return bad("looking for beginning of value");
    }
  }

  Status parseObject(JsonValue& v, size_t depth) {
    // With the default maxDepth of 1000, the 1001st nested level fails here before any of its
    // content is read.
    if (depth > opt_.maxDepth) return fail("exceeded max depth", ErrorKind::Invalid);
    v.type = JsonValue::Type::Object;
    // Skips the opening brace that parseValue saw.
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return bad("looking for beginning of object key string");
      std::string key;
      if (auto st = parseString(key); !st) return st;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return bad("after object key");
      ++pos_;
      // The member is appended before its value is parsed so the value is built in place. A
      // duplicate key simply adds another member.
      v.members.push_back(JsonMember{std::move(key), JsonValue{}});
      if (auto st = parseValue(v.members.back().second, depth); !st) return st;
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        // After a comma the loop demands a key string, so a trailing comma as in {"a":1,} fails at
        // the closing brace.
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return bad("after object key:value pair");
    }
  }

  Status parseArray(JsonValue& v, size_t depth) {
    if (depth > opt_.maxDepth) return fail("exceeded max depth", ErrorKind::Invalid);
    v.type = JsonValue::Type::Array;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      // Each element is appended first and then filled in place. After a comma parseValue runs
      // again, so [1,] fails at ']' as not a beginning of value.
      v.items.emplace_back();
      if (auto st = parseValue(v.items.back(), depth); !st) return st;
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return bad("after array element");
    }
  }

  // Checks the JSON number grammar without converting anything. The literal is kept exactly as
  // written, so precision and form are left to the typed decoder.
  Status parseNumber(JsonValue& v) {
    size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return bad("in numeric literal");
    // A leading zero ends the integer part. For "01" only "0" is taken, and the caller then fails
    // on the '1'.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      // A digit must follow the decimal point and the exponent marker or its sign, so "1." and
      // "1e" are rejected.
      if (!digit()) return bad("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return bad("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    v.type = JsonValue::Type::Number;
    v.text.assign(s_.substr(start, pos_ - start));
    return {};
  }

  // Reads exactly four hex digits of either case at pos_ and returns their value, 0 to 0xffff. It
  // returns -1 if fewer than four bytes remain or one of them is not hex, and pos_ advances only
  // on success.
  int hex4() {
    if (pos_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return -1;
    }
    pos_ += 4;
    return v;
  }

  Status parseString(std::string& out) {
    // Callers enter only with pos_ on the opening quote. out is appended to, not cleared.
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) return bad("in string literal");
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      // Raw control bytes are not allowed inside JSON strings; they must be escaped.
      if (c < 0x20) return bad("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return bad("in string escape code");
        char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            int u = hex4();
            if (u < 0) return bad("in \\u hexadecimal character escape");
            char32_t cp = static_cast<char32_t>(u);
            if (cp >= 0xd800 && cp < 0xdc00) {
              // A high surrogate pairs only with an immediately following low surrogate escape.
              if (s_.substr(pos_, 2) == "\\u") {
                size_t save = pos_;
                pos_ += 2;
                int lo = hex4();
                if (lo >= 0xdc00 && lo < 0xe000) {
                  cp = 0x10000 + ((cp - 0xd800) << 10) + (static_cast<char32_t>(lo) - 0xdc00);
                } else {
                  // Rewinding leaves the second escape to be read on its own on the next pass. A
                  // high surrogate followed by a non-low escape therefore gives U+FFFD and then
                  // whatever that escape decodes to.
                  pos_ = save;
                  cp = 0xfffd;
                }
              } else {
                cp = 0xfffd;
              }
            } else if (cp >= 0xdc00 && cp < 0xe000) {
              // A low surrogate with no high surrogate before it.
              cp = 0xfffd;
            }
            appendUtf8(out, cp);
            break;
          }
          default:
            // Steps back so the error offset points at the bad escape letter rather than past it.
            --pos_;
            return bad("in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      // A valid multibyte sequence is copied byte for byte. On an invalid one, decodeUtf8 advances
      // a single byte, so each stray byte becomes its own U+FFFD.
      size_t start = pos_;
      if (decodeUtf8(s_, pos_))
        out.append(s_.substr(start, pos_ - start));
      else
        out += "\xef\xbf\xbd";
    }
  }

  std::string_view s_;
  JsonReadOptions opt_;
  size_t pos_ = 0;
};

}  // namespace

// Each call uses a fresh Parser, so no state carries over between documents.
Result<JsonValue> parseJson(std::string_view text, JsonReadOptions options) {
  return Parser(text, options).parseDocument();
}

}  // namespace util
