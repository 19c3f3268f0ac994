/*
 * Provides lexical path helpers (cleaning, joining, splitting) and thin POSIX wrappers that turn
 * errno into Result or Status errors. The path helpers never touch the file system, so ".."
 * removes the element before it even when that element is a link. Most wrappers reject embedded
 * NULs before the system call.
 */
#include "util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "util/crypto.hpp"

namespace util {

namespace {
// A path with an embedded NUL would be cut short by the system call and name another file.
bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }
}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Takes over o's descriptor and closes the one held before.
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Example: "a//b/./../c" becomes "a/c"; "/../x" becomes "/x"; "../../a" stays as it is; "" and
// "a/.." become "."; "/" stays "/".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    auto elem = path.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A leading ".." is never popped, so relative paths keep every ".." that climbs above their
      // start.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// The second part is appended, not substituted: "/home" with "/x" gives "/home/x", and "a" with
// "../b" gives "b".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string dirName(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  // Keeping the slash lets "/x" yield "/"; "a/b" yields "a", and a name with no slash yields ".".
  return cleanPath(path.substr(0, pos + 1));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(pos + 1));
}

bool isAbsolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> absPath(std::string_view path) {
  if (isAbsolute(path)) return cleanPath(path);
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) break;
    // ERANGE means the buffer was too small, so it doubles and getcwd is tried again.
    if (errno != ERANGE) return failErrno("getwd", "", errno);
    buf.resize(buf.size() * 2);
  }
  return joinPath(buf.data(), path);
}

Result<std::string> resolveSymlinks(std::string_view path) {
  std::string p(path);
  if (hasNul(p)) return failErrno("lstat", p, EINVAL);
  // realpath needs every element to exist; its errno goes into the error, which names the
  // operation "lstat".
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return failErrno("lstat", p, errno);
  std::string out(r);
  free(r);
  return out;
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  if (hasNul(path)) return failErrno("open", path, EINVAL);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failErrno("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("read", path, errno);
    }
    if (n == 0) break;
    // The limit is checked before appending, so a file of exactly maxBytes is read and one byte
    // more fails with TooLarge.
    if (out.size() + static_cast<size_t>(n) > maxBytes)
      return fail(Error("read " + path + ": file too large", ErrorKind::TooLarge));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("write", "", errno);
    }
    // write may accept part of the data; the rest is retried until none is left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status mkdirAll(const std::string& path, mode_t mode) {
  if (hasNul(path)) return failErrno("mkdir", path, EINVAL);
  struct stat st;
  // stat follows links, so a link to a directory counts as already made.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error("mkdir " + path + ": not a directory", ErrorKind::Exist, ENOTDIR));
  }
  std::string parent = dirName(path);
  // Parents are made first; recursion stops at "." or "/", or when dirName no longer shortens the
  // path.
  if (parent != path && parent != "." && parent != "/") {
    if (auto st2 = mkdirAll(parent, mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process making the same directory between the stat and the mkdir is accepted.
    if (err == EEXIST && isDirectory(path)) return {};
    return failErrno("mkdir", path, err);
  }
  return {};
}

bool isDirectory(const std::string& path) {
  if (hasNul(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool pathExists(const std::string& path) {
  if (hasNul(path)) return false;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status removeAll(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link is unlinked rather than its target emptied; a missing
  // path counts as success.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return failErrno("lstat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return failErrno("open", path, errno);
    std::vector<std::string> names;
    // Entry names are collected and the stream closed before recursing, so only one directory
    // stream is open at a time.
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (auto& n : names)
      if (auto r = removeAll(path + "/" + n); !r) return r;
    // ENOENT is ignored in case the entry disappeared meanwhile.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return failErrno("remove", path, errno);
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failErrno("remove", path, errno);
  return {};
}

Result<TempFile> createTemp(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto rnd = randomBytes(6);
    if (!rnd) return fail(rnd.error());
    static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name(prefix);
    // Each of the 6 random bytes becomes one of 36 characters.
    for (char c : *rnd) name += kChars[static_cast<unsigned char>(c) % 36];
    name += suffix;
    std::string full = joinPath(dir, name);
    // O_EXCL and O_NOFOLLOW make an existing name or link fail with EEXIST, which starts another
    // attempt, at most 100 in all.
    int fd = ::open(full.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile{UniqueFd(fd), full};
    if (errno != EEXIST) return failErrno("open", full, errno);
  }
  return fail("createtemp " + dir + ": too many collisions", ErrorKind::Exist);
}

Result<std::string> homeDir() {
  // A non-empty HOME wins; otherwise the password entry of the real user ID is used.
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw;
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return std::string(res->pw_dir);
  return fail("$HOME is not defined", ErrorKind::NotExist);
}

Result<std::string> executablePath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return failErrno("readlink", "/proc/self/exe", errno);
    // readlink does not add a NUL; a result as long as the buffer may be truncated, so the buffer
    // doubles and the read repeats.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace util
