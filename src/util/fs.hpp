// File-system and path helpers over POSIX calls. Paths are byte strings; nothing here follows a rule
// about where files may live (that is the session and trust modules' business).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace util {

// Owns a file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Lexical clean: collapses "//", removes ".", resolves ".." against earlier elements (never above "/").
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
bool isAbsolute(std::string_view path);
// Absolute against the current directory and cleaned; links are not resolved.
Result<std::string> absPath(std::string_view path);
// Resolves every symbolic link; the path must exist.
Result<std::string> resolveSymlinks(std::string_view path);

Result<std::string> readFile(const std::string& path, size_t maxBytes = static_cast<size_t>(-1));
// Writes all bytes, retrying short writes and EINTR.
Status writeAll(int fd, std::string_view data);
// Creates the folder and missing ancestors with `mode`; an existing folder is fine.
Status mkdirAll(const std::string& path, mode_t mode);
bool isDirectory(const std::string& path);
bool pathExists(const std::string& path);
// Removes a path and everything below it; a missing path is fine.
Status removeAll(const std::string& path);

struct TempFile {
  UniqueFd fd;
  std::string path;
};
// Creates a new file `dir/prefix<random>suffix` exclusively with mode 0600.
Result<TempFile> createTemp(const std::string& dir, std::string_view prefix, std::string_view suffix);

// The user's home folder: $HOME when set, else the password database.
Result<std::string> homeDir();
// The running executable's path.
Result<std::string> executablePath();

}  // namespace util
