/*
 * Builds and parses the version store's names: history keys from an identity or a path hash,
 * version file names carrying a millisecond instant, UTC offset and sequence number, RFC 3339
 * texts and history folder names. Dates are converted by hand between milliseconds since 1970 and
 * proleptic Gregorian fields (daysFromCivil, civilFromMillis), so parsing and formatting share one
 * calendar; only entryName consults the process time zone, through localOffsetAt. Every parsed
 * instant passes through millisFromFields, which rejects values the clock cannot hold.
 */
#include "versions/names.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <limits>

#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace versions {

namespace {

using std::chrono::milliseconds;

constexpr int64_t kMsPerDay = 86400000;
// The clock counts nanoseconds in 64 bits: instants more than about 292 years from 1970 do not fit.
constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1000000 - 1;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, any day count from the 1st).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March so that the leap day falls at the end of the year; 146097 is the
  // number of days in a 400-year Gregorian era. Worked: 1970-01-01 gives y=1969, era=4, yoe=369,
  // doy=306, doe=135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second, millis;
};

// Division rounding toward minus infinity: floorDiv(-1, 86400000) is -1, where plain division
// gives 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

Civil civilFromMillis(int64_t ms) {
  // Floor division keeps `rest` in 0..86399999 before 1970 too: ms = -1 gives day -1 and rest
  // 86399999, that is 1969-12-31 23:59:59.999. Worked for ms = 86400000: z=719469, era=4,
  // doe=135081, yoe=369, doy=307, mp=10, so month 1, day 2, year 1970.
  int64_t days = floorDiv(ms, kMsPerDay);
  int64_t rest = ms - days * kMsPerDay;
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  Civil c{};
  c.year = yoe + era * 400 + (m <= 2 ? 1 : 0);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rest / 3600000);
  c.minute = static_cast<int>(rest / 60000 % 60);
  c.second = static_cast<int>(rest / 1000 % 60);
  c.millis = static_cast<int>(rest % 1000);
  return c;
}

// Milliseconds since 1970 of a wall-clock reading; month, day and time fields may be out of range and
// roll over. Nullopt when the instant does not fit the clock.
std::optional<int64_t> millisFromFields(int64_t year, int64_t month, int64_t day, int64_t hour,
                                        int64_t minute, int64_t second, int64_t millis,
                                        int64_t offsetSeconds) {
  // Months are normalised first so that daysFromCivil sees 1..12: year 2024, month 13 becomes
  // 2025-01. An excess day count is simply added, so January 32 lands on February 1.
  int64_t months = year * 12 + (month - 1);
  int64_t y = floorDiv(months, 12);
  int64_t m = months - y * 12 + 1;
  int64_t days = daysFromCivil(y, m, 1) + (day - 1);
  int64_t ms = days * kMsPerDay + ((hour * 60 + minute) * 60 + second - offsetSeconds) * 1000 + millis;
  // The bound is checked in milliseconds, so the conversion in fromMillis to the clock's finer
  // unit cannot overflow.
  if (ms > kMaxMillis || ms < -kMaxMillis) return std::nullopt;
  return ms;
}

util::SystemTime fromMillis(int64_t ms) {
  return util::SystemTime(std::chrono::duration_cast<util::SystemTime::duration>(milliseconds(ms)));
}

int64_t toMillis(util::SystemTime t) {
  return std::chrono::floor<milliseconds>(t.time_since_epoch()).count();
}

// The decimal value of s[pos, pos+n), all digits required.
std::optional<int64_t> digitsAt(std::string_view s, size_t pos, size_t n) {
  // A range that runs past the end fails, so callers may index `s` inside it after a successful
  // call. Callers pass at most nine digits, which keeps `v` from overflowing.
  if (pos + n > s.size()) return std::nullopt;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

util::Unexpected invalidName() {
  return util::fail("invalid version name", util::ErrorKind::Invalid);
}

// Seconds below a minute are dropped: -19800 gives "-0530", or "-05:30" with `colon`.
std::string offsetText(int offsetSeconds, bool colon) {
  char sign = offsetSeconds < 0 ? '-' : '+';
  int a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  if (colon) return fmt::format("{}{:02}:{:02}", sign, a / 3600, a % 3600 / 60);
  return fmt::format("{}{:02}{:02}", sign, a / 3600, a % 3600 / 60);
}

int localOffsetAt(util::SystemTime t) {
  time_t secs = static_cast<time_t>(floorDiv(toMillis(t), 1000));
  struct tm tm {};
  if (!localtime_r(&secs, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace

bool IsCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

std::string Hash(std::string_view content) {
  return util::sha256Hex(content);
}

std::string Key(std::string_view absPath, std::string_view content, const IDReader& readID) {
  std::string base = util::baseName(absPath);
  auto dot = base.rfind('.');
  // Only the text after the last dot counts, so "a.ferncast.bak" is keyed by path; an empty
  // `readID` or an identity that is not a canonical UUID also falls back to the path hash.
  if (dot != std::string::npos && util::asciiEqualFold(std::string_view(base).substr(dot), ".ferncast") &&
      readID) {
    std::string id = readID(content);
    if (IsCanonicalUUID(id)) return "id:" + util::asciiLower(id);
  }
  return "path:" + util::sha256Hex(absPath);
}

std::optional<std::string> IDFromKey(std::string_view key) {
  if (!util::startsWith(key, "id:")) return std::nullopt;
  auto id = key.substr(3);
  if (!IsCanonicalUUID(id)) return std::nullopt;
  return util::asciiLower(id);
}

util::Result<EntryStamp> ParseEntryName(std::string_view name) {
  // Fixed part: YYYY-MM-DD-hh-mm-ss-mmm (23 bytes).
  static constexpr size_t kFieldPos[] = {0, 5, 8, 11, 14, 17, 20};
  static constexpr size_t kFieldLen[] = {4, 2, 2, 2, 2, 2, 3};
  int64_t f[7];
  // Each of the seven fields must be all digits at its fixed place, and each of the first six must
  // be followed by '-'; the millisecond field ends at byte 23, where the zone begins.
  for (int i = 0; i < 7; ++i) {
    auto v = digitsAt(name, kFieldPos[i], kFieldLen[i]);
    if (!v) return invalidName();
    f[i] = *v;
    size_t sep = kFieldPos[i] + kFieldLen[i];
    if (i < 6 && (sep >= name.size() || name[sep] != '-')) return invalidName();
  }
  size_t pos = 23;
  int offset = 0;
  // Worked: "2025-01-31-09-05-07-040+0100-02.html" gives offset 3600 and seq 2. The hh and mm of a
  // numeric zone are taken as any two digits each.
  if (pos < name.size() && name[pos] == 'Z') {
    pos += 1;
  } else if (pos < name.size() && (name[pos] == '+' || name[pos] == '-')) {
    auto hh = digitsAt(name, pos + 1, 2);
    auto mm = digitsAt(name, pos + 3, 2);
    if (!hh || !mm) return invalidName();
    offset = static_cast<int>(*hh * 3600 + *mm * 60);
    if (name[pos] == '-') offset = -offset;
    pos += 5;
  } else {
    return invalidName();
  }
  int64_t seq = 0;
  if (pos < name.size() && name[pos] == '-') {
    // A sequence needs at least two digits, matching the "{:02}" that formatEntryName writes.
    size_t start = ++pos;
    while (pos < name.size() && isDigit(name[pos])) ++pos;
    size_t n = pos - start;
    if (n < 2) return invalidName();
    // Leading zeros are allowed; the value is bounded so that following numbers cannot overflow.
    size_t first = start;
    while (first < pos - 1 && name[first] == '0') ++first;
    // Leading zeros are skipped but the last digit is kept, so "-00" is 0 and "-000123" is 123;
    // more than nine significant digits exceed kMaxEntrySeq and fail.
    if (pos - first > 9) return invalidName();
    seq = *digitsAt(name, first, pos - first);
  }
  // Exactly ".html" must follow, so trailing text or a missing suffix fails.
  if (name.substr(pos) != ".html") return invalidName();
  auto ms = millisFromFields(f[0], f[1], f[2], f[3], f[4], f[5], f[6], offset);
  if (!ms) return invalidName();
  return EntryStamp{fromMillis(*ms), offset, seq};
}

std::string formatEntryName(util::SystemTime t, int64_t seq, int offsetSeconds) {
  // Whole minutes only, so that the name parses back to the same instant.
  offsetSeconds -= offsetSeconds % 60;
  // The offset was cut toward zero above (3630 becomes 3600, -3630 becomes -3600); the local
  // fields are the UTC instant shifted by it.
  Civil c = civilFromMillis(toMillis(t) + int64_t{offsetSeconds} * 1000);
  std::string out = fmt::format("{:04}-{:02}-{:02}-{:02}-{:02}-{:02}-{:03}{}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second, c.millis, offsetText(offsetSeconds, false));
  // Sequence 0 writes no suffix and 1 writes "-01", and ParseEntryName reads both back.
  if (seq > 0) out += fmt::format("-{:02}", seq);
  out += ".html";
  return out;
}

std::string entryName(util::SystemTime t, int64_t seq) {
  return formatEntryName(t, seq, localOffsetAt(t));
}

std::string formatEntryTime(util::SystemTime time, int offsetSeconds) {
  Civil c = civilFromMillis(toMillis(time) + int64_t{offsetSeconds} * 1000);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.millis != 0) {
    // Trailing zeros are stripped: 40 ms becomes ".04", 500 ms becomes ".5".
    std::string frac = fmt::format("{:03}", c.millis);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += offsetSeconds == 0 ? std::string("Z") : offsetText(offsetSeconds, true);
  return out;
}

std::string displayBase(std::string_view absPath, std::string_view key) {
  std::string base = util::baseName(absPath);
  // The last extension is cut first; a name such as ".hidden" is emptied by this and ends up as
  // "file".
  if (auto dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  std::string cleaned;
  bool inRun = false;
  // Worked: "My Report (v2)" becomes "My_Report_v2_" (the " (" run yields a single "_"), and
  // trimming then leaves "My_Report_v2".
  for (char c : base) {
    bool ok =
        isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
    if (ok) {
      cleaned += c;
      inRun = false;
    } else if (!inRun) {
      cleaned += '_';
      inRun = true;
    }
  }
  std::string out(util::trimChars(cleaned, "._-"));
  if (out.size() > 40) out.resize(40);
  if (out.empty()) out = "file";
  return out + "-" + util::sha256Hex(key).substr(0, 8);
}

bool matchesBase(std::string_view folder, std::string_view base) {
  // Accepts the numbered names that freeFolder adds: for base "b", "b" and "b-2" match, while "b-"
  // and "b-x" do not.
  if (!util::startsWith(folder, base)) return false;
  auto rest = folder.substr(base.size());
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest[0] != '-') return false;
  for (char c : rest.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

std::optional<util::SystemTime> parseRfc3339(std::string_view s) {
  auto year = digitsAt(s, 0, 4), month = digitsAt(s, 5, 2), day = digitsAt(s, 8, 2);
  auto hour = digitsAt(s, 11, 2), minute = digitsAt(s, 14, 2), second = digitsAt(s, 17, 2);
  // All six fields being present also proves that `s` has at least 19 bytes, so the separator
  // indexing below stays in range.
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  int64_t nextMonth = *month == 12 ? daysFromCivil(*year + 1, 1, 1) : daysFromCivil(*year, *month + 1, 1);
  // The day must exist in its month: February 2024 has daysFromCivil(2024,3,1) -
  // daysFromCivil(2024,2,1) = 29 days.
  if (*day > nextMonth - daysFromCivil(*year, *month, 1)) return std::nullopt;
  size_t pos = 19;
  int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
    if (pos == start) return std::nullopt;
    // Only the first three fraction digits count, padded with zeros, and later digits are
    // truncated: ".5" is 500 ms, ".1239" is 123 ms.
    for (size_t i = start; i < start + 3; ++i) millis = millis * 10 + (i < pos ? s[i] - '0' : 0);
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto hh = digitsAt(s, pos + 1, 2), mm = digitsAt(s, pos + 4, 2);
    if (!hh || !mm || s[pos + 3] != ':' || *hh > 23 || *mm > 59) return std::nullopt;
    offset = (*hh * 60 + *mm) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  auto ms = millisFromFields(*year, *month, *day, *hour, *minute, *second, millis, offset);
  if (!ms) return std::nullopt;
  return fromMillis(*ms);
}

}  // namespace versions
