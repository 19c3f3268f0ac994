#include "platform/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace platform {

namespace {

util::Result<Identity> identityOf(const std::string& path) {
  // A NUL byte would cut the path short and name another object.
  if (path.find('\0') != std::string::npos) return util::failErrno("anchor", util::quote(path), EINVAL);
  // O_PATH needs no read permission on the object itself and never blocks (FIFOs, devices).
  util::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return util::failErrno("anchor", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return util::failErrno("anchor", path, errno);
  auto ino = static_cast<uint64_t>(st.st_ino);
  if (ino == 0 || ino == ~uint64_t{0}) return util::failErrno("anchor", path, ENOTSUP);
  Identity id;
  id.volume = static_cast<uint64_t>(st.st_dev);
  for (int i = 0; i < 8; ++i) id.id[i] = static_cast<uint8_t>(ino >> (8 * i));
  return id;
}

}  // namespace

std::string identityText(const Identity& id) {
  return std::to_string(id.volume) + ":" + util::hexLower(id.id.data(), id.wide ? 16 : 8);
}

std::string DirIdentity(const std::string& path) {
  auto id = identityOf(path);
  if (!id) return "";
  return identityText(*id);
}

util::Result<Identity> readIdentity(const std::string& path) {
  return identityOf(path);
}

}  // namespace platform
