// Typed decoding of config.json. The file is first parsed into a tree (syntax errors are found there);
// this file then walks the tree against the schema. Object keys match a field exactly or without regard
// to letter case, unknown keys are skipped without looking at their values, a null leaves a scalar as it
// is and empties a list or map, and any value of the wrong type makes the whole decode fail so that the
// caller can set the file aside instead of running on half of it.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "config/internal.hpp"
#include "util/text.hpp"

namespace config::internal {

namespace {

using util::JsonValue;

// Letter-case folding for key matching: ASCII letters, plus the two non-ASCII characters whose case
// folding lands on an ASCII letter (U+017F long s and U+212A Kelvin sign), so that every spelling that
// differs only in letter case finds its field.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 3;
    } else {
      char c = key[i++];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

bool keyMatches(std::string_view key, std::string_view field) {
  return key == field || foldKey(key) == util::asciiLower(field);
}

std::string describe(const JsonValue& v) {
  std::string got = util::jsonTypeName(v.type);
  if (v.type == JsonValue::Type::Number) {
    std::string_view lit = v.text;
    got += ' ';
    if (lit.size() > 40) {
      got += lit.substr(0, 40);
      got += "...";
    } else {
      got += lit;
    }
  }
  return got;
}

util::Unexpected mismatch(const JsonValue& v, std::string_view want, const std::string& where) {
  return util::fail(
      fmt::format("{}: cannot use {} as {}", where.empty() ? "top level" : where, describe(v), want),
      util::ErrorKind::Invalid);
}

util::Status decodeBool(const JsonValue& v, bool& out, const std::string& where) {
  if (v.isNull()) return {};
  if (v.type != JsonValue::Type::Bool) return mismatch(v, "bool", where);
  out = v.boolean;
  return {};
}

util::Status decodeString(const JsonValue& v, std::string& out, const std::string& where) {
  if (v.isNull()) return {};
  if (!v.isString()) return mismatch(v, "string", where);
  out = v.text;
  return {};
}

// Integers take only plain decimal literals within the target's range ("80.0", "1e2" do not fit).
template <class T>
util::Status decodeInt(const JsonValue& v, T& out, const std::string& where, std::string_view typeName) {
  if (v.isNull()) return {};
  if (v.type != JsonValue::Type::Number) return mismatch(v, typeName, where);
  auto n = util::parseInt64(v.text);
  if (!n || *n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      *n > static_cast<int64_t>(std::numeric_limits<T>::max()))
    return mismatch(v, typeName, where);
  out = static_cast<T>(*n);
  return {};
}

template <class T>
struct Field {
  std::string_view name;
  util::Status (*decode)(const JsonValue& v, T& out, const std::string& where);
};

template <class T, size_t N>
util::Status decodeObject(const JsonValue& v, T& out, const std::array<Field<T>, N>& fields,
                          std::string_view typeName, const std::string& where) {
  if (v.isNull()) return {};
  if (!v.isObject()) return mismatch(v, typeName, where);
  for (const auto& [key, val] : v.members) {
    const Field<T>* field = nullptr;
    for (const auto& f : fields)
      if (key == f.name) field = &f;
    if (!field)
      for (const auto& f : fields)
        if (!field && keyMatches(key, f.name)) field = &f;
    if (!field) continue;
    std::string at = where.empty() ? std::string(field->name) : where + "." + std::string(field->name);
    if (auto st = field->decode(val, out, at); !st) return st;
  }
  return {};
}

// An array replaces the list as a whole; null empties it.
template <class T, class DecodeElem>
util::Status decodeList(const JsonValue& v, std::vector<T>& out, std::string_view typeName,
                        const std::string& where, DecodeElem decodeElem) {
  if (v.isNull()) {
    out.clear();
    return {};
  }
  if (!v.isArray()) return mismatch(v, typeName, where);
  std::vector<T> fresh;
  fresh.reserve(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    T elem{};
    if (auto st = decodeElem(v.items[i], elem, fmt::format("{}[{}]", where, i)); !st) return st;
    fresh.push_back(std::move(elem));
  }
  out = std::move(fresh);
  return {};
}

const std::array<Field<TrustedFolder>, 2> kTrustedFields{{
    {"path",
     [](const JsonValue& v, TrustedFolder& o, const std::string& w) { return decodeString(v, o.Path, w); }},
    {"identity", [](const JsonValue& v, TrustedFolder& o,
                    const std::string& w) { return decodeString(v, o.Identity, w); }},
}};

const std::array<Field<HelperProgram>, 5> kProgramFields{{
    {"id",
     [](const JsonValue& v, HelperProgram& o, const std::string& w) { return decodeString(v, o.ID, w); }},
    {"name",
     [](const JsonValue& v, HelperProgram& o, const std::string& w) { return decodeString(v, o.Name, w); }},
    {"path",
     [](const JsonValue& v, HelperProgram& o, const std::string& w) { return decodeString(v, o.Path, w); }},
    {"anyDocument", [](const JsonValue& v, HelperProgram& o,
                       const std::string& w) { return decodeBool(v, o.AnyDocument, w); }},
    {"addedAt", [](const JsonValue& v, HelperProgram& o,
                   const std::string& w) { return decodeInt<int64_t>(v, o.AddedAt, w, "int64"); }},
}};

const std::array<Field<HelperDecision>, 5> kDecisionFields{{
    {"document", [](const JsonValue& v, HelperDecision& o,
                    const std::string& w) { return decodeString(v, o.Document, w); }},
    {"name",
     [](const JsonValue& v, HelperDecision& o, const std::string& w) { return decodeString(v, o.Name, w); }},
    {"program", [](const JsonValue& v, HelperDecision& o,
                   const std::string& w) { return decodeString(v, o.Program, w); }},
    {"allowed",
     [](const JsonValue& v, HelperDecision& o, const std::string& w) { return decodeBool(v, o.Allowed, w); }},
    {"decidedAt", [](const JsonValue& v, HelperDecision& o,
                     const std::string& w) { return decodeInt<int64_t>(v, o.DecidedAt, w, "int64"); }},
}};

// An object adds its entries to the map (a repeated key keeps the last value); null empties it.
util::Status decodePorts(const JsonValue& v, std::map<std::string, int>& out, const std::string& where) {
  if (v.isNull()) {
    out.clear();
    return {};
  }
  if (!v.isObject()) return mismatch(v, "object", where);
  for (const auto& [key, val] : v.members) {
    int port = 0;
    if (auto st = decodeInt<int>(val, port, fmt::format("{}[{}]", where, util::quote(key)), "int"); !st)
      return st;
    out[key] = port;
  }
  return {};
}

const std::array<Field<FileData>, 6> kFileFields{{
    {"startOnLogin",
     [](const JsonValue& v, FileData& o, const std::string& w) { return decodeBool(v, o.startOnLogin, w); }},
    {"sitePorts",
     [](const JsonValue& v, FileData& o, const std::string& w) { return decodePorts(v, o.sitePorts, w); }},
    {"workspaceFolders",
     [](const JsonValue& v, FileData& o, const std::string& w) {
       return decodeList(v, o.trustedFolders, "array", w,
                         [](const JsonValue& e, TrustedFolder& t, const std::string& at) {
                           return decodeObject(e, t, kTrustedFields, "object", at);
                         });
     }},
    {"trustedFolders",
     [](const JsonValue& v, FileData& o, const std::string& w) {
       return decodeList(
           v, o.legacyTrusted, "array", w,
           [](const JsonValue& e, std::string& s, const std::string& at) { return decodeString(e, s, at); });
     }},
    {"helperPrograms",
     [](const JsonValue& v, FileData& o, const std::string& w) {
       return decodeList(v, o.helperPrograms, "array", w,
                         [](const JsonValue& e, HelperProgram& p, const std::string& at) {
                           return decodeObject(e, p, kProgramFields, "object", at);
                         });
     }},
    {"helperDecisions",
     [](const JsonValue& v, FileData& o, const std::string& w) {
       return decodeList(v, o.helperDecisions, "array", w,
                         [](const JsonValue& e, HelperDecision& d, const std::string& at) {
                           return decodeObject(e, d, kDecisionFields, "object", at);
                         });
     }},
}};

}  // namespace

util::Status decodeFile(const JsonValue& top, FileData& out) {
  return decodeObject(top, out, kFileFields, "object", "");
}

bool decodeAppMode(const JsonValue& top) {
  if (!top.isObject()) return false;
  std::string mode;
  for (const auto& [key, val] : top.members) {
    if (!keyMatches(key, "mode")) continue;
    if (!decodeString(val, mode, "mode")) return false;
  }
  return mode == "app";
}

}  // namespace config::internal
