// Saving config.json: the exact file form, the atomic replacement, and what a save leaves behind when it
// fails or the process dies in the middle of it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "config/config.hpp"
#include "config_fixture.hpp"
#include "util/fs.hpp"
#include "util/json_reader.hpp"

namespace {

using config::Config;
using configtest::ConfigDir;

// Two 32-character hex ids used as helper program ids.
const std::string kID1 = "0123456789abcdef0123456789abcdef";
const std::string kID2 = "ffffffffffffffffffffffffffffffff";

// Returns the entry names of dir without "." and "..", sorted. A folder that cannot be opened
// gives an empty list.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ConfigSave, WritesTheExactFileForm) {
  ConfigDir d;
  Config cfg(d.base());
  EXPECT_EQ(cfg.Encode(), "{\n  \"startOnLogin\": false\n}");

  cfg.SetStartOnLogin(true);
  cfg.RememberSitePort("/home/u/b&c", 8081);
  cfg.RememberSitePort("/home/u/a", 8080);
  cfg.RememberSitePort("/home/u/Z", 1);
  cfg.AddTrustedFolder("/home/u/a", "2049:0a00000000000000");
  cfg.AddTrustedFolder("/home/u/<x>", "");
  ASSERT_TRUE(cfg.RestoreHelperProgram({kID1, "fmt", "/usr/bin/fmt", true, 100}));
  ASSERT_TRUE(cfg.RestoreHelperProgram({kID2, "lint", "/usr/bin/lint", false, 50}));
  // RestoreHelperDecisions returns how many decisions it accepted; both are expected.
  ASSERT_EQ(cfg.RestoreHelperDecisions(
                {{"/home/u/a/doc.html", "lint", "", false, 7}, {"/home/u/a/doc.html", "fmt", kID1, true, 7}}),
            2);
  ASSERT_TRUE(cfg.Save());

  const std::string want = R"({
  "startOnLogin": true,
  "sitePorts": {
    "/home/u/Z": 1,
    "/home/u/a": 8080,
    "/home/u/b\u0026c": 8081
  },
  "workspaceFolders": [
    {
      "path": "/home/u/a",
      "identity": "2049:0a00000000000000"
    },
    {
      "path": "/home/u/\u003cx\u003e"
    }
  ],
  "helperPrograms": [
    {
      "id": "ffffffffffffffffffffffffffffffff",
      "name": "lint",
      "path": "/usr/bin/lint",
      "addedAt": 50
    },
    {
      "id": "0123456789abcdef0123456789abcdef",
      "name": "fmt",
      "path": "/usr/bin/fmt",
      "anyDocument": true,
      "addedAt": 100
    }
  ],
  "helperDecisions": [
    {
      "document": "/home/u/a/doc.html",
      "name": "fmt",
      "program": "0123456789abcdef0123456789abcdef",
      "allowed": true,
      "decidedAt": 7
    },
    {
      "document": "/home/u/a/doc.html",
      "name": "lint",
      "allowed": false,
      "decidedAt": 7
    }
  ]
})";
  EXPECT_EQ(testsupport::readFile(d.file()), want);

  // Loading the file and encoding it again gives the same bytes.
  auto loaded = configtest::load(d);
  EXPECT_EQ(loaded.cfg->Encode(), want);
}

TEST(ConfigSave, ReplacesTheFileWithOwnerOnlyPermissionsAndLeavesNoTemporaryFile) {
  ConfigDir d;
  Config cfg(d.base());
  mode_t old = ::umask(0);
  auto saved = cfg.Save();
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().text();
  struct stat st;
  ASSERT_EQ(::stat(d.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(d.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::chmod(d.file().c_str(), 0644);
  cfg.SetStartOnLogin(true);
  ASSERT_TRUE(cfg.Save());
  ASSERT_EQ(::stat(d.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(listDir(d.dir()), std::vector<std::string>{"config.json"});
}

TEST(ConfigSave, FailureLeavesThePreviousFileAndNoTemporaryFile) {
  // The rename cannot replace a folder.
  ConfigDir folder;
  // A non-empty folder named config.json makes the final rename fail; both the folder and its
  // content must survive untouched.
  testsupport::makeDirs(folder.file() + "/inside");
  Config cfg(folder.base());
  EXPECT_FALSE(cfg.Save());
  EXPECT_EQ(listDir(folder.dir()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(listDir(folder.file()), std::vector<std::string>{"inside"});

  // The configuration folder cannot be created under a file.
  ConfigDir blocked;
  testsupport::writeFile(blocked.dir(), "x");
  EXPECT_FALSE(Config(blocked.base()).Save());

  // A write that fails half-way (file size limit) in a child process.
  ConfigDir d;
  d.write("previous");
  // The file-size limit is set in a forked child so that it does not affect the test process.
  // Ignoring SIGXFSZ turns the oversized write into an error instead of a kill. Twenty long ports
  // exceed 64 bytes, and exit status 0 means Save reported failure.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      64, 64
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Config big(d.base());
    for (int i = 0; i < 20; ++i)
      big.RememberSitePort("/some/long/folder/name/" + std::to_string(i), 1000 + i);
    auto st = big.Save();
    ::_exit(st ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save should have failed";
  // The failed save must leave the previous bytes in place and no temporary file beside them.
  EXPECT_EQ(testsupport::readFile(d.file()), "previous");
  EXPECT_EQ(listDir(d.dir()), std::vector<std::string>{"config.json"});
}

// A process killed at a random moment while saving over and over never leaves a torn config.json, and
// whatever temporary files it leaves are never read as the configuration.
TEST(ConfigSave, KillDuringSaveNeverTearsTheFile) {
  ConfigDir d;
  std::vector<std::string> folders;
  {
    // Forty trusted folders give each save a file of some size. A "/p" port above zero is later
    // taken as proof that the loaded content is real.
    Config seed(d.base());
    for (int i = 0; i < 40; ++i)
      seed.AddTrustedFolder("/home/u/folder-with-a-long-name-" + std::to_string(i), "1:2");
    seed.RememberSitePort("/p", 1);
    ASSERT_TRUE(seed.Save());
  }
  // A fixed seed makes the kill delays, between 2 and 32 ms, the same on every run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto loaded = Config::LoadFrom(d.base(), nullptr);
      if (!loaded) ::_exit(2);
      Config& c = *loaded->cfg;
      auto start = std::chrono::steady_clock::now();
      // The 20-second bound is only a stop for a child that is never killed; SIGKILL always
      // arrives long before it.
      for (int i = 1; std::chrono::steady_clock::now() - start < std::chrono::seconds(20); ++i) {
        c.SetStartOnLogin(i % 2 == 0);
        c.RememberSitePort("/p", i % 60000 + 1);
        (void)c.Save();
      }
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string text = testsupport::readFile(d.file());
    ASSERT_TRUE(util::parseJson(text)) << text;
    configtest::StderrCapture err;
    auto loaded = Config::LoadFrom(d.base(), nullptr);
    err.restore();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(err.text(), "");
    EXPECT_GT(loaded->cfg->SitePort("/p"), 0);
    EXPECT_EQ(loaded->cfg->TrustedFolderList().size(), 40u);
    // Only .config-*.json temporaries may be left behind, and the clean load above shows that none
    // of them was read in place of config.json.
    for (const auto& name : listDir(d.dir()))
      EXPECT_TRUE(name == "config.json" || (name.starts_with(".config-") && name.ends_with(".json"))) << name;
  }
}

// Changes and saves from several threads: every save writes a complete file, a reader never sees a torn
// one, and the last save holds exactly the in-memory state.
TEST(ConfigSave, ConcurrentChangesAndSaves) {
  ConfigDir d;
  Config cfg(d.base());
  ASSERT_TRUE(cfg.Save());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // The reader counts every read or parse failure, so any window in which config.json is missing
  // or partly written shows up as torn.
  std::thread reader([&] {
    while (!done) {
      auto text = util::readFile(d.file());
      if (!text || !util::parseJson(*text)) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // Each writer uses its own folder path. That leaves exactly 4 ports at the end, while the
    // trusted-folder calls race against the saves of the other threads.
    writers.emplace_back([&, t] {
      std::string folder = "/home/u/t" + std::to_string(t);
      for (int i = 0; i < 50; ++i) {
        cfg.RememberSitePort(folder, 1000 + i);
        cfg.AddTrustedFolder(folder, "");
        if (i % 2) cfg.RemoveTrustedFolder(folder);
        cfg.SetStartOnLogin(i % 2 == 0);
        (void)cfg.TrustedFolderList();
        EXPECT_TRUE(cfg.Save());
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // A final save after all writers have finished must match Encode of the in-memory state byte for
  // byte.
  ASSERT_TRUE(cfg.Save());
  EXPECT_EQ(testsupport::readFile(d.file()), cfg.Encode());
  EXPECT_EQ(cfg.SitePortList().size(), 4u);
  EXPECT_EQ(listDir(d.dir()), std::vector<std::string>{"config.json"});
}

}  // namespace
