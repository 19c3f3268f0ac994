// The server proper: the only file that sees Beast and Asio. Each connection is a coroutine on its own
// strand; request headers (and bodies) are parsed by Beast's parser, responses are framed by
// ResponseWriter and written here. Handlers run on a worker pool and reach the connection through
// ExchangeSink, whose operations are run on the strand while the handler thread waits; a response's
// last (small or file) output is written by the connection after the handler returns instead.
#include "http/server.hpp"

// Clang 14 cannot emit its function-type check (-fsanitize=function, part of UBSan) for coroutine
// frames ("Cannot represent a difference across sections"); that one check is left out of this file.
#if defined(__clang__) && __clang_major__ < 15
#pragma clang attribute push(__attribute__((no_sanitize("function"))), apply_to = function)
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/internal.hpp"
#include "http/request.hpp"
#include "http/stream.hpp"
#include "http/url.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);
constexpr Clock::time_point kNever = Clock::time_point::max();
// Body bytes read and thrown away after a handler that left its body unread, before giving up on
// keeping the connection.
constexpr uint64_t kMaxDiscard = 256 * 1024;
// Time a closing connection keeps reading (and dropping) input so the client sees the response
// instead of a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);
// Room the read buffer gets while a body is read. An idle connection gives its buffer back, and a
// buffer grown from nothing would read a large body 512 bytes per system call.
constexpr size_t kBodyReadBlock = 64 * 1024;

namespace {

// Buffer lists built outside coroutines (GCC 12 cannot keep initializer lists in coroutine frames).
std::vector<asio::const_buffer> pieces(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  std::vector<asio::const_buffer> v;
  for (auto p : {a, b, c})
    if (!p.empty()) v.emplace_back(p.data(), p.size());
  return v;
}

std::string chunkHeader(size_t n) {
  char hex[24];
  int len = std::snprintf(hex, sizeof hex, "%zx\r\n", n);
  return std::string(hex, static_cast<size_t>(len));
}

Clock::time_point after(Clock::time_point from, std::chrono::milliseconds d) {
  return d.count() > 0 ? from + d : kNever;
}

std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return {};
}

int socketFamily(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_UNSPEC;
  return ss.ss_family;
}

// Host header bytes accepted (letters, digits and the punctuation of host names, IP literals and ports).
bool validHost(std::string_view h) {
  for (unsigned char c : h) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::strchr("!$%&'()*+,-.:;=[]_~", c) && c != 0) continue;
    return false;
  }
  return true;
}

// ---- worker pool ----

// Runs handler jobs on threads. `keep` threads stay; when jobs have waited for a free thread for a
// while (every thread is busy, perhaps blocked), a watcher starts more, up to `max`; threads above
// `keep` leave after a quiet spell. A burst of quick requests is thus served by the threads there are,
// while handlers that block do not starve the others.
class WorkerPool {
 public:
  ~WorkerPool() { stop(); }

  void start(unsigned keep, unsigned max, std::function<void(const std::string&)> log) {
    std::lock_guard lk(mu_);
    keep_ = std::max(1u, keep);
    max_ = std::max(keep_, max);
    log_ = std::move(log);
    watcher_ = std::thread([this] { watch(); });
  }

  // False once the pool is stopping (the job is not run).
  bool submit(std::function<void()> job) {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    reapLocked();
    jobs_.emplace_back(Clock::now(), std::move(job));
    if (idle_ < jobs_.size() && threads_ < keep_) spawnLocked();
    cv_.notify_one();
    // The watcher only needs waking from its untimed sleep, and only for a job that may wait: with a
    // thread idle the job is taken at once, and a watcher already timing a wait looks again by itself.
    if (watcherAsleep_ && idle_ < jobs_.size()) watchCv_.notify_one();
    return true;
  }

  // Runs every queued job, then joins every thread.
  void stop() {
    std::vector<std::thread> all;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopping_ = stopped_ = true;
      all.swap(running_);
      exited_.clear();
    }
    cv_.notify_all();
    watchCv_.notify_all();
    for (auto& t : all)
      if (t.joinable()) t.join();
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  static constexpr auto kPatience = std::chrono::milliseconds(20);

  void spawnLocked() {
    try {
      running_.emplace_back([this] { loop(); });
      ++threads_;
    } catch (const std::exception& e) {
      if (log_) log_(std::string("http: cannot start a handler thread: ") + e.what());
    }
  }

  void watch() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (jobs_.empty()) {
        watcherAsleep_ = true;
        watchCv_.wait(lk);
        watcherAsleep_ = false;
        continue;
      }
      auto waited = Clock::now() - jobs_.front().first;
      if (waited >= kPatience && idle_ == 0 && threads_ < max_) spawnLocked();
      watchCv_.wait_for(lk, kPatience);
    }
  }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      while (jobs_.empty() && !stopping_) {
        ++idle_;
        bool quiet = cv_.wait_for(lk, std::chrono::seconds(10)) == std::cv_status::timeout;
        --idle_;
        if (quiet && jobs_.empty() && !stopping_ && threads_ > keep_) {
          --threads_;
          exited_.push_back(std::this_thread::get_id());
          return;
        }
      }
      if (jobs_.empty()) {  // stopping
        --threads_;
        return;
      }
      auto job = std::move(jobs_.front().second);
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
    }
  }

  void reapLocked() {
    for (auto id : exited_) {
      for (auto it = running_.begin(); it != running_.end(); ++it)
        if (it->get_id() == id) {
          it->join();  // the thread has left its loop; this returns at once
          running_.erase(it);
          break;
        }
    }
    exited_.clear();
  }

  // mu_ guards every member below; a leaf lock, never held while a job runs.
  std::mutex mu_;
  std::condition_variable cv_;       // jobs for the workers
  std::condition_variable watchCv_;  // wakes the watcher
  std::deque<std::pair<Clock::time_point, std::function<void()>>> jobs_;
  std::vector<std::thread> running_;
  std::vector<std::thread::id> exited_;
  std::thread watcher_;
  unsigned keep_ = 1, max_ = 1, threads_ = 0, idle_ = 0;
  bool stopping_ = false, stopped_ = false;
  bool watcherAsleep_ = false;  // the watcher waits without a time limit (no job was queued)
  std::function<void(const std::string&)> log_;
};

}  // namespace

struct Connection;

// The shared state of one server, kept alive by its connections.
struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(Handler h, ServerOptions o) : opt(std::move(o)), handler(std::move(h)), ioc(static_cast<int>(std::max(1u, opt.ioThreads))) {}

  void log(const std::string& msg) const {
    if (opt.errorLog) opt.errorLog(msg);
  }
  void start();
  void startConnection(int fd);
  void connectionEnded(uint64_t id);
  void stopAccepting();

  ServerOptions opt;
  Handler handler;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  WorkerPool pool;

  struct Acceptor {
    explicit Acceptor(asio::io_context& ioc) : strand(asio::make_strand(ioc)), desc(strand) {}
    Strand strand;
    asio::posix::stream_descriptor desc;
    bool closed = false;  // strand only
  };

  // mu guards every field below. Lock order: mu, then the worker pool's lock (start() starts the pool
  // under it); Asio's internal locks may be taken while it is held (posting); nothing that waits for a
  // connection, a handler or the network is ever done while holding it.
  mutable std::mutex mu;
  std::condition_variable cv;  // connections or the serving state changed
  bool started = false;
  bool draining = false;  // shutdown() or close() was called
  bool closed = false;    // close() was called
  bool serveEnded = false;
  std::optional<util::Error> serveError;
  std::shared_ptr<Acceptor> acceptor;
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> conns;
  uint64_t nextId = 1;
  size_t live = 0;  // Connection objects in existence
};

// Response output a handler handed over without waiting for it: bytes, then optionally a file range.
struct PendingOutput {
  std::string bytes;
  util::UniqueFd file;  // a descriptor of its own, so the handler may close the file it opened
  int64_t fileOffset = 0;
  int64_t fileLength = 0;
  bool empty() const { return bytes.empty() && !file; }
};

// One client connection. Everything not marked otherwise is touched only on `strand`.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<ServerState> s, int fd, uint64_t id_)
      : srv(std::move(s)),
        strand(asio::make_strand(srv->ioc)),
        sock(strand),
        watchdog(strand),
        wake(strand),
        id(id_),
        accepted(Clock::now()) {
    boost::system::error_code ec;
    int fam = socketFamily(fd);
    sock.assign(fam == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    sock.non_blocking(true, ec);
    if (fam == AF_INET || fam == AF_INET6) sock.set_option(tcp::no_delay(true), ec);
    remote = peerAddress(fd);
    std::lock_guard lk(srv->mu);
    ++srv->live;
  }
  ~Connection() {
    std::lock_guard lk(srv->mu);
    --srv->live;
    srv->cv.notify_all();
  }

  asio::awaitable<void> run();
  asio::awaitable<bool> serveOne();
  asio::awaitable<void> respondError(int status, std::string_view detail);
  asio::awaitable<void> lingerClose();
  asio::awaitable<void> serveStream(std::shared_ptr<Stream> st, bool chunked);
  asio::awaitable<util::Status> writeBuffers(std::vector<asio::const_buffer> bufs);
  asio::awaitable<util::Status> writeFileRange(int fd, int64_t offset, int64_t length);
  asio::awaitable<util::Status> copyFileRange(int fd, int64_t offset, int64_t length);
  asio::awaitable<util::Status> writeOutput(PendingOutput out, std::vector<asio::const_buffer> more);
  asio::awaitable<util::Result<size_t>> readRaw(char* out, size_t n);
  asio::awaitable<util::Result<size_t>> readBody(char* out, size_t n, uint64_t limit);
  asio::awaitable<util::Result<std::string>> readAll(uint64_t limit);
  asio::awaitable<void> waitHandler();

  void startRead(Clock::time_point deadline) {
    readPending = true;
    readDeadline = deadline;
    arm(deadline);
  }
  void startWrite() {
    writePending = true;
    arm(writeDeadline);
  }
  void arm(Clock::time_point t) {
    if (t == kNever || t >= armed) return;
    armed = t;
    watchdog.expires_at(t);
    watchdog.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      self->onWatchdog();
    });
  }
  void onWatchdog() {
    armed = kNever;
    if (sockClosed) return;
    auto now = Clock::now();
    if ((readPending && now >= readDeadline) || (writePending && now >= writeDeadline)) {
      timedOut = true;
      closeSocket();
      return;
    }
    auto next = kNever;
    if (readPending) next = std::min(next, readDeadline);
    if (writePending) next = std::min(next, writeDeadline);
    arm(next);
  }
  void closeSocket() {
    if (sockClosed) return;
    sockClosed = true;
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    watchdog.cancel();
    wake.cancel();
  }
  void wakeMain() { wake.cancel(); }
  // While a handler runs (its body read), watch the socket: the client closing it cancels the request;
  // bytes of a next request are kept for later.
  void startWatch();
  void stopWatch() {
    ++watchGen;
    if (watching) {
      boost::system::error_code ec;
      sock.cancel(ec);
      watching = false;
    }
  }
  void forceClose();
  void beginDrain() {
    draining = true;
    if (idle) closeSocket();
  }
  util::Error mapReadError(const boost::system::error_code& ec);

  std::shared_ptr<ServerState> srv;
  Strand strand;
  tcp::socket sock;
  asio::steady_timer watchdog;  // closes the socket when a pending read or write passes its deadline
  asio::steady_timer wake;      // wakes the connection's coroutine (handler done, stream frames)
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  uint64_t id;
  std::string remote;
  Clock::time_point accepted;

  Clock::time_point readDeadline = kNever, writeDeadline = kNever, armed = kNever;
  Clock::time_point bodyDeadline = kNever;
  bool readPending = false, writePending = false, timedOut = false, sockClosed = false;
  bool idle = false;
  bool draining = false;
  bool firstRequest = true;
  bool watching = false;
  bool watchWanted = false;  // a handler runs or a stream is served
  bool streamMode = false;
  uint64_t watchGen = 0;
  bool peerGone = false;
  bool handlerDone = false;
  // Body state of the current request.
  uint64_t bodyRead = 0;
  std::optional<uint64_t> declaredLength;
  bool expectContinue = false, continueSent = false;
  std::optional<util::Error> bodyError;
  std::shared_ptr<Cancellation> cancel;  // the current request's

  // Read from handler threads as well.
  std::atomic<bool> mustClose{false};
  std::atomic<bool> drainingShared{false};
};

namespace {

// The handler-facing side of one request: body reads and response writes run on the connection's
// strand while the calling (handler) thread waits for them.
class ExchangeSink : public detail::ResponseSink, public detail::BodySource {
 public:
  ExchangeSink(std::shared_ptr<Connection> c, bool head, bool http10, bool clientClose, bool expectContinue)
      : conn_(std::move(c)), head_(head), http10_(http10), clientClose_(clientClose), expect_(expectContinue) {}

  bool headRequest() const override { return head_; }
  bool http10() const override { return http10_; }
  bool closeAfterResponse() const override {
    // A client still waiting for "100 Continue" cannot be kept: it may send the body or not.
    return clientClose_ || (expect_ && !bodyTouched_) || conn_->mustClose.load() || conn_->drainingShared.load();
  }
  void requireClose() override { conn_->mustClose = true; }

  util::Status send(const std::string_view* pieces, size_t count) override {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += pieces[i].size();
    if (total == 0) return {};
    if (!pending_.file && pending_.bytes.size() + total <= detail::kDeferredOutput) {
      for (size_t i = 0; i < count; ++i) pending_.bytes.append(pieces[i]);
      return {};
    }
    // Too much to keep: what is kept goes first, these bytes with it, and the handler waits.
    std::vector<asio::const_buffer> bufs;
    for (size_t i = 0; i < count; ++i)
      if (!pieces[i].empty()) bufs.emplace_back(pieces[i].data(), pieces[i].size());
    return runOnStrand<util::Status>([c = conn_, out = std::move(pending_), b = std::move(bufs)]() mutable {
      return c->writeOutput(std::move(out), std::move(b));
    });
  }

  util::Status sendFile(int fd, int64_t offset, int64_t length) override {
    if (pending_.file) {
      if (auto st = sync(); !st) return st;
    }
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) {
      pending_.file = util::UniqueFd(own);
      pending_.fileOffset = offset;
      pending_.fileLength = length;
      return {};
    }
    // Without a descriptor of its own the range cannot wait for the handler to return.
    if (auto st = sync(); !st) return st;
    return runOnStrand<util::Status>(
        [c = conn_, fd, offset, length] { return c->writeFileRange(fd, offset, length); });
  }

  util::Status sync() override {
    if (pending_.empty()) return {};
    return runOnStrand<util::Status>([c = conn_, out = std::move(pending_)]() mutable {
      return c->writeOutput(std::move(out), {});
    });
  }

  // What the handler left to write; taken by the connection once the handler has returned.
  PendingOutput takePending() { return std::move(pending_); }

  util::Status setWriteDeadline(std::optional<Clock::time_point> t) override {
    std::promise<void> done;
    asio::post(conn_->strand, [c = conn_, t, &done] {
      c->writeDeadline = t ? *t : kNever;
      done.set_value();
    });
    done.get_future().wait();
    return {};
  }

  util::Result<size_t> read(char* buf, size_t n, uint64_t limit) override {
    bodyTouched_ = true;
    // An answer begun before the body is read goes out first: the client may wait for it.
    if (auto st = sync(); !st) return util::fail(st.error());
    auto r = runOnStrand<util::Result<size_t>>([c = conn_, buf, n, limit] { return c->readBody(buf, n, limit); });
    if (!r && r.error().is(util::ErrorKind::Invalid)) malformed = true;
    return r;
  }
  util::Result<std::string> readAll(uint64_t limit) override {
    bodyTouched_ = true;
    if (auto st = sync(); !st) return util::fail(st.error());
    auto r = runOnStrand<util::Result<std::string>>([c = conn_, limit] { return c->readAll(limit); });
    if (!r && r.error().is(util::ErrorKind::Invalid)) malformed = true;
    return r;
  }

  bool malformed = false;  // handler thread only

 private:
  template <class T, class F>
  T runOnStrand(F make) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(conn_->strand, make(), [&p](std::exception_ptr e, T v) {
      if (e)
        p.set_value(util::fail("http: connection failure", util::ErrorKind::Other));
      else
        p.set_value(std::move(v));
    });
    return f.get();
  }

  std::shared_ptr<Connection> conn_;
  bool head_, http10_, clientClose_, expect_;
  bool bodyTouched_ = false;  // handler thread only
  // Output kept for writing after the handler returns: the handler thread's until then (moved to the
  // strand by sync), the connection's after (the handler's completion is posted to the strand).
  PendingOutput pending_;
};

struct Exchange {
  Exchange(std::shared_ptr<ExchangeSink> s, Request r) : sink(std::move(s)), req(std::move(r)), w(sink) {}
  std::shared_ptr<ExchangeSink> sink;
  Request req;
  ResponseWriter w;
};

}  // namespace

// ---- Connection ----

util::Error Connection::mapReadError(const boost::system::error_code& ec) {
  if (timedOut) return util::Error("http: read timeout", util::ErrorKind::Timeout);
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
    return util::Error("http: malformed request body: " + ec.message(), util::ErrorKind::Invalid);
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof)
    return util::Error("http: unexpected EOF reading the request body", util::ErrorKind::Other);
  return util::Error("http: reading the request body: " + ec.message(), util::ErrorKind::Other);
}

void Connection::startWatch() {
  if (watching || peerGone || sockClosed || !watchWanted) return;
  watching = true;
  uint64_t gen = watchGen;
  sock.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](boost::system::error_code ec) {
    if (gen != self->watchGen) return;  // this watch was stopped
    self->watching = false;
    if (!ec) {
      auto mb = self->buf.prepare(4096);
      boost::system::error_code rec;
      size_t n = self->sock.read_some(mb, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) {
        self->startWatch();
        return;
      }
      if (!rec && self->streamMode) {
        self->startWatch();  // a stream's client has nothing to say: drop what it sends
        return;
      }
      if (!rec) {
        self->buf.commit(n);  // the next request's bytes; stop watching
        return;
      }
      ec = rec;
    }
    if (ec == asio::error::operation_aborted) return;
    self->peerGone = true;
    if (self->cancel) self->cancel->cancel();
    self->wakeMain();
  });
}

void Connection::forceClose() {
  draining = true;
  closeSocket();
  if (cancel) cancel->cancel();
}

asio::awaitable<util::Status> Connection::writeBuffers(std::vector<asio::const_buffer> bufs) {
  if (sockClosed) co_return util::fail("http: connection closed", util::ErrorKind::Other);
  if (writeDeadline != kNever && Clock::now() >= writeDeadline) {
    mustClose = true;
    co_return util::fail("http: write deadline passed", util::ErrorKind::Timeout);
  }
  startWrite();
  auto [ec, n] = co_await asio::async_write(sock, bufs, kNothrow);
  writePending = false;
  (void)n;
  if (ec) {
    mustClose = true;
    if (timedOut) co_return util::fail("http: write deadline passed", util::ErrorKind::Timeout);
    co_return util::fail("http: write failed: " + ec.message(), util::ErrorKind::Other);
  }
  co_return util::Status{};
}

asio::awaitable<util::Status> Connection::writeFileRange(int fd, int64_t offset, int64_t length) {
  // Bytes per sendfile call: a large file goes out in steps, each as much as the socket takes.
  constexpr int64_t kStep = 4 << 20;
  if (sockClosed) co_return util::fail("http: connection closed", util::ErrorKind::Other);
  off_t off = static_cast<off_t>(offset);
  bool sentAny = false;
  while (length > 0) {
    if (writeDeadline != kNever && Clock::now() >= writeDeadline) {
      mustClose = true;
      co_return util::fail("http: write deadline passed", util::ErrorKind::Timeout);
    }
    ssize_t n = ::sendfile(sock.native_handle(), fd, &off, static_cast<size_t>(std::min(length, kStep)));
    if (n > 0) {
      length -= n;
      sentAny = true;
      continue;
    }
    if (n == 0) {
      mustClose = true;
      co_return util::fail("http: unexpected EOF reading the content", util::ErrorKind::Other);
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      startWrite();
      auto [ec] = co_await sock.async_wait(tcp::socket::wait_write, kNothrow);
      writePending = false;
      if (ec || sockClosed) {
        mustClose = true;
        if (timedOut) co_return util::fail("http: write deadline passed", util::ErrorKind::Timeout);
        co_return util::fail("http: connection closed", util::ErrorKind::Other);
      }
      continue;
    }
    // Files sendfile cannot read: nothing was sent, the caller copies the bytes instead.
    if (!sentAny && (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP))
      co_return util::fail("http: sendfile not possible for this file", util::ErrorKind::Unavailable);
    mustClose = true;
    co_return util::fail(util::Error::fromErrno("sendfile", "", err));
  }
  co_return util::Status{};
}

// Files the kernel cannot send from are read here, in blocks, and written like any bytes. This is
// rare (sendfile reads every ordinary file system) and reads on the connection's thread.
asio::awaitable<util::Status> Connection::copyFileRange(int fd, int64_t offset, int64_t length) {
  constexpr int64_t kBlock = 256 * 1024;
  std::vector<char> block(static_cast<size_t>(std::min(length, kBlock)));
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(block.size())));
    ssize_t n = ::pread(fd, block.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      mustClose = true;
      co_return n < 0 ? util::failErrno("read", "", errno)
                      : util::fail("http: unexpected EOF reading the content", util::ErrorKind::Other);
    }
    auto st = co_await writeBuffers(pieces(std::string_view(block.data(), static_cast<size_t>(n))));
    if (!st) co_return st;
    offset += n;
    length -= n;
  }
  co_return util::Status{};
}

// Writes output a handler handed over (bytes, then a file range), then `more`. Bytes with no file
// between them go out in one gathered write.
asio::awaitable<util::Status> Connection::writeOutput(PendingOutput out, std::vector<asio::const_buffer> more) {
  if (out.file) {
    if (!out.bytes.empty()) {
      // The bytes before a file (a head, a part header) are marked as having more to follow, so the
      // kernel sends them in the file's first packet instead of a small one of their own.
      size_t sent = 0;
      if (!sockClosed && out.fileLength > 0) {
        ssize_t n = ::send(sock.native_handle(), out.bytes.data(), out.bytes.size(), MSG_MORE | MSG_NOSIGNAL);
        if (n > 0) sent = static_cast<size_t>(n);
      }
      if (sent < out.bytes.size()) {
        auto st = co_await writeBuffers(pieces(std::string_view(out.bytes).substr(sent)));
        if (!st) co_return st;
      }
    }
    auto st = co_await writeFileRange(out.file.get(), out.fileOffset, out.fileLength);
    if (!st && st.error().is(util::ErrorKind::Unavailable))
      st = co_await copyFileRange(out.file.get(), out.fileOffset, out.fileLength);
    if (!st) co_return st;
    if (more.empty()) co_return util::Status{};
    co_return co_await writeBuffers(std::move(more));
  }
  if (!out.bytes.empty()) more.insert(more.begin(), asio::const_buffer(out.bytes.data(), out.bytes.size()));
  if (more.empty()) co_return util::Status{};
  co_return co_await writeBuffers(std::move(more));
}

asio::awaitable<util::Result<size_t>> Connection::readRaw(char* out, size_t n) {
  if (bodyError) co_return util::fail(*bodyError);
  if (!parser || parser->is_done()) co_return size_t{0};
  if (expectContinue && !continueSent) {
    continueSent = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto st = co_await writeBuffers(pieces(kContinue));
    if (!st) {
      bodyError = st.error();
      co_return util::fail(st.error());
    }
  }
  if (buf.capacity() < kBodyReadBlock) buf.reserve(kBodyReadBlock);
  for (;;) {
    if (parser->is_done()) co_return size_t{0};
    if (sockClosed) {
      bodyError = timedOut ? util::Error("http: read timeout", util::ErrorKind::Timeout)
                           : util::Error("http: connection closed", util::ErrorKind::Other);
      co_return util::fail(*bodyError);
    }
    if (bodyDeadline != kNever && Clock::now() >= bodyDeadline) {
      timedOut = true;
      mustClose = true;
      bodyError = util::Error("http: read timeout", util::ErrorKind::Timeout);
      co_return util::fail(*bodyError);
    }
    auto& body = parser->get().body();
    body.data = out;
    body.size = n;
    body.more = true;
    startRead(bodyDeadline);
    auto [ec, used] = co_await bhttp::async_read_some(sock, buf, *parser, kNothrow);
    readPending = false;
    (void)used;
    size_t got = n - parser->get().body().size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      mustClose = true;
      bodyError = mapReadError(ec);
      co_return util::fail(*bodyError);
    }
    if (got > 0 || parser->is_done()) {
      bodyRead += got;
      if (parser->is_done()) startWatch();
      co_return got;
    }
  }
}

asio::awaitable<util::Result<size_t>> Connection::readBody(char* out, size_t n, uint64_t limit) {
  if (bodyError) co_return util::fail(*bodyError);
  if (!parser || parser->is_done() || n == 0) co_return size_t{0};
  auto tooLarge = [this] {
    mustClose = true;
    return util::Error("http: request body too large", util::ErrorKind::TooLarge);
  };
  if (declaredLength && *declaredLength > limit) co_return util::fail(tooLarge());
  if (bodyRead >= limit) {
    // At the limit: the body may end here, or go on past it.
    char probe;
    auto r = co_await readRaw(&probe, 1);
    if (!r) co_return r;
    if (*r == 0) co_return size_t{0};
    co_return util::fail(tooLarge());
  }
  co_return co_await readRaw(out, static_cast<size_t>(std::min<uint64_t>(n, limit - bodyRead)));
}

asio::awaitable<util::Result<std::string>> Connection::readAll(uint64_t limit) {
  // `out` grows by doubling (zero-filled once per growth); `used` bytes of it hold the body.
  std::string out;
  size_t used = 0;
  if (declaredLength && *declaredLength <= limit) out.resize(static_cast<size_t>(*declaredLength) + 1);
  for (;;) {
    if (used == out.size()) out.resize(std::max<size_t>(64 * 1024, out.size() * 2));
    auto r = co_await readBody(out.data() + used, out.size() - used, limit);
    if (!r) co_return util::fail(r.error());
    if (*r == 0) break;
    used += *r;
  }
  out.resize(used);
  co_return out;
}

asio::awaitable<void> Connection::waitHandler() {
  while (!handlerDone) {
    wake.expires_at(kNever);
    co_await wake.async_wait(kNothrow);
  }
}

asio::awaitable<void> Connection::respondError(int status, std::string_view detail) {
  std::string body = std::to_string(status) + " " + std::string(statusText(status));
  if (!detail.empty()) body += ": " + std::string(detail);
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  writeDeadline = after(Clock::now(), srv->opt.writeTimeout.count() > 0 ? srv->opt.writeTimeout
                                                                        : std::chrono::milliseconds(10000));
  (void)co_await writeBuffers(pieces(msg));
  co_await lingerClose();
}

asio::awaitable<void> Connection::lingerClose() {
  if (sockClosed) co_return;
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (!peerGone) {
    auto deadline = Clock::now() + kLinger;
    std::vector<char> scratch(4096);
    while (!sockClosed) {
      startRead(deadline);
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(scratch.data(), scratch.size()), kNothrow);
      readPending = false;
      (void)n;
      if (rec) break;
    }
  }
  closeSocket();
}

asio::awaitable<void> Connection::serveStream(std::shared_ptr<Stream> st, bool chunked) {
  std::weak_ptr<Connection> weak = weak_from_this();
  st->attach([weak] {
    if (auto c = weak.lock()) asio::post(c->strand, [c] { c->wakeMain(); });
  });
  const auto& o = st->options();
  auto writeFrame = [this, chunked, &o](const std::string& f) -> asio::awaitable<util::Status> {
    writeDeadline = Clock::now() + o.frameDeadline;
    if (!chunked) co_return co_await writeBuffers(pieces(f));
    std::string size = chunkHeader(f.size());
    co_return co_await writeBuffers(pieces(size, f, "\r\n"));
  };
  auto last = Clock::now();
  bool endedNormally = false;
  // Keep watching the client: anything it sends is dropped, its closing ends the stream.
  streamMode = true;
  watchWanted = true;
  buf.clear();
  startWatch();
  for (;;) {
    bool ended = false;
    auto frames = st->take(ended);
    if (ended) endedNormally = true;
    if (ended || peerGone || sockClosed) break;  // a graceful stop waits for streams like any request
    bool failed = false;
    for (auto& f : frames) {
      if (f.empty()) continue;
      if (!(co_await writeFrame(f))) {
        failed = true;
        break;
      }
      last = Clock::now();
    }
    if (failed) break;
    if (!frames.empty()) continue;
    auto until = o.keepaliveInterval.count() > 0 ? last + o.keepaliveInterval : kNever;
    wake.expires_at(until);
    auto [ec] = co_await wake.async_wait(kNothrow);
    if (!ec && until != kNever && Clock::now() >= until && !o.keepaliveFrame.empty()) {
      if (!(co_await writeFrame(o.keepaliveFrame))) break;
      last = Clock::now();
    }
  }
  if (endedNormally && chunked && !sockClosed && !peerGone) {
    writeDeadline = Clock::now() + o.frameDeadline;
    (void)co_await writeBuffers(pieces("0\r\n\r\n"));
  }
  watchWanted = false;
  stopWatch();
  st->finish();
}

// Reads and answers one request. Returns whether the connection may serve another.
asio::awaitable<bool> Connection::serveOne() {
  const auto& opt = srv->opt;
  // Wait for the first byte of the next request, unless some are already buffered.
  if (buf.size() == 0) {
    if (buf.capacity() > 0) buf.shrink_to_fit();
    idle = true;
    if (draining) co_return false;
    auto idleFor = opt.idleTimeout.count() > 0 ? opt.idleTimeout : opt.readTimeout;
    startRead(firstRequest ? after(accepted, opt.readHeaderTimeout.count() > 0 ? opt.readHeaderTimeout
                                                                              : opt.readTimeout)
                           : after(Clock::now(), idleFor));
    auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, kNothrow);
    readPending = false;
    idle = false;
    if (ec || sockClosed) co_return false;
  }
  firstRequest = false;
  auto reqStart = Clock::now();
  bodyDeadline = after(reqStart, opt.readTimeout);
  auto headerDeadline = std::min(bodyDeadline, after(reqStart, opt.readHeaderTimeout));

  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(opt.maxHeaderBytes, UINT32_MAX)));
  parser->body_limit(boost::none);
  startRead(headerDeadline);
  auto [ec, n] = co_await bhttp::async_read_header(sock, buf, *parser, kNothrow);
  readPending = false;
  (void)n;
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      co_await respondError(431, "");
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && !sockClosed) {
      co_await respondError(400, "");
    }
    co_return false;
  }

  auto& h = parser->get();
  Request req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  unsigned ver = h.version();
  req.protoMajor = static_cast<int>(ver / 10);
  req.protoMinor = static_cast<int>(ver % 10);
  req.proto = "HTTP/" + std::to_string(req.protoMajor) + "." + std::to_string(req.protoMinor);
  int hostCount = 0;
  for (auto& f : h) {
    req.header.add(std::string(f.name_string()), std::string(f.value()));
    if (util::asciiEqualFold(f.name_string(), "Host")) ++hostCount;
  }
  req.remoteAddr = remote;
  if (req.protoMajor != 1) {
    co_await respondError(505, "unsupported protocol version");
    co_return false;
  }
  if (hostCount > 1) {
    co_await respondError(400, "too many Host headers");
    co_return false;
  }
  if (hostCount == 0 && req.protoMinor >= 1) {
    co_await respondError(400, "missing required Host header");
    co_return false;
  }
  req.host = req.header.get("Host");
  if (!validHost(req.host)) {
    co_await respondError(400, "malformed Host header");
    co_return false;
  }

  // The request target: origin form, absolute form or "*".
  std::string_view target = req.target;
  std::string_view rawPath;
  if (!target.empty() && target[0] == '/') {
    rawPath = target;
  } else if (target == "*") {
    rawPath = target;
  } else {
    std::string lower = util::asciiLower(target.substr(0, 8));
    size_t skip = util::startsWith(lower, "http://") ? 7 : util::startsWith(lower, "https://") ? 8 : 0;
    if (skip == 0) {
      co_await respondError(400, "malformed request target");
      co_return false;
    }
    std::string_view rest = target.substr(skip);
    size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    if (authority.find('@') != std::string_view::npos || !validHost(authority)) {
      co_await respondError(400, "malformed request target");
      co_return false;
    }
    req.host = std::string(authority);
    rawPath = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (size_t q = rawPath.find('?'); q != std::string_view::npos) {
    req.rawQuery = std::string(rawPath.substr(q + 1));
    rawPath = rawPath.substr(0, q);
  }
  req.rawPath = rawPath.empty() ? "/" : std::string(rawPath);
  auto decoded = unescapePath(req.rawPath);
  if (!decoded) {
    co_await respondError(400, "malformed request target");
    co_return false;
  }
  req.path = std::move(*decoded);

  // Body framing: only chunked coding is understood.
  if (req.header.has("Transfer-Encoding") && !parser->chunked()) {
    co_await respondError(501, "unsupported transfer encoding");
    co_return false;
  }
  declaredLength.reset();
  if (auto cl = parser->content_length()) declaredLength = *cl;
  req.chunked = parser->chunked();
  req.contentLength = declaredLength;
  bool hasBody = req.chunked || (declaredLength && *declaredLength > 0);
  bodyRead = 0;
  bodyError.reset();
  continueSent = false;
  expectContinue = false;
  if (auto* e = req.header.find("Expect")) {
    if (util::asciiEqualFold(util::trimSpace(*e), "100-continue") && req.protoMinor >= 1) {
      expectContinue = hasBody;
    } else {
      co_await respondError(417, "");
      co_return false;
    }
  }

  // Hand the request to a worker.
  writeDeadline = after(Clock::now(), opt.writeTimeout);
  bool head = req.method == "HEAD";
  auto sink = std::make_shared<ExchangeSink>(shared_from_this(), head, req.protoMinor == 0, !parser->keep_alive(),
                                             expectContinue);
  req.setBodySource(sink);
  auto ex = std::make_shared<Exchange>(sink, std::move(req));
  cancel = ex->req.cancellation();
  handlerDone = false;
  watchWanted = true;
  peerGone = false;
  if (draining) drainingShared = true;
  if (!hasBody) startWatch();
  auto self = shared_from_this();
  bool submitted = srv->pool.submit([self, ex] {
    auto& s = *self->srv;
    bool threw = false;
    try {
      s.handler(ex->w, ex->req);
    } catch (const std::exception& e) {
      s.log(std::string("http: panic serving ") + ex->req.remoteAddr + ": " + e.what());
      threw = true;
    } catch (...) {
      s.log("http: panic serving " + ex->req.remoteAddr);
      threw = true;
    }
    if (threw) self->mustClose = true;
    if (!ex->w.headerWritten()) {
      if (threw)
        error(ex->w, "Internal Server Error", 500);
      else if (ex->req.bodyLimitHit())
        error(ex->w, "Request Entity Too Large", 413);
      else if (ex->sink->malformed)
        error(ex->w, "Bad Request", 400);
    }
    (void)detail::finishResponse(ex->w);
    asio::post(self->strand, [self] {
      self->handlerDone = true;
      self->wakeMain();
    });
  });
  if (!submitted) {
    closeSocket();
    co_return false;
  }
  co_await waitHandler();
  watchWanted = false;
  stopWatch();
  // The handler's last output, also to a client that only closed its sending side (a client that is
  // gone fails the write); a failure marks the connection for closing.
  if (auto out = ex->sink->takePending(); !out.empty() && !sockClosed)
    (void)co_await writeOutput(std::move(out), {});

  bool chunked = false;
  auto stream = detail::takeStream(ex->w, chunked);
  ex.reset();
  cancel.reset();
  if (stream) {
    if (!sockClosed)
      co_await serveStream(stream, chunked);
    else
      stream->finish();
    co_return false;
  }
  if (sockClosed || peerGone) co_return false;
  bool keep = !mustClose && !draining && parser->keep_alive();
  if (!parser->is_done()) {
    if (!keep || (expectContinue && !continueSent)) {
      co_await lingerClose();
      co_return false;
    }
    // Drop a small unread body to keep the connection.
    std::vector<char> scratch(16 * 1024);
    uint64_t dropped = 0;
    while (!parser->is_done() && dropped <= kMaxDiscard) {
      auto r = co_await readRaw(scratch.data(), scratch.size());
      if (!r || *r == 0) break;
      dropped += *r;
    }
    if (!parser->is_done()) {
      co_await lingerClose();
      co_return false;
    }
  }
  parser.reset();
  co_return keep && !sockClosed;
}

asio::awaitable<void> Connection::run() {
  for (;;) {
    bool again = co_await serveOne();
    if (!again) break;
  }
  if (!sockClosed) {
    if (buf.size() > 0 || (parser && !parser->is_done()))
      co_await lingerClose();
    else
      closeSocket();
  }
}

// ---- Server ----

void ServerState::start() {
  std::lock_guard lk(mu);
  if (started) return;
  started = true;
  pool.start(std::max(1u, opt.workers), std::max(opt.workers, opt.maxWorkers),
             [self = this](const std::string& m) { self->log(m); });
  work.emplace(ioc.get_executor());
  for (unsigned i = 0; i < std::max(1u, opt.ioThreads); ++i) ioThreads.emplace_back([this] { ioc.run(); });
}

void ServerState::startConnection(int fd) {
  std::shared_ptr<Connection> c;
  {
    std::unique_lock lk(mu);
    if (draining) {
      lk.unlock();
      ::close(fd);
      return;
    }
    uint64_t cid = nextId++;
    lk.unlock();
    c = std::make_shared<Connection>(shared_from_this(), fd, cid);
    lk.lock();
    if (draining) {
      lk.unlock();
      asio::post(c->strand, [c] { c->closeSocket(); });
      return;
    }
    conns.emplace(cid, c);
  }
  asio::co_spawn(c->strand, c->run(), [c](std::exception_ptr e) {
    if (e) c->srv->log("http: connection failure");
    c->closeSocket();
    if (c->cancel) c->cancel->cancel();
    c->parser.reset();
    c->srv->connectionEnded(c->id);
  });
}

void ServerState::connectionEnded(uint64_t cid) {
  std::lock_guard lk(mu);
  conns.erase(cid);
  cv.notify_all();
}

void ServerState::stopAccepting() {
  if (acceptor) {
    auto a = acceptor;
    asio::post(a->strand, [a] {
      a->closed = true;
      boost::system::error_code ec;
      a->desc.close(ec);
    });
  }
}

namespace {

asio::awaitable<void> acceptLoop(std::shared_ptr<ServerState> srv, std::shared_ptr<ServerState::Acceptor> a) {
  auto backoff = std::chrono::milliseconds(5);
  asio::steady_timer pause(a->strand);
  for (;;) {
    auto [ec] = co_await a->desc.async_wait(asio::posix::stream_descriptor::wait_read, kNothrow);
    if (a->closed) co_return;
    if (ec) {
      std::lock_guard lk(srv->mu);
      srv->serveError = util::Error("http: accept: " + ec.message());
      co_return;
    }
    for (;;) {
      int fd = ::accept4(a->desc.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        backoff = std::chrono::milliseconds(5);
        srv->startConnection(fd);
        continue;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        srv->log("http: accept error: " + std::string(std::strerror(err)) + "; retrying in " +
                 std::to_string(backoff.count()) + "ms");
        pause.expires_after(backoff);
        co_await pause.async_wait(kNothrow);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        break;
      }
      std::lock_guard lk(srv->mu);
      srv->serveError = util::Error::fromErrno("accept", "", err);
      co_return;
    }
  }
}

}  // namespace

struct Server::Impl : ServerState {
  using ServerState::ServerState;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  close();
  bool started;
  {
    std::lock_guard lk(impl_->mu);
    started = impl_->started;
  }
  if (!started) return;
  impl_->pool.stop();
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->live == 0 && impl_->conns.empty(); });
    impl_->acceptor.reset();
  }
  // Every socket is closed now: let the I/O threads finish what is left (the accept loop's end, posted
  // wake-ups) and return by themselves, so that nothing still holding the server's state is dropped
  // unrun.
  impl_->work.reset();
  for (auto& t : impl_->ioThreads) t.join();
}

util::Status Server::serve(util::UniqueFd listener) {
  if (!listener) return util::fail("http: no listener", util::ErrorKind::Invalid);
  int fl = fcntl(listener.get(), F_GETFL);
  if (fl < 0 || fcntl(listener.get(), F_SETFL, fl | O_NONBLOCK) < 0)
    return util::failErrno("fcntl", "", errno);
  impl_->start();
  auto a = std::make_shared<ServerState::Acceptor>(impl_->ioc);
  boost::system::error_code ec;
  a->desc.assign(listener.release(), ec);
  if (ec) return util::fail("http: listener: " + ec.message());
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->acceptor) return util::fail("http: the server already serves a listener", util::ErrorKind::Invalid);
    impl_->acceptor = a;
    if (impl_->draining) {
      impl_->stopAccepting();
      return {};
    }
  }
  std::shared_ptr<ServerState> srv = impl_;
  asio::co_spawn(a->strand, acceptLoop(srv, a), [srv](std::exception_ptr) {
    std::lock_guard lk(srv->mu);
    srv->serveEnded = true;
    srv->cv.notify_all();
  });
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->draining || impl_->serveEnded; });
  if (impl_->serveError && !impl_->draining) return util::fail(*impl_->serveError);
  return {};
}

util::Status Server::serveConnection(util::UniqueFd connection) {
  if (!connection) return util::fail("http: no connection", util::ErrorKind::Invalid);
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->draining) return util::fail("http: server closed", util::ErrorKind::Unavailable);
  }
  int fl = fcntl(connection.get(), F_GETFL);
  if (fl >= 0) fcntl(connection.get(), F_SETFL, fl | O_NONBLOCK);
  int fdf = fcntl(connection.get(), F_GETFD);
  if (fdf >= 0) fcntl(connection.get(), F_SETFD, fdf | FD_CLOEXEC);
  impl_->start();
  impl_->startConnection(connection.release());
  return {};
}

namespace {

// The connections alive now (taken under the server's lock, used outside it, so that dropping the last
// reference to one never happens while the lock is held).
std::vector<std::shared_ptr<Connection>> liveConnectionsLocked(ServerState& s) {
  std::vector<std::shared_ptr<Connection>> out;
  for (auto& [cid, weak] : s.conns)
    if (auto c = weak.lock()) out.push_back(std::move(c));
  return out;
}

}  // namespace

util::Status Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->draining) {
      impl_->draining = true;
      impl_->stopAccepting();
    }
    conns = liveConnectionsLocked(*impl_);
    impl_->cv.notify_all();
  }
  for (auto& c : conns) {
    c->drainingShared = true;
    asio::post(c->strand, [c] { c->beginDrain(); });
  }
  conns.clear();
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_until(lk, deadline, [&] { return impl_->conns.empty(); }))
    return util::fail("http: shutdown deadline passed with requests still running", util::ErrorKind::Timeout);
  return {};
}

void Server::close() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    impl_->draining = true;
    impl_->stopAccepting();
    conns = liveConnectionsLocked(*impl_);
    impl_->cv.notify_all();
  }
  for (auto& c : conns) {
    c->drainingShared = true;
    asio::post(c->strand, [c] { c->forceClose(); });
  }
}

size_t Server::connectionCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

util::Result<util::UniqueFd> listenLoopback(uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return util::failErrno("socket", "", errno);
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return util::failErrno("bind", "127.0.0.1:" + std::to_string(port), errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return util::failErrno("listen", "", errno);
  return fd;
}

util::Result<uint16_t> localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return util::failErrno("getsockname", "", errno);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return util::fail("http: not a TCP socket", util::ErrorKind::Invalid);
}

}  // namespace http

#if defined(__clang__) && __clang_major__ < 15
#pragma clang attribute pop
#endif
