/*
 * Performs file operations relative to an open folder descriptor, each on a single name element,
 * so no path is walked. Every function taking a name first passes it through checkName, and opens
 * of a name use O_NOFOLLOW. openVerifiedChild builds on statAt, makeDirAt and openDirAt to open a
 * subfolder and confirm it is the one inspected. writeTempAt, renameAt and syncDir combine in
 * atomicPublishBytes to replace a file whole. Errors carry the errno and the quoted name.
 */
#include "versions/dirfd_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace versions {

namespace {

// Quotes the name so that control or invalid bytes show up escaped in the message.
util::Unexpected sysFail(std::string_view op, std::string_view name, int err) {
  return util::failErrno(op, util::quote(name), err);
}

}  // namespace

// Requires exactly one path element: "", ".", ".." and any name containing '/' would reach another
// folder, and an embedded NUL would be cut off by c_str(). Every rejection reports op "open" with
// EINVAL, whatever the caller was doing.
util::Status checkName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return sysFail("open", name, EINVAL);
  return {};
}

util::Result<struct stat> statAt(int dirfd, const std::string& name) {
  if (auto ok = checkName(name); !ok) return util::fail(ok.error());
  struct stat st;
  // With AT_SYMLINK_NOFOLLOW a link is described itself, which lets callers tell it apart from its
  // target.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysFail("lstat", name, errno);
  return st;
}

util::Result<util::UniqueFd> openDirAt(int dirfd, const std::string& name) {
  if (auto ok = checkName(name); !ok) return util::fail(ok.error());
  // O_NOFOLLOW makes a link fail with ELOOP, and O_DIRECTORY makes a non-folder fail with ENOTDIR.
  // openVerifiedChild relies on those errnos.
  util::UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sysFail("open", name, errno);
  return fd;
}

util::Result<util::UniqueFd> openVerifiedChild(int dirfd, const std::string& name, bool create,
                                               bool* created) {
  if (created) *created = false;
  auto st = statAt(dirfd, name);
  // Only a missing entry is created. EEXIST is tolerated because another process may create the
  // folder between the look and mkdirat, and the stat is redone either way. *created is true only
  // when this call made the folder.
  if (!st && create && st.error().sysErrno() == ENOENT) {
    if (auto made = makeDirAt(dirfd, name, 0700)) {
      if (created) *created = true;
    } else if (made.error().sysErrno() != EEXIST) {
      return util::fail(made.error());
    }
    st = statAt(dirfd, name);
  }
  if (!st) return util::fail(st.error());
  if (S_ISLNK(st->st_mode)) return util::fail(util::quote(name) + " is a symlink, not a directory");
  if (!S_ISDIR(st->st_mode)) return util::fail(util::quote(name) + " is not a directory");
  auto changed = [&] { return util::fail(util::quote(name) + " changed identity during open"); };
  auto fd = openDirAt(dirfd, name);
  if (!fd) {
    // A link or a file took the folder's place after the look.
    int err = fd.error().sysErrno();
    if (err == ELOOP || err == ENOTDIR) return changed();
    return util::fail(fd.error());
  }
  struct stat opened;
  if (::fstat(fd->get(), &opened) != 0) return sysFail("stat", name, errno);
  // Device and inode must match the stat above, so a folder swapped for another between the look
  // and the open is refused.
  if (opened.st_dev != st->st_dev || opened.st_ino != st->st_ino) return changed();
  return fd;
}

// The process umask further reduces mode, as with mkdir.
util::Status makeDirAt(int dirfd, const std::string& name, mode_t mode) {
  if (auto ok = checkName(name); !ok) return ok;
  if (::mkdirat(dirfd, name.c_str(), mode) != 0) return sysFail("mkdir", name, errno);
  return {};
}

util::Result<util::UniqueFd> createExclusiveAt(int dirfd, const std::string& name, mode_t mode) {
  if (auto ok = checkName(name); !ok) return util::fail(ok.error());
  // O_EXCL fails with EEXIST if anything already has the name, a dangling symbolic link included.
  util::UniqueFd fd(
      ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) return sysFail("create", name, errno);
  return fd;
}

util::Result<util::UniqueFd> openRegularAt(int dirfd, const std::string& name) {
  if (auto ok = checkName(name); !ok) return util::fail(ok.error());
  // O_NONBLOCK: a FIFO put in place of a file must not wait for a writer.
  util::UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return sysFail("open", name, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysFail("stat", name, errno);
  if (!S_ISREG(st.st_mode))
    return util::fail(
        util::Error("open " + util::quote(name) + ": not a regular file", util::ErrorKind::Invalid));
  int fl = ::fcntl(fd.get(), F_GETFL);
  // Once the file is known to be regular, O_NONBLOCK is cleared so later reads block normally.
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return sysFail("open", name, errno);
  return fd;
}

util::Status linkAt(int dirfd, const std::string& from, const std::string& to) {
  if (auto ok = checkName(from); !ok) return ok;
  if (auto ok = checkName(to); !ok) return ok;
  // With flags 0, a symbolic link named by from is linked itself rather than its target. Errors
  // name the destination.
  if (::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) != 0) return sysFail("link", to, errno);
  return {};
}

util::Status renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (auto ok = checkName(from); !ok) return ok;
  if (auto ok = checkName(to); !ok) return ok;
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Any other failure is reported as is, including EEXIST when the target exists.
  if (errno != EINVAL && errno != ENOSYS) return sysFail("rename", to, errno);
  // The file system has no no-replace rename: look first.
  struct stat st;
  if (::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return sysFail("rename", to, EEXIST);
  if (errno != ENOENT) return sysFail("rename", to, errno);
  // On this fallback path, plain renameat is reached only after the target was found absent.
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0) return sysFail("rename", to, errno);
  return {};
}

util::Status renameAt(int dirfd, const std::string& from, const std::string& to) {
  if (auto ok = checkName(from); !ok) return ok;
  if (auto ok = checkName(to); !ok) return ok;
  // Unlike renameNoReplaceAt, this replaces an existing target in one step.
  if (::renameat(dirfd, from.c_str(), dirfd, to.c_str()) != 0) return sysFail("rename", to, errno);
  return {};
}

util::Status unlinkAt(int dirfd, const std::string& name) {
  if (auto ok = checkName(name); !ok) return ok;
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) return sysFail("remove", name, errno);
  return {};
}

util::Status removeTreeAt(int dirfd, const std::string& name, int maxDepth) {
  auto st = statAt(dirfd, name);
  if (!st) return util::fail(st.error());
  // statAt does not follow links, so a link to a folder is unlinked rather than descended into.
  if (!S_ISDIR(st->st_mode)) return unlinkAt(dirfd, name);
  // maxDepth counts folder levels. With 1, the files in the folder are removed, but any subfolder
  // fails with ELOOP.
  if (maxDepth <= 0) return sysFail("remove", name, ELOOP);
  auto sub = openDirAt(dirfd, name);
  if (!sub) return util::fail(sub.error());
  auto names = listDir(sub->get());
  if (!names) return util::fail(names.error());
  util::Status firstFailure;
  for (const auto& e : *names) {
    auto r = removeTreeAt(sub->get(), e.name, maxDepth - 1);
    // Keeps going after a failure so as much as possible is removed, remembering only the first
    // error.
    if (!r && firstFailure) firstFailure = r;
  }
  // After any child failure the folder itself is left in place, since it cannot be empty.
  if (!firstFailure) return firstFailure;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return sysFail("remove", name, errno);
  return {};
}

util::Status syncDir(int dirfd) {
  // The descriptor may be an O_PATH one, which cannot be flushed: open the folder itself again.
  util::UniqueFd fd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return util::failErrno("open", "folder", errno);
  // Flushing the folder makes the entries created or renamed in it durable.
  if (::fsync(fd.get()) != 0) return util::failErrno("sync", "folder", errno);
  return {};
}

util::Result<std::vector<DirEntry>> listDir(int dirfd) {
  // A fresh open of "." has its own read position, whatever the caller's descriptor did before.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::failErrno("open", "folder", errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return util::failErrno("list", "folder", err);
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first tells the two apart.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (!d) break;
    std::string_view n(d->d_name);
    if (n == "." || n == "..") continue;
    // d_type is passed on as reported, and some file systems report DT_UNKNOWN. Entries come in
    // the folder's own order, unsorted.
    out.push_back(DirEntry{std::string(n), d->d_type});
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return util::failErrno("list", "folder", err);
  return out;
}

util::Status writeTempAt(int dirfd, const std::string& tmpName, std::string_view data) {
  auto fd = createExclusiveAt(dirfd, tmpName, 0600);
  if (!fd) return util::fail(fd.error());
  auto fail = [&](util::Error e) {
    ::unlinkat(dirfd, tmpName.c_str(), 0);
    return util::fail(std::move(e));
  };
  if (auto w = util::writeAll(fd->get(), data); !w) return fail(w.error());
  // The contents are flushed before returning so they are on disk before a rename can make them
  // visible under the real name.
  if (::fsync(fd->get()) != 0) return fail(util::Error::fromErrno("sync", util::quote(tmpName), errno));
  // release() hands the descriptor to close so UniqueFd does not close it a second time. close's
  // own result is checked because write errors can surface there.
  if (::close(fd->release()) != 0) return fail(util::Error::fromErrno("close", util::quote(tmpName), errno));
  return {};
}

util::Status atomicPublishBytes(int dirfd, const std::string& name, std::string_view data, bool syncFolder) {
  // Readers of name see either the old or the new contents whole, because the rename replaces the
  // entry in one step; syncFolder then makes the rename itself durable.
  std::string tmp = tempName();
  if (auto w = writeTempAt(dirfd, tmp, data); !w) return w;
  if (auto r = renameAt(dirfd, tmp, name); !r) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return r;
  }
  if (syncFolder) return syncDir(dirfd);
  return {};
}

std::string tempName() {
  // 12 random bytes give 24 hex digits after a name starting with a dot, which plain listings
  // hide. If randomness fails, the nanosecond clock in hex is used instead, and
  // createExclusiveAt's O_EXCL refuses a name that is already taken.
  if (auto rnd = util::randomBytes(12)) return ".ferncast-ver-" + util::hexLower(*rnd);
  return ".ferncast-ver-" + fmt::format("{:x}", util::unixNanos(util::now()));
}

}  // namespace versions
