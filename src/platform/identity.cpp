#include "platform/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace platform {

namespace {

util::Result<Identity> identityOf(const std::string& path, int extraFlags) {
  // O_PATH opens without read permission on the object itself, like an attribute-only handle.
  util::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | extraFlags));
  if (!fd) return util::failErrno("anchor", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return util::failErrno("anchor", path, errno);
  uint64_t ino = static_cast<uint64_t>(st.st_ino);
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
  auto id = identityOf(path, 0);
  if (!id) return "";
  return identityText(*id);
}

util::Result<Identity> readIdentity(const std::string& path) { return identityOf(path, 0); }

}  // namespace platform
