// A directory handle that only opens names beneath it. Neither `..`, nor a symbolic link (absolute,
// relative or chained), nor a /proc "magic" link can make an open through it reach outside the folder.
// Links that stay inside are followed. The kernel enforces this with openat2 RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS; where the kernel has no openat2, an equivalent walk opens one name at a time
// without following links and resolves each link itself, refusing absolute targets and any `..` that
// would climb above the folder. Both give the same answers.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fs.hpp"

namespace platform {

class ConfinedDir {
 public:
  ConfinedDir() = default;

  // Opens the folder itself (O_PATH | O_DIRECTORY). Its last name must not be a link.
  static util::Result<ConfinedDir> open(const std::string& path);

  // Opens the regular file at `rel` (relative to the folder) read-only. Failures keep the system's
  // errno: an absolute name, a `..` or a link leading outside give EXDEV, too many links ELOOP, an over-
  // long name ENAMETOOLONG, a NUL byte EINVAL. Folders, FIFOs, devices and sockets are refused with
  // "not a regular file" (kind Invalid) without blocking.
  util::Result<util::UniqueFd> openRead(std::string_view rel) const;

  bool isOpen() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  explicit ConfinedDir(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::UniqueFd fd_;
};

// True when opens go through openat2 (the kernel has it and the walk is not forced).
bool confinedUsesOpenat2();

// Test-only: makes every ConfinedDir use the component walk even where openat2 exists.
void forceConfinedFallbackForTesting(bool on);

}  // namespace platform
