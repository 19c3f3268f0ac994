/*
 * Turns the resident program's arguments into Options by matching each leading dashed argument
 * against a fixed table of boolean options, each of which may carry an =value. The first argument
 * that is not an option becomes the file. Help and errors come back as an exit status and a
 * message for the caller to write, and usageText is built from the same table.
 */
#include "app/options.hpp"

#include <fmt/format.h>

namespace app {

namespace {

// A table entry holds the option's name without its dashes, its usage line, and the Options member
// it sets through a pointer to member.
struct OptionDef {
  const char* name;
  const char* usage;
  bool Options::*field;
};

// Sorted by name: the usage text lists them in this order.
const OptionDef kOptions[] = {
    {"no-tray", "Run without system tray (signal-based shutdown)", &Options::noTray},
    {"unregister", "Remove the file associations and the Start on Login entry, then exit", &Options::unregister},
};

// Only these spellings are accepted. Anything else, such as "yes" or an empty value, gives
// nullopt, which parseOptions turns into exit status 2.
std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

ParsedOptions failWith(int status, std::string message) {
  ParsedOptions p;
  p.exitStatus = status;
  p.message = std::move(message);
  return p;
}

}  // namespace

std::string usageText() {
  std::string out = "Usage of ferncast:\n";
  for (const auto& o : kOptions) out += fmt::format("  -{}\n    \t{}\n", o.name, o.usage);
  return out;
}

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument without a leading dash ends the options and is kept as the file.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    // Once the dashes are stripped, "---x" leaves "-x" and "-=1" leaves "=1", and both are
    // refused.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return failWith(2, fmt::format("bad flag syntax: {}\n{}", arg, usageText()));
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionDef* def = nullptr;
    for (const auto& o : kOptions)
      if (name == o.name) def = &o;
    if (!def) {
      if (name == "h" || name == "help") return failWith(0, usageText());
      return failWith(2, fmt::format("flag provided but not defined: -{}\n{}", name, usageText()));
    }
    bool on = true;
    if (value) {
      auto b = parseBool(*value);
      if (!b)
        return failWith(2, fmt::format("invalid boolean value \"{}\" for -{}: parse error\n{}", *value, name,
                                       usageText()));
      on = *b;
    }
    parsed.options.*(def->field) = on;
  }
  // Only the first remaining argument is kept. For example, ["-no-tray=0","a","b"] gives noTray
  // false and file "a", and "b" is ignored.
  if (i < args.size()) parsed.options.file = args[i];
  return parsed;
}

}  // namespace app
