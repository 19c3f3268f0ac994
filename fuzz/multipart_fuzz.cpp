// Any bytes as a multipart/form-data body: the first byte picks the boundary length (the boundary
// follows), the second the read size; every part is read to its end within a small cap.
#include <cstdint>
#include <cstring>
#include <string>

#include "http/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t blen = data[0] % 16 + 1;
  size_t step = data[1] % 64 + 1;
  if (size < 2 + blen) return 0;
  std::string boundary(reinterpret_cast<const char*>(data + 2), blen);
  std::string body(reinterpret_cast<const char*>(data + 2 + blen), size - 2 - blen);
  size_t pos = 0;
  http::MultipartReader mr(
      [&](char* b, size_t n) -> util::Result<size_t> {
        size_t k = std::min({n, step, body.size() - pos});
        std::memcpy(b, body.data() + pos, k);
        pos += k;
        return k;
      },
      boundary, 8192);
  for (int parts = 0; parts < 1000; ++parts) {
    auto p = mr.nextPart();
    if (!p || !*p) break;
    (void)(*p)->formName();
    (void)(*p)->fileName();
    if (parts % 2 == 0) {
      auto all = (*p)->readAll();
      if (!all) break;
    }
  }
  return 0;
}
