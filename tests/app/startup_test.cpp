// The real program started in a temporary home: startup lines, the log, single-instance forwarding,
// signals, the one-shot actions and configuration-folder migration.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

#include "support/support.hpp"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// HOME points at the temporary folder. Unsetting the XDG variables makes the config and data
// folders derive from HOME. Unsetting DISPLAY and WAYLAND_DISPLAY leaves the child without a
// graphical session.
struct Home {
  TempDir dir;
  std::string home() const { return dir.path(); }
  std::string configDir() const { return dir.path() + "/.config/ferncast"; }
  ProcessOptions opts() const {
    ProcessOptions o;
    o.setEnv = {{"HOME", home()}};
    o.unsetEnv = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY"};
    o.timeout = 20s;
    return o;
  }
};

// Lines of the log or console with their time stamps removed.
std::vector<std::string> messages(const std::string& text) {
  // Only a leading UTC stamp with milliseconds and its trailing space is removed, for example
  // "2024-01-02T03:04:05.678Z ". The rest of the line is kept.
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  std::vector<std::string> out;
  size_t start = 0;
  // The loop stops once start reaches the end, so a trailing newline adds no empty last entry:
  // "a\nb\n" gives {"a","b"}. An empty line in the middle still yields "".
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(std::regex_replace(text.substr(start, end - start), stamp, ""));
    start = end + 1;
  }
  return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  // Lines must match exactly; substrings do not count.
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(Startup, ResidentRunLogsInOrderAndStopsOnSignal) {
  Home h;
  Child primary({FERNCAST_BINARY, "--no-tray"}, h.opts());
  // --no-tray keeps the program resident until a signal arrives, so the test waits for this line
  // before sending SIGINT.
  ASSERT_TRUE(primary.waitForErr("Running without tray, waiting for signal...", 15s)) << primary.currentErr();
  primary.signal(SIGINT);
  auto r = primary.wait(15s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0) << r->err;

  auto lines = messages(r->err);
  // The [ferncast] lines are printed before the logger exists. Lines from the logger on carry no
  // prefix.
  std::vector<std::string> expectedPrefix = {
      "[ferncast] Starting up...",
      "[ferncast] Config dir: " + h.configDir(),
      "[ferncast] Primary instance, proceeding...",
      "[ferncast] Config loaded: 0 trusted folder(s)",
      "Logger initialized at " + h.configDir() + "/ferncast.log",
      "Runtime ready (home=" + h.home() + ")",
  };
  ASSERT_GE(lines.size(), expectedPrefix.size());
  // The first six lines must appear in exactly this order. Later lines are only searched for.
  for (size_t i = 0; i < expectedPrefix.size(); ++i) EXPECT_EQ(lines[i], expectedPrefix[i]);
  EXPECT_TRUE(contains(lines, "Shutting down..."));

  // The log holds the same lines from the logger on, with UTC millisecond stamps.
  std::string log = readFile(h.configDir() + "/ferncast.log");
  // Without a multiline flag, ^ anchors at the start of the file, so the logger's own line must be
  // the log's first.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z Logger initialized at )")));
  auto logLines = messages(log);
  EXPECT_TRUE(contains(logLines, "Running without tray, waiting for signal..."));
  // Because messages drops no real line and adds no empty tail, back() is the shutdown line
  // itself.
  EXPECT_EQ(logLines.back(), "Shutting down...");
  // The file association is refreshed at every start, in the temporary home.
  struct stat st;
  EXPECT_EQ(::stat((h.home() + "/.local/share/applications/ferncast.desktop").c_str(), &st), 0);
  // A clean exit removes the address file.
  EXPECT_NE(::stat((h.configDir() + "/addr").c_str(), &st), 0);
}

// The second start runs from home/docs with a relative name through a folder that is never
// created. The primary must receive an absolute path with ".." collapsed and the spaces kept.
TEST(Startup, SecondStartForwardsItsFileMadeAbsolute) {
  Home h;
  Child primary({FERNCAST_BINARY, "--no-tray"}, h.opts());
  ASSERT_TRUE(primary.waitForErr("Running without tray", 15s)) << primary.currentErr();

  makeDirs(h.home() + "/docs");
  auto o = h.opts();
  o.cwd = h.home() + "/docs";
  auto second = runProcess({FERNCAST_BINARY, "notes dir/../a b.ferncast"}, o);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  // Index 2 is the third stderr line, after the two lines that precede the instance check.
  EXPECT_EQ(messages(second.err).at(2), "[ferncast] Another instance running, forwarding file...");
  std::string want = "Received file from another instance: " + h.home() + "/docs/a b.ferncast";
  EXPECT_TRUE(primary.waitForErr(want, 10s)) << primary.currentErr();

  // Without a file the second start just exits.
  auto third = runProcess({FERNCAST_BINARY}, h.opts());
  EXPECT_EQ(third.exitCode, 0);
  auto lines = messages(third.err);
  // Exactly three lines: the forwarding line is printed even when there is no file to send.
  ASSERT_EQ(lines.size(), 3u) << third.err;
  EXPECT_EQ(lines[2], "[ferncast] Another instance running, forwarding file...");

  primary.signal(SIGTERM);
  auto r = primary.wait(15s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
}

TEST(Startup, OneShotCommandsAndOptions) {
  Home h;
  auto help = runProcess({FERNCAST_BINARY, "-h"}, h.opts());
  EXPECT_EQ(help.exitCode, 0);
  // Help goes to stderr, with each flag listed as "-name" and its description on the next,
  // tab-indented line.
  EXPECT_NE(help.err.find("  -no-tray\n    \tRun without system tray (signal-based shutdown)\n"), std::string::npos);

  auto bad = runProcess({FERNCAST_BINARY, "--bogus"}, h.opts());
  // An unknown flag exits with code 2, and the usage it prints lists -unregister.
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("-unregister"), std::string::npos);

  auto wire = runProcess({FERNCAST_BINARY, "wire", "where"}, h.opts());
  EXPECT_EQ(wire.exitCode, 1);
  // rfind with position 0 is a starts-with check: the error must begin with the command's prefix.
  EXPECT_EQ(wire.err.rfind("ferncast wire: ", 0), 0u) << wire.err;

  // unregister with a file: the file is ignored, nothing else starts.
  auto unreg = runProcess({FERNCAST_BINARY, "--unregister", "x.ferncast"}, h.opts());
  // Unregistering with a file argument ignores the file and starts nothing else: only these three
  // lines appear.
  EXPECT_EQ(unreg.exitCode, 0) << unreg.err;
  EXPECT_EQ(unreg.err,
            "[ferncast] Removed the Start on Login entry and every file association Fern Cast set up itself.\n"
            "[ferncast] Your files, your trusted folders and your saved versions are untouched.\n"
            "[ferncast] Starting Fern Cast again puts them back, so delete the program now if you are done "
            "with it.\n");
  struct stat st;
  EXPECT_NE(::stat(h.configDir().c_str(), &st), 0) << "unregister must not create the config folder";
}

TEST(Startup, FatalWhenTheConfigFolderOrLogCannotBeCreated) {
  struct Case {
    const char* name;
    std::function<void(const Home&)> prepare;
    // line is the stderr index where the error must appear. The config folder fails right after
    // "Starting up" (index 1). The logger fails after the four [ferncast] lines (index 4).
    size_t line;
    std::string prefix;
  } cases[] = {
      {"config folder is a file",
       [](const Home& h) {
         makeDirs(h.home() + "/.config");
         // A plain file stands where the config folder should be, so creating the folder fails.
         writeFile(h.configDir(), "not a folder");
       },
       1, "[ferncast] Error creating config dir: "},
      {"log is a folder", [](const Home& h) { makeDirs(h.configDir() + "/ferncast.log"); }, 4,
       "[ferncast] Error creating logger: "},
  };
  for (auto& c : cases) {
    Home h;
    c.prepare(h);
    auto r = runProcess({FERNCAST_BINARY, "--no-tray"}, h.opts());
    EXPECT_EQ(r.exitCode, 1) << c.name;
    auto lines = messages(r.err);
    // This check ensures the expected index exists before lines[c.line] is read.
    ASSERT_GT(lines.size(), c.line) << c.name << ": " << r.err;
    EXPECT_EQ(lines[c.line].rfind(c.prefix, 0), 0u) << c.name << ": " << r.err;
  }
}

// The first block has only the legacy folder, so it is migrated: the content is copied, and the
// message is the very first stderr line. The second block has both folders, so nothing is migrated
// and the legacy folder is left in place.
TEST(Startup, MigratesTheLegacyFolderOnlyWhenTheNewOneIsAbsent) {
  {
    Home h;
    makeDirs(h.home() + "/.ferncast");
    writeFile(h.home() + "/.ferncast/config.json", R"({"startOnLogin": false})");
    Child p({FERNCAST_BINARY, "--no-tray"}, h.opts());
    ASSERT_TRUE(p.waitForErr("Running without tray", 15s)) << p.currentErr();
    p.signal(SIGINT);
    auto r = p.wait(15s);
    ASSERT_TRUE(r);
    EXPECT_EQ(messages(r->err)[0],
              "[ferncast] Migrated config from " + h.home() + "/.ferncast to " + h.configDir());
    EXPECT_EQ(readFile(h.configDir() + "/config.json"), R"({"startOnLogin": false})");
  }
  {
    Home h;
    makeDirs(h.home() + "/.ferncast");
    makeDirs(h.configDir());
    Child p({FERNCAST_BINARY, "--no-tray"}, h.opts());
    ASSERT_TRUE(p.waitForErr("Running without tray", 15s));
    p.signal(SIGINT);
    auto r = p.wait(15s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->err.find("Migrated"), std::string::npos);
    struct stat st;
    EXPECT_EQ(::stat((h.home() + "/.ferncast").c_str(), &st), 0);
  }
}

// A legacy config with "mode":"app" and a trustedFolders key, plus an old browser profile. After
// one run, the folder is promoted, the profile is deleted, and the config is rewritten under
// workspaceFolders with no trustedFolders key.
TEST(Startup, RemovesTheOldAppModeProfileAndPersistsUpgrades) {
  Home h;
  makeDirs(h.configDir() + "/chrome-profile/Default");
  // The trusted folder is created so that the count in the startup line is 1.
  makeDirs(h.home() + "/work");
  writeFile(h.configDir() + "/chrome-profile/Default/Prefs", "{}");
  writeFile(h.configDir() + "/config.json",
            R"({"mode": "app", "trustedFolders": [")" + h.home() + R"(/work"]})");
  Child p({FERNCAST_BINARY, "--no-tray"}, h.opts());
  ASSERT_TRUE(p.waitForErr("Running without tray", 15s)) << p.currentErr();
  p.signal(SIGINT);
  auto r = p.wait(15s);
  ASSERT_TRUE(r);
  auto lines = messages(r->err);
  EXPECT_TRUE(contains(lines, "[ferncast] Config loaded: 1 trusted folder(s)"));
  EXPECT_TRUE(contains(lines, "Promoted legacy read-only trusted folders to trusted folders"));
  EXPECT_TRUE(contains(lines, "Removed the old App Mode browser profile at " + h.configDir() + "/chrome-profile"));
  struct stat st;
  EXPECT_NE(::stat((h.configDir() + "/chrome-profile").c_str(), &st), 0);
  std::string saved = readFile(h.configDir() + "/config.json");
  EXPECT_NE(saved.find("\"workspaceFolders\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("trustedFolders"), std::string::npos);
}
