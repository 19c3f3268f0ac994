// Identity of a file-system object: the device and inode of a folder or file, so that an object is
// recognised again under another spelling, and a different object that took its name is told apart.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "util/error.hpp"

namespace platform {

// "<st_dev in decimal>:<st_ino as 8 bytes, low byte first, in lower-case hex>"; empty text when the
// object cannot be examined or reports no usable inode number. Links are followed.
std::string DirIdentity(const std::string& path);

// The identity of one object. Linux gives a 64-bit inode number: it fills the first 8 bytes of `id`
// (low byte first), the other 8 stay zero and `wide` is false. Two identities name the same object
// when wide, volume and all 16 bytes of id are equal.
struct Identity {
  uint64_t volume = 0;
  std::array<uint8_t, 16> id{};
  bool wide = false;
  bool operator==(const Identity&) const = default;
};

// A remembered identity. It keeps no descriptor open (the one used to read the identity is closed at
// once), so Close has nothing to release.
struct Anchor {
  Identity identity;
  void Close() {}
};

// The identity of a document, the path followed like an ordinary open. Failures read
// "anchor <path>: <reason>"; an object without a usable inode number gives "operation not supported".
util::Result<Identity> readIdentity(const std::string& path);

// Text form of an identity, as DirIdentity writes it.
std::string identityText(const Identity& id);

}  // namespace platform
