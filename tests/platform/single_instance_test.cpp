#include "platform/single_instance.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "util/fs.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// Collects delivered paths with the thread each arrived on.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> paths;
  std::vector<std::thread::id> threads;

  std::function<void(const std::string&)> receiver() {
    return [this](const std::string& p) {
      std::lock_guard lock(mu);
      paths.push_back(p);
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  bool waitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return paths.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return paths;
  }
};

struct Instance {
  std::string dir, addr;
  std::unique_ptr<platform::SingleInstance> si;
  explicit Instance(const std::string& d)
      : dir(d), addr(d + "/addr"), si(platform::NewSingleInstance(d, d + "/addr")) {}
  bool lock() {
    auto r = si->TryLock();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r && *r;
  }
};

int portFromAddrFile(const std::string& path) {
  auto text = testsupport::readFile(path);
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) return -1;
  return std::stoi(m[1]);
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `timeout` passes; `closed` tells which.
std::string readUntilClosed(int fd, std::chrono::milliseconds timeout, bool* closed = nullptr,
                            size_t max = SIZE_MAX) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (closed) *closed = false;
  while (out.size() < max) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, max - out.size()), 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Whether a primary answers on the port. A closed port may still accept a connection (another program
// took it, or the client connected to itself), so the banner is what counts.
bool bannerOn(int port) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  bool is = readUntilClosed(fd, 500ms, nullptr, 27) == platform::kInstanceBanner;
  ::close(fd);
  return is;
}

// A TCP listener that is not a primary: it answers one connection with `reply`, optionally ends its
// sending side, and records whatever the client sends until it closes.
class FakePeer {
 public:
  FakePeer(std::string reply, bool endAfterReply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, reply = std::move(reply), endAfterReply] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (!reply.empty()) (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (endAfterReply) ::shutdown(c, SHUT_WR);
      received_ = readUntilClosed(c, 10s, &clientClosed_);
      ::close(c);
    });
  }
  ~FakePeer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Waits for the exchange to end.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  bool clientClosed() const { return clientClosed_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
  bool clientClosed_ = false;
};

TEST(SingleInstance, PrimaryThenSecondaryOnTheSameFolder) {
  TempDir dir;
  Instance primary(dir.path());
  ASSERT_TRUE(primary.lock());

  struct stat st;
  ASSERT_EQ(::stat(primary.addr.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(dir.sub("ferncast.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto addrText = testsupport::readFile(primary.addr);
  int port = portFromAddrFile(primary.addr);
  ASSERT_GT(port, 0) << addrText;

  // A second object in the same process opens its own file description, so its flock conflicts.
  Instance secondary(dir.path());
  EXPECT_FALSE(secondary.lock());
  EXPECT_EQ(testsupport::readFile(primary.addr), addrText) << "a secondary must not touch the address file";

  auto sent = secondary.si->SendFilePath("/home/user/notes/doc.ferncast");
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  Inbox inbox;
  primary.si->OnFileReceived(inbox.receiver());
  ASSERT_TRUE(inbox.waitFor(1, 5s));
  EXPECT_EQ(inbox.snapshot()[0], "/home/user/notes/doc.ferncast");

  // Unlocking or destroying a secondary leaves the primary's address file alone.
  EXPECT_TRUE(secondary.si->Unlock().has_value());
  secondary.si.reset();
  EXPECT_EQ(testsupport::readFile(primary.addr), addrText);
}

TEST(SingleInstance, PathsArriveByteForByteAndCutAt64KiB) {
  TempDir dir;
  Instance primary(dir.path());
  ASSERT_TRUE(primary.lock());
  Inbox inbox;
  primary.si->OnFileReceived(inbox.receiver());

  std::string longPath = "/" + std::string(99999, 'a');
  longPath[65535] = 'Z';
  const std::vector<std::string> sent = {
      std::string("/home/u/with\0nul.html", 21),
      "/home/u/line\nbreak\r\n",
      "  /home/u/spaces around  ",
      "/home/u/\xff\xfe not utf-8 \xc3(",
      "/HOME/U/Mixed.Case.FERNCAST",
      "/" + std::string(65535, 'b'),
      longPath,
  };
  Instance secondary(dir.path());
  ASSERT_FALSE(secondary.lock());
  for (const auto& p : sent) {
    auto st = secondary.si->SendFilePath(p);
    // The longest path may meet a reset once the primary stops reading; it must not kill the process.
    if (p.size() <= platform::kMaxForwardedPath) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    }
  }
  ASSERT_TRUE(inbox.waitFor(sent.size(), 10s));

  auto expected = sent;
  expected.back() = longPath.substr(0, platform::kMaxForwardedPath);
  EXPECT_EQ(expected.back().back(), 'Z');
  auto got = inbox.snapshot();
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

TEST(SingleInstance, PendingPathsDeliveredAtRegistrationInArrivalOrder) {
  TempDir dir;
  Instance primary(dir.path());
  ASSERT_TRUE(primary.lock());
  Instance secondary(dir.path());
  ASSERT_FALSE(secondary.lock());

  const std::vector<std::string> early = {"/home/u/first", "/home/u/second", "/home/u/third"};
  for (const auto& p : early) {
    ASSERT_TRUE(secondary.si->SendFilePath(p).has_value());
    std::this_thread::sleep_for(300ms);  // lets the primary file each one before the next arrives
  }
  Inbox inbox;
  primary.si->OnFileReceived(inbox.receiver());
  ASSERT_EQ(inbox.snapshot(), early) << "all pending paths are delivered before registration returns";
  for (auto id : inbox.threads) EXPECT_EQ(id, std::this_thread::get_id());

  ASSERT_TRUE(secondary.si->SendFilePath("/home/u/later").has_value());
  ASSERT_TRUE(inbox.waitFor(4, 5s));
  EXPECT_EQ(inbox.snapshot().back(), "/home/u/later");
  EXPECT_NE(inbox.threads.back(), std::this_thread::get_id());
}

// A peer that does not send the exact banner is refused with its address, and receives nothing.
TEST(SingleInstance, PeerWithoutTheBannerIsRefused) {
  struct Case {
    const char* name;
    std::string reply;
    bool endAfterReply;
  };
  const Case cases[] = {
      {"other 27 bytes", "HTTP/1.1 400 Bad Request\r\n\r", false},
      {"banner cut short", std::string(platform::kInstanceBanner, 26), true},
      {"silent", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakePeer peer(c.reply, c.endAfterReply);
    testsupport::writeFile(dir.sub("addr"), fmt::format(" \t127.0.0.1:{}\n", peer.port()));
    Instance secondary(dir.path());
    auto start = std::chrono::steady_clock::now();
    auto st = secondary.si->SendFilePath("/home/u/secret.ferncast");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(),
              fmt::format("peer on 127.0.0.1:{} is not an ferncast instance", peer.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(peer.received(), "");
    EXPECT_TRUE(peer.clientClosed());
  }
}

TEST(SingleInstance, SendFilePathFailures) {
  TempDir dir;
  Instance secondary(dir.path());
  auto missing = secondary.si->SendFilePath("/home/u/a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("cannot read addr file: ")) << missing.error().text();

  // A stale address: the port is held by a socket that does not listen, so connecting is refused. The
  // dial failure comes back unwrapped.
  util::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int stalePort = ntohs(sa.sin_port);
  testsupport::writeFile(dir.sub("addr"), fmt::format("127.0.0.1:{}", stalePort));
  auto stale = secondary.si->SendFilePath("/home/u/a");
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().text().starts_with(fmt::format("dial tcp 127.0.0.1:{}: ", stalePort)))
      << stale.error().text();

  testsupport::writeFile(dir.sub("addr"), "not an address");
  auto garbage = secondary.si->SendFilePath("/home/u/a");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().text(), "dial tcp not an address: invalid address");
}

// A peer that stalls holds only its own connection: others are delivered meanwhile, and after 5 s the
// stalled one is closed without delivering its partial bytes. A peer that sends nothing is dropped too.
TEST(SingleInstance, StallingAndEmptyPeersAreDroppedSilently) {
  TempDir dir;
  Instance primary(dir.path());
  ASSERT_TRUE(primary.lock());
  Inbox inbox;
  primary.si->OnFileReceived(inbox.receiver());
  int port = portFromAddrFile(primary.addr);

  int stalled = connectTo(port);
  ASSERT_GE(stalled, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readUntilClosed(stalled, 2s, nullptr, 27), platform::kInstanceBanner);
  ASSERT_EQ(::send(stalled, "/home/u/partial", 15, MSG_NOSIGNAL), 15);

  int empty = connectTo(port);
  ASSERT_GE(empty, 0);
  ::shutdown(empty, SHUT_WR);

  Instance secondary(dir.path());
  ASSERT_FALSE(secondary.lock());
  ASSERT_TRUE(secondary.si->SendFilePath("/home/u/prompt").has_value());
  ASSERT_TRUE(inbox.waitFor(1, 3s)) << "a stalled connection must not delay other deliveries";

  bool closed = false;
  readUntilClosed(stalled, 10s, &closed);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LT(elapsed, 8s);
  readUntilClosed(empty, 2s, &closed);
  EXPECT_TRUE(closed);
  ::close(stalled);
  ::close(empty);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inbox.snapshot(), std::vector<std::string>{"/home/u/prompt"});
}

TEST(SingleInstance, UnlockRemovesAddrFileAndFreesTheLock) {
  TempDir dir;
  Instance first(dir.path());
  ASSERT_TRUE(first.lock());
  int oldPort = portFromAddrFile(first.addr);
  ASSERT_TRUE(bannerOn(oldPort));
  Instance second(dir.path());
  ASSERT_FALSE(second.lock());

  // The lock descriptor must not leak into children: a child outliving Unlock would keep the lock.
  testsupport::Child sleeper({"/bin/sleep", "30"});

  ASSERT_TRUE(first.si->Unlock().has_value());
  EXPECT_FALSE(util::pathExists(first.addr));
  EXPECT_FALSE(bannerOn(oldPort)) << "the listener is closed";
  EXPECT_TRUE(first.si->Unlock().has_value()) << "a second Unlock is harmless";

  ASSERT_TRUE(second.lock());
  Inbox inbox;
  second.si->OnFileReceived(inbox.receiver());
  Instance third(dir.path());
  ASSERT_FALSE(third.lock());
  ASSERT_TRUE(third.si->SendFilePath("/home/u/after").has_value());
  ASSERT_TRUE(inbox.waitFor(1, 5s));
  first.si.reset();  // destroying an unlocked primary leaves the new primary's address file alone
  EXPECT_TRUE(util::pathExists(second.addr));
}

// Unlock (and the destructor) return promptly while a peer stalls, wait for a receiver call already
// running, and deliver nothing afterwards.
TEST(SingleInstance, UnlockWithBusyConnectionsIsSafe) {
  TempDir dir;
  auto primary = std::make_unique<Instance>(dir.path());
  ASSERT_TRUE(primary->lock());
  int port = portFromAddrFile(primary->addr);

  std::atomic<bool> inReceiver{false}, receiverDone{false};
  primary->si->OnFileReceived([&](const std::string&) {
    inReceiver = true;
    std::this_thread::sleep_for(500ms);
    receiverDone = true;
  });
  int stalled = connectTo(port);
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(::send(stalled, "/home/u/slow", 12, MSG_NOSIGNAL), 12);

  Instance secondary(dir.path());
  ASSERT_TRUE(secondary.si->SendFilePath("/home/u/busy").has_value());
  ASSERT_TRUE(testsupport::eventually([&] { return inReceiver.load(); }, 5s));

  auto start = std::chrono::steady_clock::now();
  primary.reset();
  EXPECT_TRUE(receiverDone) << "the receiver call in progress finished before the object went away";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a stalled peer must not hold up the shutdown";
  bool closed = false;
  readUntilClosed(stalled, 2s, &closed);
  EXPECT_TRUE(closed);
  ::close(stalled);
}

// A receiver may end the primary itself (a quit reached through an opened file): Unlock from inside the
// receiver must neither deadlock on its own thread nor leave that thread touching a destroyed object.
TEST(SingleInstance, UnlockFromInsideTheReceiver) {
  TempDir dir;
  auto primary = std::make_unique<Instance>(dir.path());
  ASSERT_TRUE(primary->lock());
  std::atomic<bool> unlocked{false};
  primary->si->OnFileReceived([&](const std::string&) {
    EXPECT_TRUE(primary->si->Unlock().has_value());
    unlocked = true;
  });
  Instance secondary(dir.path());
  ASSERT_TRUE(secondary.si->SendFilePath("/home/u/quit").has_value());
  ASSERT_TRUE(testsupport::eventually([&] { return unlocked.load(); }, 5s));
  EXPECT_FALSE(util::pathExists(primary->addr));
  primary.reset();
  EXPECT_TRUE(secondary.lock());
}

// Run only as a child of LockFreedWhenHolderIsKilled: takes the lock in FERNCAST_TEST_LOCK_DIR and waits.
// Started again as a child by LockFreedWhenHolderIsKilled: take the lock and wait to be killed instead
// of running the tests.
[[maybe_unused]] const bool kRunAsLockHolder = [] {
  const char* d = std::getenv("FERNCAST_TEST_LOCK_DIR");
  if (!d) return false;
  {
    Instance holder(d);
    if (holder.lock()) {
      std::fprintf(stderr, "holding the lock\n");
      std::fflush(stderr);
      std::this_thread::sleep_for(60s);
    }
  }
  std::_Exit(0);
}();

TEST(SingleInstance, LockFreedWhenHolderIsKilled) {
  TempDir dir;
  auto self = util::executablePath();
  ASSERT_TRUE(self.has_value());
  testsupport::ProcessOptions opt;
  opt.setEnv["FERNCAST_TEST_LOCK_DIR"] = dir.path();
  testsupport::Child holder({*self}, opt);
  ASSERT_TRUE(holder.waitForErr("holding the lock", 30s)) << holder.currentErr();

  Instance contender(dir.path());
  EXPECT_FALSE(contender.lock());
  holder.signal(SIGKILL);
  ASSERT_TRUE(holder.wait(10s).has_value());

  // The dead primary's address file is still there; sending to it fails instead of hanging.
  ASSERT_TRUE(util::pathExists(contender.addr));
  EXPECT_FALSE(contender.si->SendFilePath("/home/u/x").has_value());

  EXPECT_TRUE(contender.lock()) << "the kernel released the lock with the killed process";
  EXPECT_GT(portFromAddrFile(contender.addr), 0);
}

}  // namespace
