#include "platform/single_instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
using Callback = std::function<void(const std::string&)>;

constexpr auto kDialTimeout = std::chrono::seconds(1);
constexpr auto kBannerReadTimeout = std::chrono::seconds(2);
constexpr auto kBannerWriteTimeout = std::chrono::seconds(2);
constexpr auto kPathReadTimeout = std::chrono::seconds(5);
constexpr size_t kBannerLen = sizeof(kInstanceBanner) - 1;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

enum class Wait { Ready, Timeout, Stopped, Failed };

// Waits until `fd` reports `events`, the deadline passes, or `wakeFd` (when >= 0) becomes readable.
Wait waitFor(int fd, short events, Clock::time_point deadline, int wakeFd) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline != kNoDeadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Wait::Timeout;
      timeoutMs = static_cast<int>(std::min<int64_t>(left, 60'000));
    }
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int rc = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (wakeFd >= 0 && (fds[1].revents & POLLIN)) return Wait::Stopped;
    // Errors and hang-ups count as ready: the following read or write reports what happened.
    if (fds[0].revents != 0) return Wait::Ready;
  }
}

// Sends every byte of `data` on the non-blocking socket before the deadline. Never raises SIGPIPE.
Wait sendAll(int fd, std::string_view data, Clock::time_point deadline, int wakeFd, int& err) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = errno;
      return Wait::Failed;
    }
    if (auto w = waitFor(fd, POLLOUT, deadline, wakeFd); w != Wait::Ready) {
      if (w == Wait::Failed) err = errno;
      return w;
    }
  }
  return Wait::Ready;
}

// Reads into `out` until the peer closes, `limit` bytes are held, or the deadline passes. Ready means
// the stream ended or the limit was reached; nothing beyond the limit is read.
Wait readUpTo(int fd, std::string& out, size_t limit, Clock::time_point deadline, int wakeFd) {
  out.clear();
  size_t got = 0;
  out.resize(std::min<size_t>(limit, 4096));
  while (got < limit) {
    if (got == out.size()) out.resize(std::min(limit, out.size() * 2));
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Wait::Failed;
    if (auto w = waitFor(fd, POLLIN, deadline, wakeFd); w != Wait::Ready) return w;
  }
  out.resize(got);
  return Wait::Ready;
}

// "host:port" with a numeric IPv4 or bracketed IPv6 host; no name lookup.
bool parseAddress(std::string_view addr, sockaddr_storage& ss, socklen_t& len) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(addr.substr(0, colon));
  auto portText = addr.substr(colon + 1);
  auto port = util::parseInt64(portText);
  if (!port || *port < 0 || *port > 65535) return false;
  std::memset(&ss, 0, sizeof ss);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(*port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6->sin6_addr) != 1) return false;
    len = sizeof(sockaddr_in6);
    return true;
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  in4->sin_family = AF_INET;
  in4->sin_port = htons(static_cast<uint16_t>(*port));
  if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1) return false;
  len = sizeof(sockaddr_in);
  return true;
}

util::Result<util::UniqueFd> dial(const std::string& addr, std::chrono::milliseconds timeout) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!parseAddress(addr, ss, len))
    return util::fail(
        util::Error(fmt::format("dial tcp {}: invalid address", addr), util::ErrorKind::Invalid));
  util::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return util::failErrno("dial tcp", addr, errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return util::failErrno("dial tcp", addr, errno);
    auto w = waitFor(fd.get(), POLLOUT, Clock::now() + timeout, -1);
    if (w == Wait::Timeout)
      return util::fail(util::Error(fmt::format("dial tcp {}: i/o timeout", addr), util::ErrorKind::Timeout));
    if (w == Wait::Failed) return util::failErrno("dial tcp", addr, errno);
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) soErr = errno;
    if (soErr != 0) return util::failErrno("dial tcp", addr, soErr);
  }
  return fd;
}

// Writes the address file through a temporary file renamed over it, so a secondary never reads a
// half-written address.
util::Status writeAddrFile(const std::string& path, std::string_view text) {
  auto tmp = util::createTemp(util::dirName(path), ".addr-", "");
  if (!tmp) return util::fail(tmp.error());
  auto fail = [&](util::Error e) {
    ::unlink(tmp->path.c_str());
    return util::fail(std::move(e));
  };
  if (::fchmod(tmp->fd.get(), 0644) != 0) return fail(util::Error::fromErrno("chmod", tmp->path, errno));
  if (auto st = util::writeAll(tmp->fd.get(), text); !st) return fail(st.error());
  if (::close(tmp->fd.release()) != 0) return fail(util::Error::fromErrno("close", tmp->path, errno));
  if (::rename(tmp->path.c_str(), path.c_str()) != 0)
    return fail(util::Error::fromErrno("rename", tmp->path + " " + path, errno));
  return {};
}

// State shared with the accept thread and the connection threads. They hold it by shared_ptr, so a
// connection thread that is left to finish on its own (Unlock called from inside the receiver) never
// touches freed memory.
//
// Locks: `mu` guards `callback` and `pending`; `threadsMu` guards `threads`, `finished` and `nextId`.
// Both are leaves: neither is held while the other is taken, while the receiver runs, or during I/O.
struct Shared {
  std::mutex mu;
  Callback callback;
  std::vector<std::string> pending;

  std::mutex threadsMu;
  std::map<uint64_t, std::thread> threads;
  std::vector<uint64_t> finished;
  uint64_t nextId = 0;

  // Set, and `wake` made readable, when the primary stops; every wait of every thread watches `wake`.
  std::atomic<bool> stopping{false};
  util::UniqueFd wake;
};

void deliver(Shared& s, const std::string& path) {
  std::unique_lock lock(s.mu);
  if (s.stopping.load()) return;
  if (!s.callback) {
    s.pending.push_back(path);
    return;
  }
  Callback cb = s.callback;
  lock.unlock();
  cb(path);
}

void handleConnection(const std::shared_ptr<Shared>& s, util::UniqueFd conn) {
  int wake = s->wake.get();
  int err = 0;
  // A peer that cannot take the banner still gets its chance to send; only a stop ends the exchange here.
  if (sendAll(conn.get(), std::string_view(kInstanceBanner, kBannerLen), Clock::now() + kBannerWriteTimeout,
              wake, err) == Wait::Stopped)
    return;
  std::string path;
  if (readUpTo(conn.get(), path, kMaxForwardedPath, Clock::now() + kPathReadTimeout, wake) != Wait::Ready)
    return;
  if (path.empty()) return;
  deliver(*s, path);
}

void connectionThread(std::shared_ptr<Shared> s, util::UniqueFd conn, uint64_t id) {
  handleConnection(s, std::move(conn));
  std::lock_guard lock(s->threadsMu);
  s->finished.push_back(id);
}

// Joins the connection threads that have ended. Called on the accept thread only.
void reapFinished(Shared& s) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(s.threadsMu);
    for (uint64_t id : s.finished) {
      auto it = s.threads.find(id);
      if (it == s.threads.end()) continue;
      done.push_back(std::move(it->second));
      s.threads.erase(it);
    }
    s.finished.clear();
  }
  for (auto& t : done) t.join();
}

void acceptLoop(std::shared_ptr<Shared> s, int listenFd) {
  for (;;) {
    if (waitFor(listenFd, POLLIN, kNoDeadline, s->wake.get()) != Wait::Ready) return;
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      return;
    }
    util::UniqueFd conn(c);
    reapFinished(*s);
    std::lock_guard lock(s->threadsMu);
    uint64_t id = s->nextId++;
    try {
      s->threads.emplace(id, std::thread(connectionThread, s, std::move(conn), id));
    } catch (const std::system_error&) {
      // No thread for this connection: it is closed and the peer sees a failed exchange.
    }
  }
}

class TcpSingleInstance final : public SingleInstance {
 public:
  TcpSingleInstance(std::string configDir, std::string addrFile)
      : configDir_(std::move(configDir)),
        addrFile_(std::move(addrFile)),
        shared_(std::make_shared<Shared>()) {}

  ~TcpSingleInstance() override { (void)Unlock(); }

  util::Result<bool> TryLock() override;
  util::Status SendFilePath(const std::string& path) override;
  void OnFileReceived(Callback callback) override;
  util::Status Unlock() override;

 private:
  void stopServing();

  std::string configDir_;
  std::string addrFile_;
  util::UniqueFd lock_;      // the flocked ferncast.lock; closed on Unlock
  util::UniqueFd listener_;  // the primary's loopback listener
  std::thread acceptThread_;
  bool primary_ = false;  // this object's listener is up and its address file written
  std::shared_ptr<Shared> shared_;
};

util::Result<bool> TcpSingleInstance::TryLock() {
  if (primary_) return true;

  std::string lockPath = util::joinPath(configDir_, "ferncast.lock");
  int lfd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lfd >= 0) {
    util::UniqueFd lock(lfd);
    int rc;
    do {
      rc = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return false;
      return util::fail(
          util::wrap("cannot lock instance file", util::Error::fromErrno("flock", lockPath, errno)));
    }
    lock_ = std::move(lock);
  }
  // A lock file that cannot be opened at all does not stop this process from acting as the primary.

  util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake)
    return util::fail(util::wrap("cannot create listener", util::Error::fromErrno("eventfd", "", errno)));
  util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener)
    return util::fail(
        util::wrap("cannot create listener", util::Error::fromErrno("socket", "127.0.0.1:0", errno)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return util::fail(
        util::wrap("cannot create listener", util::Error::fromErrno("bind", "127.0.0.1:0", errno)));
  if (::listen(listener.get(), SOMAXCONN) != 0)
    return util::fail(
        util::wrap("cannot create listener", util::Error::fromErrno("listen", "127.0.0.1:0", errno)));
  socklen_t saLen = sizeof sa;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &saLen) != 0)
    return util::fail(util::wrap("cannot create listener", util::Error::fromErrno("getsockname", "", errno)));

  std::string addr = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
  if (auto st = writeAddrFile(addrFile_, addr); !st)
    return util::fail(util::wrap("cannot write addr file", st.error()));

  shared_->stopping.store(false);
  shared_->wake = std::move(wake);
  try {
    acceptThread_ = std::thread(acceptLoop, shared_, listener.get());
  } catch (const std::system_error& e) {
    ::unlink(addrFile_.c_str());
    return util::fail(util::wrap("cannot create listener", util::Error(e.what())));
  }
  listener_ = std::move(listener);
  primary_ = true;
  return true;
}

util::Status TcpSingleInstance::SendFilePath(const std::string& path) {
  auto data = util::readFile(addrFile_, 4096);
  if (!data) return util::fail(util::wrap("cannot read addr file", data.error()));
  std::string addr(util::trimSpace(*data));

  auto conn = dial(addr, kDialTimeout);
  if (!conn) return util::fail(conn.error());

  std::string banner;
  if (readUpTo(conn->get(), banner, kBannerLen, Clock::now() + kBannerReadTimeout, -1) != Wait::Ready ||
      banner != std::string_view(kInstanceBanner, kBannerLen))
    return util::fail(fmt::format("peer on {} is not an ferncast instance", addr));

  int err = 0;
  if (sendAll(conn->get(), path, kNoDeadline, -1, err) != Wait::Ready)
    return util::failErrno("write tcp", addr, err);
  return {};
}

void TcpSingleInstance::OnFileReceived(Callback callback) {
  std::vector<std::string> pending;
  {
    std::lock_guard lock(shared_->mu);
    shared_->callback = callback;
    if (callback) pending.swap(shared_->pending);
  }
  for (const auto& p : pending) callback(p);
}

// Stops the accept thread and every connection thread. A connection whose receiver call is in progress
// is waited for, so no receiver call outlives Unlock; the one exception is a call to Unlock from inside
// the receiver itself, whose thread is left to finish on its own.
void TcpSingleInstance::stopServing() {
  shared_->stopping.store(true);
  uint64_t one = 1;
  if (::write(shared_->wake.get(), &one, sizeof one) < 0) {
    // The counter cannot overflow after one write; nothing else can fail for an open eventfd.
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  listener_.reset();

  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard lock(shared_->threadsMu);
    threads.swap(shared_->threads);
    shared_->finished.clear();
  }
  for (auto& [id, t] : threads) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

util::Status TcpSingleInstance::Unlock() {
  if (primary_) {
    stopServing();
    // Removed while the lock is still held, so a newer primary's address file is never the one removed.
    ::unlink(addrFile_.c_str());
    primary_ = false;
  }
  lock_.reset();
  return {};
}

}  // namespace

std::unique_ptr<SingleInstance> NewSingleInstance(const std::string& configDir, const std::string& addrFile) {
  return std::make_unique<TcpSingleInstance>(configDir, addrFile);
}

}  // namespace platform
