#include "platform/realpath.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace platform {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

}  // namespace

util::Result<std::string> realPath(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buf(PATH_MAX);
  std::string out;
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return util::failErrno("readlink", link, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      out.assign(buf.data(), static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // Pipes, sockets and anonymous objects are reported as "type:[inode]", not as a path.
  if (!util::isAbsolute(out)) return util::fail(util::Error("realpath: descriptor has no path: " + out));
  // The kernel appends " (deleted)" to the last name of an unlinked file. A file may also really be
  // called that, so the name is accepted only when it still leads to the open object.
  if (util::endsWith(out, kDeletedSuffix)) {
    struct stat open, named;
    if (::fstat(fd, &open) != 0) return util::failErrno("fstat", link, errno);
    if (::lstat(out.c_str(), &named) != 0 || open.st_dev != named.st_dev || open.st_ino != named.st_ino)
      return util::fail(
          util::Error("realpath: the open file was deleted", util::ErrorKind::NotExist, ENOENT));
  }
  return out;
}

util::Result<std::string> resolveLinks(const std::string& path) {
  if (path.find('\0') != std::string::npos) return util::failErrno("lstat", util::quote(path), EINVAL);
  auto r = util::resolveSymlinks(path);
  if (!r) return r;
  return util::cleanPath(*r);
}

}  // namespace platform
