// A streaming JSON writer with the byte-exact forms our files and answers need: compact or indented
// output, optional HTML escaping of < > &, U+2028/U+2029 always escaped, invalid UTF-8 written as U+FFFD.
// Members are written in the order the caller gives them (callers sort map keys themselves).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace util {

struct JsonOptions {
  std::string indent;       // "" for compact output, "  " for two-space indentation
  bool escapeHTML = true;   // write < > & as \u003c \u003e \u0026
};

// Appends `s` as a JSON string literal (with quotes).
void appendJsonString(std::string& out, std::string_view s, bool escapeHTML);

class JsonWriter {
 public:
  explicit JsonWriter(JsonOptions options = {}) : opt_(std::move(options)) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(int v) { return value(static_cast<int64_t>(v)); }
  JsonWriter& value(int64_t v);
  JsonWriter& value(uint64_t v);
  JsonWriter& null();
  // Inserts already-encoded JSON text as one value.
  JsonWriter& raw(std::string_view json);

  const std::string& str() const { return out_; }
  // The text, with a trailing line feed when asked for.
  std::string take(bool trailingNewline = false);

 private:
  void beforeValue();
  void open(char c, bool isObject);
  void close(char c);
  void newline(size_t depth);

  struct Level {
    bool isObject;
    size_t count = 0;
  };
  JsonOptions opt_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

}  // namespace util
