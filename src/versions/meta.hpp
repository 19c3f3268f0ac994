// The meta.json record of a history folder (internal to the version store).
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace versions {

inline constexpr const char* kMetaName = "meta.json";
// A meta.json larger than this is not read: the record is a few hundred bytes.
inline constexpr size_t kMaxMetaSize = 1 << 20;

struct Meta {
  std::string name;       // base name of the document's absolute path
  std::string absPath;    // the document's absolute path
  std::string key;        // the history key
  std::string updatedAt;  // RFC 3339, UTC, whole seconds
  bool provisional = false;
};

// Two-space indentation, no trailing line feed, members in declared order, "provisional" only when
// true.
std::string encodeMeta(const Meta& m);

// Members of the wrong type make the record undecodable; unknown members are ignored, null and missing
// ones stay empty.
util::Result<Meta> decodeMeta(std::string_view text);

// Reads and decodes meta.json of the open history folder (never through a link, at most kMaxMetaSize).
util::Result<Meta> readMeta(int histFd);

}  // namespace versions
