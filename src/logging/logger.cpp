#include "logging/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/time.hpp"

namespace logging {

namespace {

constexpr int kStderr = 2;

int openForAppend(const std::string& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Writes one line with a single write() where the system allows it, so that lines from other threads
// or other processes appending to the same file never land inside this one. A short write (disk full,
// a signal mid-way) is continued so the line is not left cut when the rest can still go out.
bool writeLine(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Rotation messages go straight to standard error: the log itself is what failed.
void reportToStderr(std::string_view prefix, const util::Error& err) {
  std::string msg(prefix);
  msg += err.text();
  msg += '\n';
  (void)writeLine(kStderr, msg);
}

}  // namespace

util::Result<std::unique_ptr<Logger>> Logger::New(const std::string& path) {
  int fd = openForAppend(path);
  if (fd < 0) return util::failErrno("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return util::failErrno("stat", path, err);
  }
  return std::unique_ptr<Logger>(new Logger(fd, path, static_cast<int64_t>(st.st_size)));
}

util::Result<std::unique_ptr<Logger>> Logger::NewDualWrite(const std::string& path) {
  auto logger = New(path);
  if (!logger) return logger;
  (*logger)->teeStderr_ = true;
  return logger;
}

Logger::Logger(int fd, std::string path, int64_t size) : fd_(fd), path_(std::move(path)), written_(size) {}

Logger::~Logger() {
  Close();
}

void Logger::Print(std::string_view message) {
  std::string line = util::formatLogStamp(util::now());
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';

  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  if (teeStderr_ && fd_ != kStderr) (void)writeLine(kStderr, line);
  if (!writeLine(fd_, line)) return;
  written_ += static_cast<int64_t>(line.size());
  if (ownsFile_ && written_ > kRotateThreshold - 1) rotateLocked();
}

void Logger::rotateLocked() {
  ::close(fd_);
  fd_ = -1;

  std::string rotated = path_ + ".1";
  if (::rename(path_.c_str(), rotated.c_str()) != 0)
    reportToStderr("[ferncast] log rotation rename failed: ",
                   util::Error::fromErrno("rename", path_ + " " + rotated, errno));

  int fd = openForAppend(path_);
  if (fd < 0) {
    reportToStderr("[ferncast] log rotation failed, falling back to stderr: ",
                   util::Error::fromErrno("open", path_, errno));
    fd_ = kStderr;
    ownsFile_ = false;
    written_ = 0;
    return;
  }
  fd_ = fd;
  // Count what the reopened file already holds: normally nothing, but after a failed rename it is the
  // whole oversized file, and rotation must be tried again after the next line rather than 10 MiB later.
  struct stat st;
  written_ = ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

void Logger::Close() {
  std::lock_guard lock(mu_);
  if (ownsFile_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace logging
