/*
 * Turns the text of a rules tag into a Value. ParseRelaxed first tries strict JSON: TokenReader
 * yields tokens, and a state machine checks where commas, colons and closers may stand.
 * decodeValue and decodeToken then build the Value recursively, up to kMaxRulesNesting levels. If
 * that fails, tokenize reads the relaxed form (bare names and selectors, single-quoted strings,
 * trailing commas) into RelaxedTokens. tokensToJSON writes those tokens back as JSON text, which
 * is decoded strictly again, and only that second failure is reported.
 */
#include "dataapi/rules.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <algorithm>

#include "util/text.hpp"

namespace dataapi {

namespace {

// --- Strict JSON: a token reader that keeps number literals as text ------------------------------

struct JsonToken {
  // Commas and colons never become tokens, because next() consumes them while it advances the
  // state.
  enum class Type { Delim, String, Number, Bool, Null, End };
  Type type = Type::End;
  char delim = 0;
  bool boolean = false;
  std::string text;  // decoded string, or the number literal
};

// Reads a JSON text token by token, checking commas and colons between the tokens it returns the way
// a streaming decoder does: it rejects what does not fit where it stands.
class TokenReader {
 public:
  explicit TokenReader(std::string_view s) : s_(s) {}

  // Returns one value, key or bracket token, End at the end of input, or an error when the byte
  // does not fit the current state.
  util::Result<JsonToken> next();
  // Whether another element or member follows: the next significant byte is not a closing delimiter.
  bool more() {
    skipSpace();
    return pos_ < s_.size() && s_[pos_] != ']' && s_[pos_] != '}';
  }

 private:
  // TopValue is the state before and after the top-level value. ArrayStart and ObjectStart follow
  // an opener, and ArrayValue and ObjectKey follow a comma. ObjectColon follows a key, ObjectValue
  // follows its colon, and ArrayComma and ObjectComma follow a finished element or member.
  enum class State { TopValue, ArrayStart, ArrayValue, ArrayComma, ObjectStart, ObjectKey, ObjectColon, ObjectValue, ObjectComma };

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Key positions (ObjectStart, ObjectKey) are not value positions, so {1:2} fails at the 1.
  bool valueAllowed() const {
    return state_ == State::TopValue || state_ == State::ArrayStart || state_ == State::ArrayValue ||
           state_ == State::ObjectValue;
  }
  // At TopValue the state stays put, so a second top-level value is still read as a token, and
  // decodeJSON then rejects it as trailing content.
  void valueEnd() {
    if (state_ == State::ArrayStart || state_ == State::ArrayValue) state_ = State::ArrayComma;
    else if (state_ == State::ObjectValue) state_ = State::ObjectComma;
  }
  util::Unexpected unexpected(char c) const {
    return util::fail(fmt::format("invalid character {} at offset {}", charText(c), pos_), util::ErrorKind::Invalid);
  }
  static std::string charText(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c == '\'' ? std::string("\\'") : std::string(1, c));
    return fmt::format("'\\x{:02x}'", u);
  }
  util::Result<std::string> readString();
  util::Result<std::string> readNumber();
  util::Status readLiteral(std::string_view word);

  std::string_view s_;
  size_t pos_ = 0;
  State state_ = State::TopValue;
  // The states of enclosing containers: one is pushed at each '[' or '{' and restored when it
  // closes.
  std::vector<State> stack_;
};

util::Result<JsonToken> TokenReader::next() {
  for (;;) {
    skipSpace();
    if (pos_ >= s_.size()) {
      JsonToken t;
      t.type = JsonToken::Type::End;
      return t;
    }
    char c = s_[pos_];
    JsonToken t;
    switch (c) {
      case '[':
      case '{':
        if (!valueAllowed()) return unexpected(c);
        ++pos_;
        // Saves the enclosing state so it can be restored when this container closes.
        stack_.push_back(state_);
        state_ = c == '[' ? State::ArrayStart : State::ObjectStart;
        t.type = JsonToken::Type::Delim;
        t.delim = c;
        return t;
      case ']':
      case '}':
        // A closer is allowed only right after its opener or after an element or member. So [1,]
        // fails at the ']' (the comma left ArrayValue), and [} fails because ArrayStart does not
        // admit '}'. Normal path for [1,2]: '[' pushes TopValue, 1 moves to ArrayComma, ',' to
        // ArrayValue, 2 to ArrayComma, and ']' pops TopValue.
        if (c == ']' ? (state_ != State::ArrayStart && state_ != State::ArrayComma)
                     : (state_ != State::ObjectStart && state_ != State::ObjectComma))
          return unexpected(c);
        ++pos_;
        // Restoring the state and then calling valueEnd marks the whole container as one finished
        // value in its parent.
        state_ = stack_.back();
        stack_.pop_back();
        valueEnd();
        t.type = JsonToken::Type::Delim;
        t.delim = c;
        return t;
      case ':':
        if (state_ != State::ObjectColon) return unexpected(c);
        ++pos_;
        state_ = State::ObjectValue;
        // Separators are consumed and the loop reads on, so callers never see them.
        continue;
      case ',':
        if (state_ == State::ArrayComma) {
          ++pos_;
          state_ = State::ArrayValue;
          continue;
        }
        if (state_ == State::ObjectComma) {
          ++pos_;
          state_ = State::ObjectKey;
          continue;
        }
        return unexpected(c);
      case '"': {
        // A string in key position is a key; anywhere a value may start, it is a value.
        bool key = state_ == State::ObjectStart || state_ == State::ObjectKey;
        if (!key && !valueAllowed()) return unexpected(c);
        auto str = readString();
        if (!str) return util::fail(str.error());
        if (key) state_ = State::ObjectColon;
        else valueEnd();
        t.type = JsonToken::Type::String;
        t.text = std::move(*str);
        return t;
      }
      default:
        if (!valueAllowed()) return unexpected(c);
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto num = readNumber();
          if (!num) return util::fail(num.error());
          t.type = JsonToken::Type::Number;
          t.text = std::move(*num);
        } else if (c == 't' || c == 'f') {
          if (auto st = readLiteral(c == 't' ? "true" : "false"); !st) return util::fail(st.error());
          t.type = JsonToken::Type::Bool;
          t.boolean = c == 't';
        } else if (c == 'n') {
          if (auto st = readLiteral("null"); !st) return util::fail(st.error());
          t.type = JsonToken::Type::Null;
        } else {
          return unexpected(c);
        }
        valueEnd();
        return t;
    }
  }
}

// Matches the rest of the literal byte by byte. Running out mid-word is an end-of-input error,
// while a wrong byte such as the x in trux is reported by character.
util::Status TokenReader::readLiteral(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (pos_ >= s_.size()) return util::fail("unexpected end of JSON input", util::ErrorKind::Invalid);
    if (s_[pos_] != word[i]) return unexpected(s_[pos_]);
    ++pos_;
  }
  return {};
}

// Follows the JSON number grammar and returns the literal as text: an optional minus, a single 0
// or a run of digits, then an optional fraction and exponent, each needing at least one digit. A
// leading zero ends the integer part, so 01 reads 0 and then fails at the 1.
util::Result<std::string> TokenReader::readNumber() {
  size_t start = pos_;
  auto digit = [&](size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
  // Tells input that ends mid-number apart from a wrong byte at that place.
  auto endOrBad = [&]() -> util::Unexpected {
    if (pos_ >= s_.size()) return util::fail("unexpected end of JSON input", util::ErrorKind::Invalid);
    return unexpected(s_[pos_]);
  };
  if (s_[pos_] == '-') ++pos_;
  if (!digit(pos_)) return endOrBad();
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (!digit(pos_)) return endOrBad();
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) return endOrBad();
    while (digit(pos_)) ++pos_;
  }
  return std::string(s_.substr(start, pos_ - start));
}

// The value of one hex digit, or -1 for any other byte.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

util::Result<std::string> TokenReader::readString() {
  ++pos_;  // the opening quote
  std::string out;
  // The value of the four hex digits at `at`, or -1 if fewer than four bytes remain or one of them
  // is not a hex digit.
  auto hex4 = [&](size_t at) -> int {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      int h = hexValue(s_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  while (pos_ < s_.size()) {
    auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    // Raw bytes below 0x20 must be escaped in JSON, so a literal newline inside a string fails.
    if (c < 0x20) return util::fail(fmt::format("invalid control character in string at offset {}", pos_), util::ErrorKind::Invalid);
    if (c == '\\') {
      // A backslash as the last byte leaves the loop and reports end of input.
      if (pos_ + 1 >= s_.size()) break;
      char e = s_[pos_ + 1];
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
          int v = hex4(pos_ + 2);
          if (v < 0) return util::fail(fmt::format("invalid \\u escape in string at offset {}", pos_), util::ErrorKind::Invalid);
          pos_ += 6;
          char32_t cp = static_cast<char32_t>(v);
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate pairs with an escaped low surrogate that follows; alone it is U+FFFD.
            int lo = (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') ? hex4(pos_ + 2) : -1;
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
              pos_ += 6;
            } else {
              // Only the high escape is consumed; a following escape that is not a low surrogate
              // is decoded on its own on the next pass.
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            // A low surrogate with no high one before it is also replaced.
            cp = 0xFFFD;
          }
          util::appendUtf8(out, cp);
          // pos_ has already moved past the escape, so the shared pos_ += 2 below is skipped.
          continue;
        }
        default:
          return util::fail(fmt::format("invalid escape in string at offset {}", pos_), util::ErrorKind::Invalid);
      }
      pos_ += 2;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    // Non-ASCII bytes: a valid UTF-8 sequence is copied as written, and an invalid one is replaced
    // with U+FFFD.
    size_t start = pos_;
    if (util::decodeUtf8(s_, pos_)) {
      out.append(s_.substr(start, pos_ - start));
    } else {
      util::appendUtf8(out, 0xFFFD);
    }
  }
  return util::fail("unexpected end of JSON input", util::ErrorKind::Invalid);
}

util::Result<Value> decodeValue(TokenReader& r, int depth);

// Scalars map straight to Values. For a container, elements or members are read while more() sees
// no closing byte, then next() consumes the closer. A closer of the wrong kind, or one after a
// trailing comma, fails inside next().
util::Result<Value> decodeToken(TokenReader& r, JsonToken t, int depth) {
  switch (t.type) {
    case JsonToken::Type::End: return util::fail("unexpected end of JSON input", util::ErrorKind::Invalid);
    case JsonToken::Type::Null: return Value::null();
    case JsonToken::Type::Bool: return Value::ofBool(t.boolean);
    case JsonToken::Type::String: return Value::ofString(std::move(t.text));
    case JsonToken::Type::Number: {
      // Out-of-range literals become infinities or zero rather than failing.
      double d = std::strtod(t.text.c_str(), nullptr);
      return Value::ofNumber(d);
    }
    case JsonToken::Type::Delim: break;
  }
  if (t.delim == '[') {
    std::vector<Value> items;
    while (r.more()) {
      auto v = decodeValue(r, depth + 1);
      if (!v) return v;
      items.push_back(std::move(*v));
    }
    auto close = r.next();
    if (!close) return util::fail(close.error());
    if (close->type == JsonToken::Type::End) return util::fail("unexpected end of JSON input", util::ErrorKind::Invalid);
    return Value::ofList(std::move(items));
  }
  if (t.delim == '{') {
    Object obj;
    while (r.more()) {
      // next() has already checked that this string stands in key position; the value read after
      // it picks up the colon on the way.
      auto key = r.next();
      if (!key) return util::fail(key.error());
      if (key->type != JsonToken::Type::String) {
        if (key->type == JsonToken::Type::End) return util::fail("unexpected end of JSON input", util::ErrorKind::Invalid);
        return util::fail("object key is not a string", util::ErrorKind::Invalid);
      }
      auto v = decodeValue(r, depth + 1);
      if (!v) return v;
      obj.Set(std::move(key->text), std::move(*v));
    }
    auto close = r.next();
    if (!close) return util::fail(close.error());
    if (close->type == JsonToken::Type::End) return util::fail("unexpected end of JSON input", util::ErrorKind::Invalid);
    return Value::ofObject(std::move(obj));
  }
  return util::fail("unexpected delimiter " + util::quote(std::string(1, t.delim)), util::ErrorKind::Invalid);
}

util::Result<Value> decodeValue(TokenReader& r, int depth) {
  // Depth counts containers from 0 at the top. The check runs before reading, so a value nested
  // beyond kMaxRulesNesting fails without being read.
  if (depth > kMaxRulesNesting)
    return util::fail(fmt::format("rules nested deeper than {} levels", kMaxRulesNesting), util::ErrorKind::Invalid);
  auto t = r.next();
  if (!t) return util::fail(t.error());
  return decodeToken(r, std::move(*t), depth);
}

// --- The relaxed form -----------------------------------------------------------------------------

// Pseudo-class names that let a ':' continue a bare word, tried in this order.
constexpr std::string_view kWordPseudos[] = {
    "first",        "last",          "nth-child",  "nth-of-type", "first-child",    "last-child",
    "first-of-type", "last-of-type", "only-child", "only-of-type", "hover",         "focus",
    "active",       "visited",       "disabled",   "enabled",     "checked",        "empty",
    "root",         "target",        "not",        "before",      "after",          "nth-last-child",
    "nth-last-of-type"};

// The JavaScript white-space character at s[i], or 0 bytes when there is none.
size_t jsSpaceAt(std::string_view s, size_t i) {
  size_t j = i;
  auto cp = util::decodeUtf8(s, j);
  return cp && isJSSpace(*cp) ? j - i : 0;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Just past the bracket clause that starts at s[i] == '[' (quotes inside skipped whole), or the end.
size_t skipBracket(std::string_view s, size_t i) {
  // Counts nested brackets, so [a[b]] ends after its second ']'; an unclosed clause runs to the
  // end of s.
  int depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
      i = std::min(j + 1, s.size());
      continue;
    }
    if (c == '[') ++depth;
    if (c == ']' && --depth == 0) return i + 1;
    ++i;
  }
  return s.size();
}

bool pseudoFollows(std::string_view s, size_t colon) {
  // The match is by prefix, so in a:first-child the ':' stays inside the word, while in title: h1
  // the word ends at the colon.
  std::string_view rest = s.substr(colon + 1);
  for (auto name : kWordPseudos) {
    if (rest.starts_with(name)) return true;
  }
  return false;
}

RelaxedToken::Type wordType(std::string_view w) {
  // null is typed Boolean too, since both are written out bare. Identifiers (h1) and selectors
  // (div.x) differ only in type, and both become quoted strings.
  if (w == "true" || w == "false" || w == "null") return RelaxedToken::Type::Boolean;
  if (w.find_first_of(".#@[ ") == std::string_view::npos) return RelaxedToken::Type::Identifier;
  return RelaxedToken::Type::Selector;
}

bool isNumberWord(std::string_view w) {
  // An optional minus, digits, and an optional fraction with at least one digit: -12.5 is a
  // number, while 1. and 1e5 are not and end up quoted as strings.
  size_t i = 0;
  if (i < w.size() && w[i] == '-') ++i;
  size_t d = i;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
  if (i == d) return false;
  if (i == w.size()) return true;
  if (w[i] != '.') return false;
  size_t f = ++i;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
  return i > f && i == w.size();
}

}  // namespace

// Strict decoding: only End may follow the value, so "1 2" fails as trailing content.
util::Result<Value> decodeJSON(std::string_view text) {
  TokenReader r(text);
  auto v = decodeValue(r, 0);
  if (!v) return v;
  auto t = r.next();
  if (!t) return util::fail(t.error());
  if (t->type != JsonToken::Type::End) return util::fail("unexpected trailing content", util::ErrorKind::Invalid);
  return v;
}

// Example: {title: h1, links: ["a", {href: @href}],} gives tokens that tokensToJSON writes as
// {"title":"h1","links":["a",{"href":"@href"}]}. Here h1 is an Identifier, @href a Selector, and
// the '[' before a quote an LBracket.
std::vector<RelaxedToken> tokenize(std::string_view s) {
  using T = RelaxedToken::Type;
  std::vector<RelaxedToken> out;
  size_t i = 0;
  auto simple = [&](T type, char c) {
    out.push_back(RelaxedToken{type, std::string(1, c)});
    ++i;
  };
  while (i < s.size()) {
    if (size_t n = jsSpaceAt(s, i)) {
      i += n;
      continue;
    }
    char c = s[i];
    if (c == '{') { simple(T::LBrace, c); continue; }
    if (c == '}') { simple(T::RBrace, c); continue; }
    if (c == ',') { simple(T::Comma, c); continue; }
    if (c == ':') { simple(T::Colon, c); continue; }
    if (c == ']') { simple(T::RBracket, c); continue; }
    // Only a letter or '_' after the '[', with white space skipped, makes it part of a word; ["a"]
    // and [1] open an array.
    if (c == '[') {
      size_t j = i + 1;
      while (j < s.size()) {
        size_t n = jsSpaceAt(s, j);
        if (!n) break;
        j += n;
      }
      if (!(j < s.size() && (isAsciiLetter(s[j]) || s[j] == '_'))) {
        simple(T::LBracket, c);
        continue;
      }
      // An attribute selector such as [data-id]: a bare word.
    }
    // Quoted text is kept as written, escapes included, up to the matching quote; an unclosed
    // quote runs to the end of s.
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
      size_t end = std::min(j, s.size());
      RelaxedToken t{T::String, std::string(s.substr(i + 1, end - (i + 1))), true, c};
      out.push_back(std::move(t));
      i = std::min(end + 1, s.size());
      continue;
    }
    // A bare word: to the first ',', '{' or '}', or a ':' not followed by a pseudo-class name.
    size_t start = i;
    while (i < s.size()) {
      char d = s[i];
      if (d == ',' || d == '{' || d == '}') break;
      if (d == ':' && !pseudoFollows(s, i)) break;
      // Brackets are skipped whole, so a comma or colon inside [data-x="a,b"] does not end the
      // word.
      if (d == '[') {
        i = skipBracket(s, i);
        continue;
      }
      ++i;
    }
    std::string word(s.substr(start, i - start));
    // Number words are typed first, so 12 stays a number while 1e5 falls through to wordType.
    T type = isNumberWord(word) ? T::Number : wordType(word);
    out.push_back(RelaxedToken{type, std::move(word)});
  }
  return out;
}

// Puts a backslash before each '"' that is not already escaped, judged by the parity of the
// backslashes just before it. So a"b becomes a\"b, a\"b stays as it is, and a\\"b gains one.
std::string escapeBareQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t backslashes = 0;
  for (char c : s) {
    if (c == '"' && backslashes % 2 == 0) out += '\\';
    out += c;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return out;
}

// Structural tokens, numbers and booleans are copied as they are. Identifiers and selectors are
// wrapped in double quotes without escaping, and strings are rewritten according to their quote.
std::string tokensToJSON(const std::vector<RelaxedToken>& tokens) {
  using T = RelaxedToken::Type;
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    switch (t.type) {
      case T::LBrace:
      case T::RBrace:
      case T::LBracket:
      case T::RBracket:
      case T::Colon:
        out += t.value;
        break;
      case T::Comma:
        // A comma right before '}' or ']' is dropped, so trailing commas pass here although strict
        // JSON rejects them.
        if (i + 1 < tokens.size() && (tokens[i + 1].type == T::RBrace || tokens[i + 1].type == T::RBracket)) break;
        out += ',';
        break;
      case T::Number:
      case T::Boolean:
        out += t.value;
        break;
      case T::String:
        out += '"';
        // Single-quoted text: \' becomes a plain ', and the double quotes inside are escaped for
        // the new delimiters. Double-quoted text already uses JSON escapes and is copied as it is.
        if (t.quote == '\'') {
          std::string v;
          v.reserve(t.value.size());
          for (size_t k = 0; k < t.value.size(); ++k) {
            if (t.value[k] == '\\' && k + 1 < t.value.size() && t.value[k + 1] == '\'') {
              v += '\'';
              ++k;
            } else {
              v += t.value[k];
            }
          }
          out += escapeBareQuotes(v);
        } else {
          out += t.value;
        }
        out += '"';
        break;
      case T::Identifier:
      case T::Selector:
        out += '"';
        out += t.value;
        out += '"';
        break;
    }
  }
  return out;
}

Result<Value> ParseRelaxed(std::string_view text) {
  // Strict JSON wins whenever it parses. The relaxed rewrite is tried only after a failure, and
  // its error, not the strict one, becomes the rulesParse error.
  if (auto v = decodeJSON(text)) return std::move(*v);
  auto again = decodeJSON(tokensToJSON(tokenize(text)));
  if (!again) return Error::rulesParse(again.error());
  return std::move(*again);
}

}  // namespace dataapi
