// Operations on single names inside an open directory. Every name is one path element: empty names,
// ".", "..", and names holding "/" or a NUL byte are refused (EINVAL), so nothing here can reach
// outside the directory, and no operation follows a symbolic link at the name itself: links are
// looked at, linked, renamed and removed as links, never as what they point to. Descriptors are
// opened O_CLOEXEC.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/fs.hpp"

namespace versions {

// Refuses anything that is not a single path element.
util::Status checkName(std::string_view name);

// lstat of the name (the link itself when it is one).
util::Result<struct stat> statAt(int dirfd, const std::string& name);

// Opens the folder `name` for listing and as the base of further *at calls; a link is refused (ELOOP
// or ENOTDIR).
util::Result<util::UniqueFd> openDirAt(int dirfd, const std::string& name);

// Opens the folder `name` below `dirfd` after looking at it without following links. Missing: fails
// with kind NotExist, or with `create` makes it (0700; a concurrent creation is fine) and looks again.
// A link fails "%q is a symlink, not a directory"; anything else that is not a folder "%q is not a
// directory"; a folder swapped for another object between the look and the open fails "%q changed
// identity during open". `created`, when given, reports whether this call made the folder.
util::Result<util::UniqueFd> openVerifiedChild(int dirfd, const std::string& name, bool create,
                                               bool* created = nullptr);

// mkdirat with `mode`.
util::Status makeDirAt(int dirfd, const std::string& name, mode_t mode);

// Creates a new file exclusively (O_EXCL: an existing name, link or not, fails with EEXIST) for writing.
util::Result<util::UniqueFd> createExclusiveAt(int dirfd, const std::string& name, mode_t mode);

// Opens a regular file for reading. A link fails; a FIFO, device or folder fails with "not a regular
// file" (kind Invalid) without blocking.
util::Result<util::UniqueFd> openRegularAt(int dirfd, const std::string& name);

// A new hard link `to` for the file `from` (the name itself, not a link target).
util::Status linkAt(int dirfd, const std::string& from, const std::string& to);

// Renames without replacing: an existing `to` fails with EEXIST. Where the file system cannot promise
// that atomically, `to` is looked at first and the plain rename runs only when it does not exist.
util::Status renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to);

// Renames `from` over `to`, replacing it in one step.
util::Status renameAt(int dirfd, const std::string& from, const std::string& to);

util::Status unlinkAt(int dirfd, const std::string& name);

// Removes `name` and, for a folder, everything below it, through descriptors: links inside are removed
// as links. Gives up (leaving what remains) below `maxDepth` nested folders.
util::Status removeTreeAt(int dirfd, const std::string& name, int maxDepth = 16);

// Flushes the directory itself to stable storage, so that names created or renamed in it survive a
// power failure.
util::Status syncDir(int dirfd);

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_* from the listing; DT_UNKNOWN when the file system does not say
};

// The names in the folder, without "." and "..", in listing order.
util::Result<std::vector<DirEntry>> listDir(int dirfd);

// Writes `data` to a new exclusive file `tmpName` (mode 0600), flushes it to stable storage and closes
// it; on any failure the file is removed again.
util::Status writeTempAt(int dirfd, const std::string& tmpName, std::string_view data);

// Publishes a small file: a fresh ".ferncast-ver-" temporary written with writeTempAt, then renamed
// over `name`. The temporary never outlives the call. With `syncFolder`, the folder is flushed after
// the rename, so that the name itself is durable.
util::Status atomicPublishBytes(int dirfd, const std::string& name, std::string_view data, bool syncFolder);

// ".ferncast-ver-" and 24 lower-case hex digits from 12 random bytes (the current time in nanoseconds in
// hex when the random source fails).
std::string tempName();

}  // namespace versions
