// config.json of any shape: parse, typed decode, registry clean-up and a re-encode must never crash.
#include <cstdint>
#include <string>

#include "config/internal.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto top = util::parseJson(text);
  // Input that is not JSON, or that fails the typed decode, ends the case early.
  if (!top) return 0;
  config::internal::FileData file;
  if (!config::internal::decodeFile(*top, file)) return 0;
  (void)config::internal::decodeAppMode(*top);
  config::internal::normalizeHelpers(file.helperPrograms, file.helperDecisions);
  util::JsonWriter w({"  ", true});
  w.beginArray();
  // Writing the normalized lists exercises the encoder on whatever strings survived decoding; the
  // output itself is never checked.
  for (auto& t : file.trustedFolders) w.value(t.Path).value(t.Identity);
  for (auto& p : file.helperPrograms) w.value(p.Name).value(p.Path);
  w.endArray();
  return 0;
}
