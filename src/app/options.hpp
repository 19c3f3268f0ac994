// Command-line options of the resident program: boolean options with one or two leading dashes,
// before the file name; parsing stops at the first argument that is not an option.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app {

struct Options {
  bool noTray = false;
  bool unregister = false;
  std::optional<std::string> file;  // the first argument left after the options
};

struct ParsedOptions {
  Options options;
  // When set, the process writes `message` to standard error and exits with this status
  // (0 for -h/-help, 2 for an unknown or malformed option).
  std::optional<int> exitStatus;
  std::string message;
};

ParsedOptions parseOptions(const std::vector<std::string>& args);
// The usage text listing every option with its description.
std::string usageText();

}  // namespace app
