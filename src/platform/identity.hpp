// Identity of a file-system object: the device and inode of a folder or file, so that an object is
// recognised again under another spelling, and a different object that took its name is told apart.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "util/error.hpp"

namespace platform {

// "<st_dev in decimal>:<st_ino as 8 bytes, low byte first, in lower-case hex>"; empty text when the
// object cannot be examined or reports no usable inode number.
std::string DirIdentity(const std::string& path);

// Two identities name the same object when wide, volume and all 16 bytes of id are equal.
struct Identity {
  uint64_t volume = 0;
  std::array<uint8_t, 16> id{};
  bool wide = false;
  bool operator==(const Identity&) const = default;
};

// The identity of a document (the path is followed like an ordinary open).
util::Result<Identity> readIdentity(const std::string& path);

// Text form of an identity, as DirIdentity writes it.
std::string identityText(const Identity& id);

}  // namespace platform
