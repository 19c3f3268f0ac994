// Pieces of the configuration module shared between its own source files: the decoded file content,
// the typed decoder, and the helper-registry ordering and load-time clean-up. Not part of the contract.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "util/json_reader.hpp"

namespace config::internal {

// What config.json holds, before the load upgrades run.
struct FileData {
  bool startOnLogin = false;
  std::map<std::string, int> sitePorts;
  std::vector<TrustedFolder> trustedFolders;
  std::vector<std::string> legacyTrusted;
  std::vector<HelperProgram> helperPrograms;
  std::vector<HelperDecision> helperDecisions;
};

// Typed decode of a parsed config.json into `out`. Keys are matched without regard to letter case,
// unknown keys are ignored, null leaves a value as it is (and empties a list or map). A value of the
// wrong type anywhere is a failure (kind Invalid) naming the offending key.
util::Status decodeFile(const util::JsonValue& top, FileData& out);

// True when the document's top-level `mode` decodes as a string and is exactly "app".
bool decodeAppMode(const util::JsonValue& top);

// Registry orders: programs by AddedAt then ID; decisions by DecidedAt, then Document, then Name.
void sortPrograms(std::vector<HelperProgram>& programs);
void sortDecisions(std::vector<HelperDecision>& decisions);

struct DroppedCounts {
  int programs = 0;
  int decisions = 0;
};
// Cleans the helper lists of a loaded file: invalid, repeated and excess entries are dropped and counted.
DroppedCounts normalizeHelpers(std::vector<HelperProgram>& programs, std::vector<HelperDecision>& decisions);

}  // namespace config::internal
