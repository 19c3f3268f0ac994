// Wall-clock helpers. All formats are UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace util {

using SystemTime = std::chrono::system_clock::time_point;

// 2026-03-01T08:05:09.042Z: milliseconds always with three digits.
std::string formatLogStamp(SystemTime t);
// RFC 3339 with whole seconds: 2026-03-01T08:05:09Z.
std::string formatRfc3339(SystemTime t);
int64_t unixNanos(SystemTime t);
int64_t unixSeconds(SystemTime t);
inline SystemTime now() { return std::chrono::system_clock::now(); }

}  // namespace util
