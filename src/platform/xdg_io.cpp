/*
 * Wraps POSIX calls for the XDG integration: reading a file only when it is a regular one,
 * atomically replacing a file only when its bytes differ, removing a file, and running a tool with
 * a deadline. replaceIfChanged first resolves a symbolic link through writeTarget, so the link
 * stays in place and the file it points to is rewritten. runTool looks the program up on PATH
 * before running it through runChild.
 */
#include "platform/xdg_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/process.hpp"
#include "util/fs.hpp"

namespace platform::xdg {

namespace {

// The real file behind `path` when it is a symbolic link that resolves, else `path` itself.
std::string writeTarget(const std::string& path) {
  // lstat does not follow links, so only a link itself is resolved; a link that fails to resolve
  // is returned unchanged, and the later rename then replaces the link itself.
  if (!isSymlink(path)) return path;
  auto resolved = util::resolveSymlinks(path);
  return resolved ? *resolved : path;
}

}  // namespace

bool isSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

util::Result<std::optional<std::string>> readIfExists(const std::string& path, size_t maxBytes) {
  struct stat st;
  // stat follows links, so a link to a regular file is read. ENOENT, which a dangling link also
  // gives, yields an empty optional rather than an error.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return util::failErrno("stat", path, errno);
  }
  // Checked before opening: opening a FIFO for reading would block.
  if (!S_ISREG(st.st_mode)) return util::fail(path + " is not a regular file", util::ErrorKind::Invalid);
  auto data = util::readFile(path, maxBytes);
  if (!data) return util::fail(data.error());
  return std::optional<std::string>(std::move(*data));
}

util::Result<bool> replaceIfChanged(const std::string& path, const std::string& content, mode_t mode) {
  std::string target = writeTarget(path);
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      // The existing file's permission bits override the caller's mode; the 07777 mask drops the
      // file-type bits.
      mode = st.st_mode & 07777;
      // Only a file of the same size can be equal; a larger one is not read at all.
      if (static_cast<size_t>(st.st_size) == content.size()) {
        auto current = util::readFile(target, content.size());
        // A failed read counts as a difference, so the file is rewritten.
        if (current && *current == content) return false;
      }
    } else if (S_ISDIR(st.st_mode)) {
      return util::fail(target + " is a folder", util::ErrorKind::Exist);
    }
  } else if (errno != ENOENT) {
    return util::failErrno("stat", target, errno);
  }

  // The temporary file is placed in the target's folder so the final rename stays on one
  // filesystem.
  auto tmp = util::createTemp(util::dirName(target), ".ferncast-xdg-", ".tmp");
  if (!tmp) return util::fail(tmp.error());
  auto discard = [&](util::Error err) -> util::Result<bool> {
    ::unlink(tmp->path.c_str());
    return util::fail(std::move(err));
  };
  // Each failure after the temporary file exists goes through discard, which unlinks it before
  // returning the error.
  if (::fchmod(tmp->fd.get(), mode) != 0) return discard(util::Error::fromErrno("chmod", tmp->path, errno));
  if (auto w = util::writeAll(tmp->fd.get(), content); !w) return discard(w.error());
  if (::fsync(tmp->fd.get()) != 0) return discard(util::Error::fromErrno("sync", tmp->path, errno));
  // release hands the descriptor to close, so the owning wrapper does not close it a second time.
  if (::close(tmp->fd.release()) != 0) return discard(util::Error::fromErrno("close", tmp->path, errno));
  if (::rename(tmp->path.c_str(), target.c_str()) != 0)
    return discard(util::Error::fromErrno("rename", target, errno));
  return true;
}

util::Result<bool> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return util::failErrno("remove", path, errno);
}

util::Result<bool> runTool(const std::vector<std::string>& argv) {
  // An empty argv also returns false without an error.
  if (argv.empty() || !findInPath(argv[0])) return false;
  ChildSpec spec;
  spec.argv = argv;
  // The database tools finish in well under a second; a hung one must not stall startup forever.
  spec.deadline = std::chrono::seconds(30);
  auto outcome = runChild(spec);
  if (!outcome) return util::fail(outcome.error());
  if (outcome->timedOut) return util::fail(fmt::format("{} did not finish in time", argv[0]), util::ErrorKind::Timeout);
  if (outcome->exitCode == 0) return true;
  if (outcome->signal) return util::fail(fmt::format("{} was ended by signal {}", argv[0], outcome->signal));
  return util::fail(fmt::format("{} exited with status {}", argv[0], outcome->exitCode));
}

}  // namespace platform::xdg
