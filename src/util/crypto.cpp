/*
 * Wraps an OpenSSL digest context for incremental SHA-256, hashes open files with offset reads,
 * fills buffers from getrandom and encodes base64url. A Sha256 owns its context from construction
 * to destruction; data is fed through update any number of times, then read once with finishHex.
 */
#include "util/crypto.hpp"

#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/text.hpp"

namespace util {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256::finishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  // len is the digest size, 32 bytes for SHA-256, so the text is 64 hex characters.
  return hexLower(md, len);
}

Result<FileDigest> sha256File(int fd, const std::string& path) {
  // A block small enough to come from memory the process already has: a file-sized buffer would be
  // fresh pages each time.
  constexpr size_t kBlock = 65536;
  std::vector<char> block(kBlock);
  Sha256 sha;
  FileDigest out;
  for (;;) {
    // The offset is the byte count so far, so reads walk the file without moving the descriptor's
    // own offset; an interrupted read retries at the same offset.
    ssize_t n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(out.size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("read", path, errno);
    }
    // End of file. An empty file gives the digest of no bytes with size 0.
    if (n == 0) break;
    sha.update(std::string_view(block.data(), static_cast<size_t>(n)));
    out.size += static_cast<uint64_t>(n);
  }
  out.hex = sha.finishHex();
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so filling resumes at `got`; asking for zero
  // bytes returns an empty string without a call.
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return failErrno("getrandom", "", errno);
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string base64UrlEncode(std::string_view data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Exact output length: 5 bytes give one 4-character group plus 3 characters for the 2 left over,
  // and (20 + 2) / 3 is 7.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One leftover byte makes 2 characters and two make 3; no '=' padding is added.
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace util
