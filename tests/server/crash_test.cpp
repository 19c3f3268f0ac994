// Saves survive the worst: the server process killed outright in the middle of large saves, and a disk
// that fills up under a save. The document is always whole (old or new bytes of some save), every save
// answered 200 is in the history, and a failed write leaves the previous file and its history alone.
//
// The killed server runs in a child: this test program started again with FERNCAST_TEST_SERVE_DIR set,
// which makes it serve that home folder (see ServeMode) instead of running tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/fixture.hpp"
#include "server/history_files.hpp"
#include "util/crypto.hpp"

namespace {

constexpr const char* kServeDirVar = "FERNCAST_TEST_SERVE_DIR";
constexpr const char* kServingMarker = "SERVING ";

// Serves `home` the way the application does (configuration folder, version store, session manager,
// server on a loopback port), registers home/doc.html, announces "SERVING <port> <token>" on standard
// error and serves until the process is killed.
[[noreturn]] void serveForever(const std::string& homeArg) {
  std::string home = util::resolveSymlinks(homeArg).value();
  std::string configDir = home + "/.config/ferncast";
  testsupport::makeDirs(configDir);
  auto logger = logging::Logger::New(configDir + "/ferncast.log").value();
  versions::Store store(configDir + "/versions", [] { return htmlutil::GenerateFernCastID(); });
  session::Manager sessions(home);
  sessions.SetGuard([configDir](const std::string& p) {
    return session::EqualOrUnder(p, configDir) || session::EqualOrUnder(configDir, p);
  });
  auto srv = server::Server::NewWithLiveSync(http::listenLoopback(0).value(), &sessions, logger.get(), &store)
                 .value();
  srv->SetInternalDir(configDir);
  std::string token = sessions.Register(home + "/doc.html", session::ViaOpened).value()->Token;
  std::fprintf(stderr, "%s%d %s\n", kServingMarker, srv->port(), token.c_str());
  std::fflush(stderr);
  (void)srv->Start();
  std::_Exit(3);
}

// Takes over the test program when it was started as a server; otherwise does nothing. Environments
// are set up after main has started, so everything the server needs is initialised by then.
class ServeMode : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* dir = std::getenv(kServeDirVar)) serveForever(dir);
  }
};
[[maybe_unused]] ::testing::Environment* const kServeMode =
    ::testing::AddGlobalTestEnvironment(new ServeMode);

std::string page(const std::string& text) {
  return "<!doctype html><html><body>" + text + "</body></html>";
}

// A distinct document of `size` filler bytes.
std::string bigPage(int round, int n, size_t size) {
  std::string filler(size, ' ');
  uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(round * 1000 + n + 1);
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    filler[i] = static_cast<char>('a' + x % 26);
  }
  return page("<p>round " + std::to_string(round) + " save " + std::to_string(n) + "</p>" + filler);
}

// The number of versions in every history, counted without reading them.
size_t entryCount(const std::string& configDir) {
  size_t n = 0;
  for (auto& folder : servertest::historyFolders(configDir))
    for (auto& name : servertest::listDir(folder)) n += versions::ParseEntryName(name).has_value();
  return n;
}

// The temporary files of saves in progress (or of saves cut short by an earlier kill).
std::set<std::string> saveTemps(const std::string& dir) {
  std::set<std::string> out;
  for (auto& name : servertest::listDir(dir))
    if (name.rfind(".ferncast-save-", 0) == 0) out.insert(name);
  return out;
}

// Polls `cond` about every millisecond until it holds or the time is up.
void waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::set<std::string> historyHashes(const std::string& configDir) {
  std::set<std::string> out;
  for (auto& bytes : servertest::versionContents(configDir)) out.insert(util::sha256Hex(bytes));
  return out;
}

TEST(CrashSafety, KilledDuringLargeSaves) {
  testsupport::TempDir home;
  const std::string doc = home.sub("doc.html");
  const std::string configDir = home.sub(".config/ferncast");
  std::string initial = page("initial");
  testsupport::writeFile(doc, initial);
  std::set<std::string> possible = {util::sha256Hex(initial)};
  std::set<std::string> acknowledged;

  std::string self = util::executablePath().value();
  unsigned seed = static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  for (int round = 0; round < 6; ++round) {
    testsupport::ProcessOptions opt;
    opt.setEnv[kServeDirVar] = home.path();
    testsupport::Child child({self, "--gtest_filter=CrashSafety.*"}, opt);
    ASSERT_TRUE(child.waitForErr(kServingMarker, std::chrono::seconds(60))) << child.currentErr();
    std::string err = child.currentErr();
    std::istringstream announce(err.substr(err.find(kServingMarker) + std::strlen(kServingMarker)));
    int port = 0;
    std::string token;
    announce >> port >> token;
    ASSERT_GT(port, 0);

    // The client saves distinct 2-3 MiB documents back to back until the server is gone. The kill
    // comes once one save of the round has been answered, timed by that save's duration, so that it
    // lands within the next saves whatever the speed of this machine.
    std::vector<std::string> sent, acked;
    std::atomic<int> ackedCount{0};
    std::atomic<int64_t> lastSaveMs{0};
    std::thread client([&, round] {
      std::mt19937 sizes(seed + static_cast<unsigned>(round));
      for (int n = 0;; ++n) {
        std::string body = bigPage(round, n, (2u << 20) + sizes() % (1u << 20));
        std::string hash = util::sha256Hex(body);
        sent.push_back(hash);
        testsupport::HttpRequest req;
        req.method = "POST";
        req.target = "/_/save/" + token;
        req.headers = {{"Sec-Fetch-Site", "same-origin"}};
        req.body = std::move(body);
        auto start = std::chrono::steady_clock::now();
        auto r = testsupport::httpRequest(port, req, std::chrono::seconds(120));
        if (r.status == 0) break;  // the server was killed
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status != 200) break;
        acked.push_back(hash);
        lastSaveMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        ++ackedCount;
      }
    });
    bool saved = testsupport::eventually([&] { return ackedCount.load() > 0; }, std::chrono::seconds(120));
    if (saved) {
      // Receiving the body takes most of a save, so a kill at a random moment seldom lands in the
      // write itself. Other rounds wait for the next save to reach its critical steps (its new version
      // published, with the write right after it; its temporary file beside the document) and kill a
      // little later, before or after the rename.
      switch (round % 3) {
        case 0:
          std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (2 * lastSaveMs.load() + 1)));
          break;
        case 1: {
          size_t entries = entryCount(configDir);
          waitFor([&] { return entryCount(configDir) > entries; },
                  std::chrono::milliseconds(4 * lastSaveMs.load()));
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 150000));
          break;
        }
        case 2: {
          auto before = saveTemps(home.path());
          waitFor([&] { return saveTemps(home.path()) != before; },
                  std::chrono::milliseconds(4 * lastSaveMs.load()));
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50000));
          break;
        }
      }
    }
    child.signal(SIGKILL);
    auto ended = child.wait(std::chrono::seconds(30));
    client.join();
    ASSERT_TRUE(saved) << "no save was answered within two minutes";
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, SIGKILL);

    possible.insert(sent.begin(), sent.end());
    acknowledged.insert(acked.begin(), acked.end());
    std::string now = testsupport::readFile(doc);
    EXPECT_TRUE(possible.count(util::sha256Hex(now)))
        << "round " << round << ": the document is not the bytes of any save (" << now.size() << " bytes)";
    auto history = historyHashes(configDir);
    for (auto& h : acknowledged)
      EXPECT_TRUE(history.count(h)) << "round " << round << ": acknowledged save " << h
                                    << " is missing from the history";
  }
}

// A 2 MiB file system for the document; the version store stays on the ordinary disk.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    mnt = site.home() + "/disk";
    testsupport::makeDirs(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); needs root";
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
  }
  // Writes into a filler file until the file system refuses even one more byte.
  void fill() {
    int fd = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(65536, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "f", 1) == 1) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

  servertest::Site site;
  std::string mnt;
  bool mounted = false;
};

TEST_F(FullDisk, FailedWritesKeepThePreviousFileAndItsHistory) {
  std::string doc = mnt + "/doc.html";
  testsupport::writeFile(doc, page("before"));
  std::string token = site.open(doc);
  ASSERT_EQ(site.post("/_/save/" + token, page("first")).status, 200);
  auto historyBefore = servertest::versionFiles(site.configDir());
  ASSERT_EQ(historyBefore.size(), 2u);
  fill();

  auto r = site.post("/_/save/" + token, bigPage(0, 0, 256 << 10));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"write error\",\"msg\":\"write error\",\"ok\":false}\n");
  EXPECT_EQ(testsupport::readFile(doc), page("first"));
  EXPECT_NE(site.log().find("Error saving " + doc + ": "), std::string::npos);
  auto historyAfter = servertest::versionFiles(site.configDir());
  for (auto& [name, bytes] : historyBefore) EXPECT_EQ(historyAfter[name], bytes) << name;
  EXPECT_TRUE(servertest::listDir(mnt) == (std::vector<std::string>{"doc.html", "filler"}))
      << "no temporary file is left on the full disk";

  // A restore cannot write either, and changes nothing.
  std::string oldest = historyBefore.begin()->first;
  r = site.post("/_/restore/" + token + "/" + oldest, "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"write error\",\"msg\":\"write error\",\"ok\":false}\n");
  EXPECT_EQ(testsupport::readFile(doc), page("first"));
  EXPECT_NE(site.log().find("Error restoring " + doc + ": "), std::string::npos);

  // Once there is room again, saving works.
  ASSERT_EQ(::unlink((mnt + "/filler").c_str()), 0);
  EXPECT_EQ(site.post("/_/save/" + token, page("after")).status, 200);
  EXPECT_EQ(testsupport::readFile(doc), page("after"));
}

}  // namespace
