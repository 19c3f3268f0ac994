/*
 * Checks the command-line parser against a table of argument lists, each giving the expected flags
 * and file or, for help and rejected options, the expected exit status and usage message.
 */
#include <gtest/gtest.h>

#include "app/options.hpp"

using app::parseOptions;

TEST(Options, ParsingTable) {
  // A case with an exit status expects the parse to stop the program, so its flag and file columns
  // are not checked.
  struct Case {
    std::vector<std::string> args;
    bool noTray, unregister;
    std::optional<std::string> file;
    std::optional<int> exit;
  } cases[] = {
      {{}, false, false, std::nullopt, std::nullopt},
      {{"--no-tray", "doc.ferncast"}, true, false, "doc.ferncast", std::nullopt},
      {{"-no-tray", "-unregister"}, true, true, std::nullopt, std::nullopt},
      {{"--no-tray=false", "a"}, false, false, "a", std::nullopt},
      // Parsing stops at the first non-option: a later option is just an ignored argument.
      {{"doc.ferncast", "--no-tray"}, false, false, "doc.ferncast", std::nullopt},
      {{"--no-tray", "wire"}, true, false, "wire", std::nullopt},
      {{"--", "-odd-name"}, false, false, "-odd-name", std::nullopt},
      {{"-", "x"}, false, false, "-", std::nullopt},
      {{"-h"}, false, false, std::nullopt, 0},
      {{"--help"}, false, false, std::nullopt, 0},
      {{"--bogus"}, false, false, std::nullopt, 2},
      {{"---no-tray"}, false, false, std::nullopt, 2},
      {{"--no-tray=maybe"}, false, false, std::nullopt, 2},
  };
  for (auto& c : cases) {
    auto p = parseOptions(c.args);
    // Failure output tells cases apart by their first argument only, so the two rows starting with
    // "--no-tray" share a label.
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(p.exitStatus, c.exit) << label;
    // Help (exit 0) and rejected options such as "--bogus" (exit 2) must both print the full usage
    // text naming each option.
    if (c.exit) {
      EXPECT_NE(p.message.find("Run without system tray (signal-based shutdown)"), std::string::npos) << label;
      EXPECT_NE(p.message.find("Remove the file associations and the Start on Login entry, then exit"),
                std::string::npos);
      continue;
    }
    EXPECT_EQ(p.options.noTray, c.noTray) << label;
    EXPECT_EQ(p.options.unregister, c.unregister) << label;
    EXPECT_EQ(p.options.file, c.file) << label;
  }
}
