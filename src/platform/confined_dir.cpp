#include "platform/confined_dir.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <vector>

#include "util/text.hpp"

namespace platform {

namespace {

// The kernel's limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;
// A rename elsewhere on the system makes openat2 answer EAGAIN instead of risking a wrong `..`.
constexpr int kOpenat2Attempts = 16;

// Flags of the final open: O_NONBLOCK so that a FIFO does not wait for a writer (cleared again for
// regular files), O_NOCTTY so that a terminal never becomes ours.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::atomic<bool> forceWalk{false};

bool kernelHasOpenat2() {
  static std::once_flag once;
  static bool has = false;
  std::call_once(once, [] {
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      has = true;
    }
    // ENOSYS: an old kernel; EPERM: a seccomp filter that does not know the call.
  });
  return has;
}

util::Error sysError(std::string_view rel, int err) {
  if (rel.find('\0') != std::string_view::npos) return util::Error::fromErrno("open", util::quote(rel), err);
  return util::Error::fromErrno("open", rel, err);
}

// Accepts the freshly opened descriptor only when it is a regular file, then makes it blocking.
util::Result<util::UniqueFd> finishRegular(util::UniqueFd fd, std::string_view rel) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return util::fail(sysError(rel, errno));
  if (!S_ISREG(st.st_mode))
    return util::fail(
        util::Error("open " + std::string(rel) + ": not a regular file", util::ErrorKind::Invalid));
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return util::fail(sysError(rel, errno));
  return fd;
}

// Returns the descriptor or -1 with errno set.
int openBeneath(int dirfd, const std::string& rel) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(kReadFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < kOpenat2Attempts; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
  errno = EAGAIN;
  return -1;
}

void pushFront(std::deque<std::string>& pending, std::string_view path) {
  auto parts = util::split(path, '/');
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    if (!it->empty() && *it != ".") pending.emplace_front(*it);
}

// The walk: every name is opened with O_NOFOLLOW relative to the folder reached so far. `dirs` holds
// the folders entered below the root, so `..` returns to the real parent and can be refused exactly
// when it would leave the root. A link is read through its own O_PATH descriptor (no second lookup of
// its name) and its target is spliced into the names still to walk.
util::Result<util::UniqueFd> walkBeneath(int root, std::string_view rel) {
  std::vector<util::UniqueFd> dirs;
  auto current = [&] { return dirs.empty() ? root : dirs.back().get(); };
  std::deque<std::string> pending;
  pushFront(pending, rel);
  bool mustBeDir = rel.back() == '/';
  int hops = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      if (dirs.empty()) return util::fail(sysError(rel, EXDEV));
      dirs.pop_back();
      continue;
    }
    bool last = pending.empty();
    if (last && !mustBeDir) {
      util::UniqueFd fd(::openat(current(), name.c_str(), kReadFlags | O_NOFOLLOW));
      if (fd) return finishRegular(std::move(fd), rel);
      // O_NOFOLLOW answers ELOOP for a link: resolve it below. Anything else is the answer.
      if (errno != ELOOP) return util::fail(sysError(rel, errno));
    }
    util::UniqueFd node(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node) return util::fail(sysError(rel, errno));
    struct stat st;
    if (::fstat(node.get(), &st) != 0) return util::fail(sysError(rel, errno));
    if (S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops) return util::fail(sysError(rel, ELOOP));
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(node.get(), "", target, sizeof target);
      if (n < 0) return util::fail(sysError(rel, errno));
      std::string_view t(target, static_cast<size_t>(n));
      if (t.empty()) return util::fail(sysError(rel, ENOENT));
      if (t.front() == '/') return util::fail(sysError(rel, EXDEV));
      if (last && t.back() == '/') mustBeDir = true;
      pushFront(pending, t);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      dirs.push_back(std::move(node));
      continue;
    }
    // A file where a folder is needed. (A last name that was a link a moment ago and is a file now
    // means the folder changed under us: refuse rather than open what was not checked.)
    if (!last || mustBeDir) return util::fail(sysError(rel, ENOTDIR));
    return util::fail(sysError(rel, ELOOP));
  }
  // The name ended at a folder ("sub/..", "sub/").
  return util::fail(
      util::Error("open " + std::string(rel) + ": not a regular file", util::ErrorKind::Invalid));
}

}  // namespace

bool confinedUsesOpenat2() {
  return !forceWalk.load(std::memory_order_relaxed) && kernelHasOpenat2();
}

void forceConfinedFallbackForTesting(bool on) {
  forceWalk.store(on, std::memory_order_relaxed);
}

util::Result<ConfinedDir> ConfinedDir::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return util::failErrno("open", util::quote(path), EINVAL);
  util::UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return util::failErrno("open", path, errno);
  return ConfinedDir(std::move(fd));
}

util::Result<util::UniqueFd> ConfinedDir::openRead(std::string_view rel) const {
  if (!fd_) return util::fail(sysError(rel, EBADF));
  if (rel.find('\0') != std::string_view::npos) return util::fail(sysError(rel, EINVAL));
  if (rel.empty()) return util::fail(sysError(rel, ENOENT));
  if (rel.size() >= PATH_MAX) return util::fail(sysError(rel, ENAMETOOLONG));
  if (rel.front() == '/') return util::fail(sysError(rel, EXDEV));
  if (confinedUsesOpenat2()) {
    std::string name(rel);
    util::UniqueFd fd(openBeneath(fd_.get(), name));
    if (fd) return finishRegular(std::move(fd), rel);
    if (errno != ENOSYS) return util::fail(sysError(rel, errno));
  }
  return walkBeneath(fd_.get(), rel);
}

}  // namespace platform
