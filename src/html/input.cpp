// Input stream preprocessing: UTF-8 decoding with replacement, byte order mark, newline normalisation.
#include <cstdint>
#include <string>
#include <string_view>

#include "html/internal.hpp"

namespace html::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; then `bad` receives the number
// of bytes that form its maximal subpart (the lead byte and the continuation bytes that were still
// acceptable), which the decoder turns into one U+FFFD.
inline size_t sequenceAt(const unsigned char* s, size_t i, size_t n, size_t& bad) {
  unsigned char b = s[i];
  size_t need;
  unsigned char lower = 0x80, upper = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lower = 0xA0;
    if (b == 0xED) upper = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lower = 0x90;
    if (b == 0xF4) upper = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= n || s[i + k] < lower || s[i + k] > upper) {
      bad = k;
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return need + 1;
}

}  // namespace

std::string_view normalizeInput(std::string_view in, std::string& storage) {
  if (in.size() >= 3 && in.compare(0, 3, "\xEF\xBB\xBF") == 0) in.remove_prefix(3);
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();

  // Most documents need nothing: find the first byte that does.
  size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      if (s[i] == '\r') break;
      ++i;
      continue;
    }
    size_t bad = 0;
    size_t len = sequenceAt(s, i, n, bad);
    if (len == 0) break;
    i += len;
  }
  if (i == n) return in;

  storage.clear();
  storage.reserve(n + n / 8 + 16);
  storage.append(in.data(), i);
  while (i < n) {
    size_t start = i;
    while (i < n && s[i] < 0x80 && s[i] != '\r') ++i;
    storage.append(in.data() + start, i - start);
    if (i == n) break;
    if (s[i] == '\r') {
      storage.push_back('\n');
      i += (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    size_t bad = 0;
    size_t len = sequenceAt(s, i, n, bad);
    if (len == 0) {
      storage.append(kReplacement);
      i += bad;
    } else {
      storage.append(in.data() + i, len);
      i += len;
    }
  }
  return storage;
}

}  // namespace html::detail
