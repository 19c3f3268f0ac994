// Reading registered documents and fixing their history keys. Serving, saving, metadata and version
// routes all read a document through openRegisteredFile, which checks where the opened file really is:
// a registered path may since have been replaced by a link into a hidden or internal folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "htmlutil/htmlutil.hpp"
#include "platform/realpath.hpp"
#include "server/server.hpp"
#include "session/paths.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "versions/names.hpp"

namespace server {

namespace {

// Room left after the bytes read, so that injecting the identity and the token attributes into the
// `<html` tag does not have to reallocate the document.
constexpr size_t kInjectionRoom = 256;

// Reads up to `room` bytes from `fd` onto the end of `s` without first filling the space with zeros.
// Returns what read returned (errno is kept on failure).
ssize_t appendRead(int fd, std::string& s, size_t room) {
  size_t used = s.size();
  ssize_t got = -1;
#if defined(__cpp_lib_string_resize_and_overwrite)
  s.resize_and_overwrite(used + room, [&](char* p, size_t) {
    got = ::read(fd, p + used, room);
    return used + (got > 0 ? static_cast<size_t>(got) : 0);
  });
#else
  s.resize(used + room);
  got = ::read(fd, s.data() + used, room);
  int err = errno;
  s.resize(used + (got > 0 ? static_cast<size_t>(got) : 0));
  errno = err;
#endif
  return got;
}

// The size of the open file when it is a regular file. Only regular files have a whole content;
// anything else (a pipe, a device) is refused rather than read until it ends, which might be never.
util::Result<int64_t> requireRegular(int fd, const std::string& absPath) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return util::failErrno("fstat", absPath, errno);
  if (!S_ISREG(st.st_mode)) return util::fail("read " + absPath + ": not a regular file", util::ErrorKind::Invalid);
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

util::Result<util::UniqueFd> Server::openRegisteredFile(const std::string& absPath) const {
  // O_NONBLOCK keeps a FIFO planted at the document's path from blocking the open until a writer comes.
  int raw = ::open(absPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return util::failErrno("open", absPath, errno);
  util::UniqueFd fd(raw);
  auto real = platform::realPath(fd.get());
  if (!real) return util::fail(real.error());
  const std::string& home = sessions_->HomeDir();
  auto within = session::ContainWithinHome(home, util::cleanPath(*real));
  if (!within || isInternal(*within) || session::HasHiddenComponent(home, *within))
    return util::fail("registered file resolves to a refused location", util::ErrorKind::RefusedLocation);
  return fd;
}

util::Result<std::string> Server::readRegisteredFile(const std::string& absPath) const {
  auto fd = openRegisteredFile(absPath);
  if (!fd) return util::fail(fd.error());
  auto size = requireRegular(fd->get(), absPath);
  if (!size) return util::fail(size.error());
  return readOpenFile(fd->get(), absPath, *size);
}

util::Result<util::FileDigest> Server::digestOpenFile(int fd, const std::string& absPath) {
  if (auto st = requireRegular(fd, absPath); !st) return util::fail(st.error());
  return util::sha256File(fd, absPath);
}

util::Result<std::string> Server::readOpenFile(int fd, const std::string& path, int64_t sizeHint) {
  std::string content;
  content.reserve((sizeHint > 0 ? static_cast<size_t>(sizeHint) : 0) + kInjectionRoom);
  // Reads until the end of the file rather than trusting the size: the file may grow meanwhile.
  for (;;) {
    // The first read normally takes the whole file and leaves the spare room, where the next read
    // meets the end; the buffer grows only when the file turned out larger than it was.
    if (content.capacity() == content.size()) content.reserve(content.size() * 2 + 65536);
    auto n = appendRead(fd, content, content.capacity() - content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::failErrno("read", path, errno);
    }
    if (n == 0) break;
  }
  return content;
}

std::pair<std::string, bool> Server::ensureHistoryKeyLocked(session::File& f, std::string_view content) {
  if (!f.HistoryKey().empty()) return {f.HistoryKey(), false};
  std::string key;
  bool made = false;
  auto readID = [](std::string_view doc) { return htmlutil::ReadFernCastID(doc); };
  if (util::asciiLower(util::baseName(f.AbsPath)).ends_with(".ferncast")) {
    std::string attr = htmlutil::ReadFernCastID(content);
    auto resolved = versions_->ResolveIdentity(f.AbsPath, attr);
    if (resolved) {
      key = "id:" + resolved->id;
      made = resolved->made;
    } else {
      logger_->Printf("Could not resolve identity for {}: {}", f.RelPath, resolved.error().text());
      key = versions::Key(f.AbsPath, content, readID);
    }
  } else {
    key = versions::Key(f.AbsPath, content, readID);
  }
  f.SetHistoryKey(key);
  // Another caller may have set the key first; the stored one wins, and the identity counts as made
  // here only when this call's key is the one stored.
  return {f.HistoryKey(), made && f.HistoryKey() == key};
}

}  // namespace server
