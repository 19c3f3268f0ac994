/*
 * Serializes JSON incrementally into one string. appendJsonString escapes string content byte by
 * byte. JsonWriter keeps one Level per open container plus a flag set after a key, and beforeValue
 * consults both before each key or value to decide whether a comma and an indented newline come
 * first. The writer does not check call order: callers pair begin and end calls and write a key
 * before each object value. take returns the text and resets the writer.
 */
#include "util/json_writer.hpp"

#include "util/text.hpp"

namespace util {

namespace {
const char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned cp) {
  out += "\\u";
  for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(cp >> sh) & 15];
}
}  // namespace

void appendJsonString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          if (escapeHTML)
            appendU(out, c);
          else
            out += static_cast<char>(c);
          break;
        default:
          if (c < 0x20)
            appendU(out, c);
          else
            out += static_cast<char>(c);
      }
      continue;
    }
    size_t start = i;
    auto cp = decodeUtf8(s, i);
    if (!cp) {
      out += "\\ufffd";
    } else if (*cp == 0x2028 || *cp == 0x2029) {
      appendU(out, *cp);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

void JsonWriter::newline(size_t depth) {
  if (opt_.indent.empty()) return;
  out_ += '\n';
  for (size_t i = 0; i < depth; ++i) out_ += opt_.indent;
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto& top = stack_.back();
  // The comma goes before every entry but the first. In an object the keys are the counted
  // entries, because the value after a key returns early above.
  if (top.count++ > 0) out_ += ',';
  // The depth is the number of open containers. With indent "  ", beginObject, key("a"), value(1),
  // endObject yields {, then a line with two spaces and "a": 1, then }.
  newline(stack_.size());
}

void JsonWriter::open(char c, bool isObject) {
  beforeValue();
  out_ += c;
  stack_.push_back(Level{isObject});
}

void JsonWriter::close(char c) {
  // An empty container closes right after its opener as {} or []. A non-empty one puts the closer
  // on its own line at the parent's depth.
  bool any = !stack_.empty() && stack_.back().count > 0;
  if (!stack_.empty()) stack_.pop_back();
  if (any) newline(stack_.size());
  out_ += c;
}

JsonWriter& JsonWriter::beginObject() {
  open('{', true);
  return *this;
}
JsonWriter& JsonWriter::endObject() {
  close('}');
  return *this;
}
JsonWriter& JsonWriter::beginArray() {
  open('[', false);
  return *this;
}
JsonWriter& JsonWriter::endArray() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k, opt_.escapeHTML);
  out_ += ':';
  if (!opt_.indent.empty()) out_ += ' ';
  // Makes the next beforeValue write no comma or newline, so the value follows its key directly.
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s, opt_.escapeHTML);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::value(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

// out_ is cleared after the move because a moved-from string is valid but unspecified. Resetting
// stack_ and afterKey_ lets the writer start a new document.
std::string JsonWriter::take(bool trailingNewline) {
  if (trailingNewline) out_ += '\n';
  std::string s = std::move(out_);
  out_.clear();
  stack_.clear();
  afterKey_ = false;
  return s;
}

}  // namespace util
