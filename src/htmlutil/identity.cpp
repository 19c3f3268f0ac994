// New document identities: random version-4 UUIDs.
#include <cstdint>

#include "htmlutil/htmlutil.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace htmlutil {

util::Result<std::string> GenerateFernCastID() {
  auto bytes = util::randomBytes(16);
  if (!bytes) return util::fail(util::wrap("cannot generate ferncastid", std::move(bytes).error()));
  std::string& b = *bytes;
  // Byte 6 gets 4 as its high nibble and byte 8 gets 10 as its top two bits, which leaves 122
  // random bits.
  b[6] = static_cast<char>((static_cast<uint8_t>(b[6]) & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<uint8_t>(b[8]) & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = util::hexLower(b);
  std::string out;
  out.reserve(36);
  // The 32 hex digits are split 8-4-4-4-12 with four dashes, giving the 36 characters reserved
  // above.
  out.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-').append(hex, 12, 4).append(1, '-');
  out.append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
  return out;
}

}  // namespace htmlutil
