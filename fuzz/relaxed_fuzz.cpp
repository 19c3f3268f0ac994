// Rules text of any bytes through the rules reader. Besides never crashing or recursing without
// bound, a successful read must print as JSON that reads back (strictly) to the same printed form,
// and a failure must be the reader's one kind of error with its fixed prefix.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dataapi/rules.hpp"
#include "dataapi/value.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "rules reader property violated: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = dataapi::ParseRelaxed(text);
  if (!v) {
    check(v.error().kind() == dataapi::ErrorKind::RulesParse, "failure is a rules parse error");
    check(v.error().text().starts_with("Invalid extraction rules syntax: "), "failure text prefix");
    return 0;
  }
  auto out = dataapi::Marshal(*v);
  if (!out) return 0;  // infinities from out-of-range number literals print as nothing
  auto again = dataapi::decodeJSON(*out);
  check(again.has_value(), "printed rules read back as strict JSON");
  auto out2 = dataapi::Marshal(*again);
  check(out2 && *out2 == *out, "printing is stable");
  return 0;
}
