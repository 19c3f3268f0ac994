/*
 * Turns system_clock time points into UTC text and Unix counts. split breaks a point into calendar
 * fields via gmtime_r plus a millisecond remainder, and both formatters read those fields.
 */
#include "util/time.hpp"

#include <fmt/format.h>

#include <ctime>

namespace util {

namespace {
struct Parts {
  std::tm tm;
  int64_t millis;
};

Parts split(SystemTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t rem = ms % 1000;
  // Floors negative times: -1 ms gives secs -1 and rem 999, which formats as
  // 1969-12-31T23:59:59.999Z instead of a negative millisecond field.
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  Parts p{};
  gmtime_r(&tt, &p.tm);
  p.millis = rem;
  return p;
}
}  // namespace

std::string formatLogStamp(SystemTime t) {
  auto p = split(t);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                     p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.millis);
}

std::string formatRfc3339(SystemTime t) {
  auto p = split(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                     p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
}

int64_t unixNanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t unixSeconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace util
