// A strict JSON reader (RFC 8259) that builds a small document tree. It keeps what a typed decoder
// needs to be exact: object members in source order with duplicates kept, and number literals as their
// source text. Invalid UTF-8 and lone surrogate escapes in strings decode to U+FFFD.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace util {

struct JsonMember;

struct JsonValue {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // decoded string, or the number literal exactly as written
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // in source order, duplicates kept

  bool isNull() const { return type == Type::Null; }
  bool isObject() const { return type == Type::Object; }
  bool isArray() const { return type == Type::Array; }
  bool isString() const { return type == Type::String; }
  // The last member with exactly this key, or nullptr.
  const JsonValue* find(std::string_view key) const;
};

struct JsonMember {
  std::string first;  // the key
  JsonValue second;   // the value
};

const char* jsonTypeName(JsonValue::Type t);

struct JsonReadOptions {
  size_t maxDepth = 1000;
};

// Parses exactly one JSON value surrounded by optional white space. Failures have kind Invalid.
Result<JsonValue> parseJson(std::string_view text, JsonReadOptions options = {});

}  // namespace util
