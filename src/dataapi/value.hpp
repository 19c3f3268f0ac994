// The values of extraction rules and results: strings, lists, ordered objects, numbers, booleans and
// null, and their compact JSON form.
//
// Objects keep the key order a JavaScript engine gives an object's own properties: array-index keys
// first in ascending numeric order, then every other key in first-insertion order. Every walk of an
// Object (extraction and output) goes through Keys().
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.hpp"

namespace dataapi {

class Object;

struct Value {
  enum class Type { Null, Bool, Number, String, List, Object };
  Type type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string str;
  std::vector<Value> list;
  std::shared_ptr<Object> object;  // never null for Type::Object

  static Value null() { return Value{}; }
  static Value ofBool(bool b);
  static Value ofNumber(double d);
  static Value ofString(std::string s);
  static Value ofList(std::vector<Value> items);
  static Value ofObject(Object o);

  bool isNull() const { return type == Type::Null; }
  bool isString() const { return type == Type::String; }
  bool isList() const { return type == Type::List; }
  bool isObject() const { return type == Type::Object; }
};

class Object {
 public:
  // Number of keys.
  size_t Len() const { return keys_.size(); }
  // The keys in JavaScript own-property order.
  std::vector<std::string> Keys() const;
  // Sets a key: an existing key keeps its position and takes the new value.
  void Set(std::string key, Value v);
  // The value of a key, or nullptr.
  const Value* Get(std::string_view key) const;
  // Compact JSON of the object, keys in Keys() order.
  util::Result<std::string> MarshalJSON() const;

 private:
  std::vector<std::string> keys_;  // first-insertion order
  std::vector<Value> vals_;        // parallel to keys_
  std::unordered_map<std::string, size_t> index_;
};

// 1 to 10 ASCII digits, "0" or without a leading zero, below 4294967295.
bool isArrayIndex(std::string_view key);

// JavaScript's white space: code points 9-13, 32, 160, 5760, 8192-8202, 8232, 8233, 8239, 8287,
// 12288 and 65279.
bool isJSSpace(char32_t cp);
// `s` without leading and trailing JavaScript white space (invalid UTF-8 is not white space).
std::string_view trimJSSpace(std::string_view s);

// Compact JSON: no added white space, `<` `>` `&` literal, U+2028/U+2029 escaped, invalid UTF-8 as
// U+FFFD. Fails only for a number that JSON cannot hold (NaN, infinities).
util::Result<std::string> Marshal(const Value& v);

}  // namespace dataapi
