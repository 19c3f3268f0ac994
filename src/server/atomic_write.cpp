/*
 * Replaces files atomically in two stages. prepareAtomicWrite creates a uniquely named temporary
 * file beside the target, then writes, syncs and closes it, and wraps its path in a PreparedWrite.
 * commit renames that file over the target through replaceFile, which retries the rename on a
 * fixed backoff. Until commit succeeds, the PreparedWrite owns the temporary file and unlinks it
 * when destroyed or overwritten, so no failure path leaves it behind.
 */
#include "server/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "util/crypto.hpp"
#include "util/fs.hpp"

namespace server {

namespace {

util::Result<util::TempFile> createSaveTemp(const std::string& dir) {
  // O_EXCL makes a name collision fail with EEXIST, which triggers another try; any other open
  // error stops at once. After 100 collisions the function gives up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto rnd = util::randomBytes(8);
    if (!rnd) return util::fail(rnd.error());
    uint64_t n = 0;
    // The 8 random bytes are folded big-endian into n. Taking n modulo 10^10 gives at most ten
    // decimal digits; for example, bytes ending in 0x01 with zeros before give ".ferncast-save-1".
    for (unsigned char c : *rnd) n = (n << 8) | c;
    std::string path = util::joinPath(dir, ".ferncast-save-" + std::to_string(n % 10000000000ULL));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return util::TempFile{util::UniqueFd(fd), path};
    if (errno != EEXIST) return util::failErrno("open", path, errno);
  }
  return util::fail("too many temporary file name collisions", util::ErrorKind::Exist);
}

}  // namespace

util::Status replaceFile(const std::string& from, const std::string& to) {
  static const int kWaitMs[] = {0, 5, 15, 40, 100};
  int lastErr = 0;
  // The first attempt runs immediately, and the five attempts wait 160 ms in total. Only the errno
  // from the last failed attempt is reported.
  for (int wait : kWaitMs) {
    if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    lastErr = errno;
  }
  return util::failErrno("rename", from + " " + to, lastErr);
}

PreparedWrite::~PreparedWrite() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

PreparedWrite& PreparedWrite::operator=(PreparedWrite&& o) noexcept {
  if (this != &o) {
    // Any temporary file this object still owns is removed before it takes over the other object's
    // path.
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_ = std::exchange(o.temp_, std::string());
  }
  return *this;
}

util::Status PreparedWrite::commit(const std::string& path) {
  if (temp_.empty()) return util::fail("nothing prepared to rename", util::ErrorKind::Invalid);
  if (auto r = replaceFile(temp_, path); !r) return util::fail(util::wrap("rename to target", r.error()));
  // Clearing temp_ after a successful rename stops the destructor from unlinking the file, which
  // is now the target.
  temp_.clear();
  return {};
}

util::Result<PreparedWrite> prepareAtomicWrite(const std::string& path, std::string_view content) {
  auto tmp = createSaveTemp(util::dirName(path));
  if (!tmp) return util::fail(util::wrap("create temp file", tmp.error()));
  PreparedWrite prepared(tmp->path);  // removes the file on any failure below
  if (auto st = util::writeAll(tmp->fd.get(), content); !st)
    return util::fail(util::wrap("write temp file", st.error()));
  if (::fsync(tmp->fd.get()) != 0)
    return util::fail(util::wrap("sync temp file", util::Error::fromErrno("sync", tmp->path, errno)));
  struct stat st;
  // If the target exists, its permission bits are copied; otherwise the file keeps the 0600 it was
  // created with.
  if (::stat(path.c_str(), &st) == 0) ::fchmod(tmp->fd.get(), st.st_mode & 07777);
  if (::close(tmp->fd.release()) != 0)
    return util::fail(util::wrap("close temp file", util::Error::fromErrno("close", tmp->path, errno)));
  // Returning moves the path out of the local object, emptying its temp_, so its destructor leaves
  // the file in place.
  return prepared;
}

util::Status atomicWriteFile(const std::string& path, std::string_view content) {
  auto prepared = prepareAtomicWrite(path, content);
  if (!prepared) return util::fail(prepared.error());
  return prepared->commit(path);
}

}  // namespace server
