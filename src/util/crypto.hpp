// Hashing, secure random bytes and URL-safe base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace util {

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256Hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string finishHex();

 private:
  void* ctx_;
};

// The SHA-256 (lower-case hexadecimal) and length of an open file's bytes from its start to its end,
// read a block at a time with pread (the file offset is left alone). `path` names the file in errors.
struct FileDigest {
  std::string hex;
  uint64_t size = 0;
};
Result<FileDigest> sha256File(int fd, const std::string& path);

// Bytes from the system's cryptographic random source.
Result<std::string> randomBytes(size_t n);

// URL-safe base64 (RFC 4648 §5) without padding.
std::string base64UrlEncode(std::string_view data);

}  // namespace util
