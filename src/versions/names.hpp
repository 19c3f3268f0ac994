// Names of the version store: history keys, content hashes, version entry names and history folder
// names. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/time.hpp"

namespace versions {

// Reads a document's identity attribute from its markup (the markup utilities' ReadFernCastID); empty
// when there is none. Handed in by the caller so that this module does not depend on the markup code.
using IDReader = std::function<std::string(std::string_view content)>;

// 8-4-4-4-12 hexadecimal digits, either letter case.
bool IsCanonicalUUID(std::string_view s);

// Lower-case hexadecimal SHA-256 of the bytes: the content hash used throughout the program.
std::string Hash(std::string_view content);

// The history key of a document: "id:" and the lower-cased identity for a ".ferncast" document (any
// letter case) whose markup carries a canonical UUID, else "path:" and the hash of the path text as
// given. `readID` is called only for ".ferncast" paths.
std::string Key(std::string_view absPath, std::string_view content, const IDReader& readID);

// The lower-cased UUID of an "id:" key holding a canonical UUID.
std::optional<std::string> IDFromKey(std::string_view key);

// The time stamp and sequence number a version's file name carries.
struct EntryStamp {
  util::SystemTime time;  // the instant, with millisecond precision
  int offset = 0;         // the name's UTC offset in seconds east; 0 for "Z" and for "+0000"
  int64_t seq = 0;
};

// Largest sequence number a version name may carry; longer digit runs are not version names.
inline constexpr int64_t kMaxEntrySeq = 999999999;

// Parses "YYYY-MM-DD-hh-mm-ss-mmm" + ("Z" | "+hhmm" | "-hhmm") + optional ("-" and two or more digits)
// + ".html". Fields out of their usual range roll over into the next larger unit, as a calendar
// addition would. Any other name fails with "invalid version name" (kind Invalid).
util::Result<EntryStamp> ParseEntryName(std::string_view name);

// The file name of a version taken at `t` (truncated to milliseconds) with sequence number `seq`,
// written in the local time zone of that instant.
std::string entryName(util::SystemTime t, int64_t seq);
// The same with an explicit UTC offset in seconds east (whole minutes are written).
std::string formatEntryName(util::SystemTime t, int64_t seq, int offsetSeconds);

// An entry's time in RFC 3339 form in the entry's own offset ("Z" for UTC), milliseconds written as a
// fraction without trailing zeros and left out when zero: 2025-01-31T09:05:07.04+01:00.
std::string formatEntryTime(util::SystemTime time, int offsetSeconds);

// The history folder name before collision numbering: the document's base name without its last
// extension, runs of characters other than A-Z a-z 0-9 . _ - replaced by one "_", . _ - trimmed from
// both ends, cut to 40 bytes, "file" when empty; then "-" and the first 8 hex digits of Hash(key).
std::string displayBase(std::string_view absPath, std::string_view key);

// True when `folder` is `base` or `base` followed by "-" and one or more decimal digits.
bool matchesBase(std::string_view folder, std::string_view base);

// RFC 3339 date-time with a "Z" or numeric offset and optional fractional seconds.
std::optional<util::SystemTime> parseRfc3339(std::string_view s);

}  // namespace versions
