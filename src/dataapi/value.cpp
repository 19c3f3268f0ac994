/*
 * Builds Values through the of* constructors, keeps Object keys in first-insertion order behind a
 * hash index, and writes compact JSON by recursive descent. encode dispatches on the Value's type:
 * objects go through encodeObject, which walks Keys() so array-index keys come first in numeric
 * order, and numbers go through encodeNumber. The first failing nested value stops the walk, and
 * Marshal or MarshalJSON returns that error instead of the partial text.
 */
#include "dataapi/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace dataapi {

Value Value::ofBool(bool b) {
  Value v;
  v.type = Type::Bool;
  v.boolean = b;
  return v;
}

Value Value::ofNumber(double d) {
  Value v;
  v.type = Type::Number;
  v.number = d;
  return v;
}

Value Value::ofString(std::string s) {
  Value v;
  v.type = Type::String;
  v.str = std::move(s);
  return v;
}

Value Value::ofList(std::vector<Value> items) {
  Value v;
  v.type = Type::List;
  v.list = std::move(items);
  return v;
}

Value Value::ofObject(Object o) {
  Value v;
  v.type = Type::Object;
  v.object = std::make_shared<Object>(std::move(o));
  return v;
}

// The ten-digit limit keeps the sum below 10^10, so the uint64_t cannot overflow; "4294967295"
// itself is refused, while "4294967294" is an index and "007" is not.
bool isArrayIndex(std::string_view key) {
  if (key.empty() || key.size() > 10) return false;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
  }
  if (key.size() > 1 && key[0] == '0') return false;
  uint64_t n = 0;
  for (char c : key) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n < 4294967295ULL;
}

// Example: keys inserted "b", "2", "a", "10" give the pairs (2,1) and (10,3), so the result is
// "2", "10", "b", "a"; without index keys the stored order is returned as is.
std::vector<std::string> Object::Keys() const {
  std::vector<std::pair<uint64_t, size_t>> indices;
  std::vector<std::string> out;
  out.reserve(keys_.size());
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (isArrayIndex(keys_[i])) indices.emplace_back(std::stoull(keys_[i]), i);
  }
  if (indices.empty()) return keys_;
  std::sort(indices.begin(), indices.end());
  for (auto& [n, i] : indices) out.push_back(keys_[i]);
  for (const auto& k : keys_) {
    if (!isArrayIndex(k)) out.push_back(k);
  }
  return out;
}

// A repeated key overwrites in place, so its position stays that of its first insertion.
void Object::Set(std::string key, Value v) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    vals_[it->second] = std::move(v);
    return;
  }
  index_.emplace(key, keys_.size());
  keys_.push_back(std::move(key));
  vals_.push_back(std::move(v));
}

// index_ is keyed by std::string, so each lookup builds a temporary string from the view.
const Value* Object::Get(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &vals_[it->second];
}

bool isJSSpace(char32_t cp) {
  return (cp >= 9 && cp <= 13) || cp == 32 || cp == 160 || cp == 5760 || (cp >= 8192 && cp <= 8202) ||
         cp == 8232 || cp == 8233 || cp == 8239 || cp == 8287 || cp == 12288 || cp == 65279;
}

// Both ends stop at the first character that fails to decode. At the back, the start of the last
// character is found by stepping over at most three continuation bytes; the decode must end
// exactly at `end`. Example: "a\xC2\xA0" steps back to byte 1, decodes U+00A0 ending at 3, and
// trims to "a".
std::string_view trimJSSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    auto cp = util::decodeUtf8(s, i);
    if (!cp || !isJSSpace(*cp)) break;
    start = i;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last character.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    size_t i = b;
    auto cp = util::decodeUtf8(s, i);
    if (!cp || i != end || !isJSSpace(*cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

namespace {

util::Status encode(std::string& out, const Value& v);

// Zero and magnitudes from 1e-6 up to below 1e21 print in fixed notation, others in scientific;
// to_chars without a precision gives the shortest text that reads back to the same double.
// Example: 1e21 prints "1e+21", 1e-7 prints "1e-07" and is trimmed.
util::Status encodeNumber(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d))
    return util::fail(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
  char buf[64];
  double a = std::fabs(d);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // Two-digit negative exponents lose their leading zero: 1e-07 becomes 1e-7.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
  return {};
}

// Get cannot return null here because every key comes from Keys().
util::Status encodeObject(std::string& out, const Object& o) {
  out += '{';
  bool first = true;
  for (const auto& k : o.Keys()) {
    if (!first) out += ',';
    first = false;
    util::appendJsonString(out, k, false);
    out += ':';
    if (auto st = encode(out, *o.Get(k)); !st) return st;
  }
  out += '}';
  return {};
}

util::Status encode(std::string& out, const Value& v) {
  switch (v.type) {
    case Value::Type::Null: out += "null"; return {};
    case Value::Type::Bool: out += v.boolean ? "true" : "false"; return {};
    case Value::Type::Number: return encodeNumber(out, v.number);
    case Value::Type::String: util::appendJsonString(out, v.str, false); return {};
    case Value::Type::List: {
      out += '[';
      for (size_t i = 0; i < v.list.size(); ++i) {
        if (i) out += ',';
        if (auto st = encode(out, v.list[i]); !st) return st;
      }
      out += ']';
      return {};
    }
    case Value::Type::Object: return encodeObject(out, *v.object);
  }
  return {};
}

}  // namespace

util::Result<std::string> Object::MarshalJSON() const {
  std::string out;
  if (auto st = encodeObject(out, *this); !st) return util::fail(st.error());
  return out;
}

util::Result<std::string> Marshal(const Value& v) {
  std::string out;
  if (auto st = encode(out, v); !st) return util::fail(st.error());
  return out;
}

}  // namespace dataapi
