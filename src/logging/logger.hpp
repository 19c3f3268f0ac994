// The program's log: time-stamped lines ("2026-03-01T08:05:09.042Z message\n", UTC) appended to
// ferncast.log, optionally copied to standard error, rotated to ferncast.log.1 after the line that takes
// the file past 10,485,759 bytes. It never fails its callers: a line that cannot be written is dropped.
//
// Lock: `mu_` guards the file, its byte count and ownership; it is held only while one finished line is
// written (and during rotation). Formatting happens before the lock is taken. It is a leaf lock: any
// other lock may be held while logging.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace logging {

inline constexpr int64_t kRotateThreshold = 10485760;

class Logger {
 public:
  // Opens `path` for appending (created 0600 when missing).
  static util::Result<std::unique_ptr<Logger>> New(const std::string& path);
  // New, with every line also copied to standard error.
  static util::Result<std::unique_ptr<Logger>> NewDualWrite(const std::string& path);
  ~Logger();

  // Formats with fmt syntax and writes one line.
  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }
  // Writes one line holding `message`.
  void Print(std::string_view message);
  // Closes the file; later lines are dropped silently.
  void Close();

  const std::string& path() const { return path_; }

 private:
  Logger(int fd, std::string path, int64_t size);
  void rotateLocked();

  std::mutex mu_;
  int fd_ = -1;  // the log file, 2 after a failed rotation, -1 after Close
  std::string path_;
  int64_t written_ = 0;
  bool ownsFile_ = true;
  bool teeStderr_ = false;
};

}  // namespace logging
