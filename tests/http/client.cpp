#include "client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/text.hpp"

namespace httptest {

// On any failure fd_ is left at -1, which ok() reports as false.
RawConn::RawConn(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Disabling Nagle sends small, split writes at once, which tests of partial requests rely on.
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

// One send may write only part of the data, so it loops. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of SIGPIPE.
bool RawConn::send(std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConn::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// False on an expired deadline, a poll timeout or error, EOF or reset. Only recv returning zero or
// an error sets eof_, and once set every later call returns false at once.
bool RawConn::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline that has passed returns here, so poll never gets a negative timeout, which would
  // mean waiting forever.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(left.count()));
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  in_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<Response> RawConn::readHead(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  for (;;) {
    end = in_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Interim 1xx heads such as "100 Continue" are dropped whole, and the search resumes for the
      // final head.
      if (util::startsWith(in_, "HTTP/1.1 1")) {
        in_.erase(0, end + 4);
        continue;
      }
      break;
    }
    if (!fill(deadline)) return std::nullopt;
  }
  Response r;
  std::string headText = in_.substr(0, end);
  in_.erase(0, end + 4);
  auto lines = util::split(headText, '\n');
  // Splitting on '\n' leaves a trailing '\r', which the trim removes.
  std::string_view status = util::trimSpace(lines[0]);
  // "HTTP/1.1 404 Not Found" yields "404" from offset 9; anything shorter than "HTTP/1.1 200" is
  // refused.
  if (status.size() < 12) return std::nullopt;
  r.status = std::atoi(std::string(status.substr(9, 3)).c_str());
  for (size_t i = 1; i < lines.size(); ++i) {
    auto l = util::trimSpace(lines[i]);
    size_t c = l.find(':');
    if (c == std::string_view::npos) continue;
    // Lines without a colon are skipped; the name and value are trimmed.
    r.header.add(l.substr(0, c), util::trimSpace(l.substr(c + 1)));
  }
  r.chunked = util::asciiEqualFold(r.header.get("Transfer-Encoding"), "chunked");
  return r;
}

// The size line is hex, so "1a" means 26 data bytes. The call waits for the data and its trailing
// CRLF before consuming them. The last chunk "0\r\n\r\n" consumes 5 bytes and returns "".
std::optional<std::string> RawConn::readChunk(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t le;
  while ((le = in_.find("\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  size_t n = std::stoul(in_.substr(0, le), nullptr, 16);
  while (in_.size() < le + 2 + n + 2)
    if (!fill(deadline)) return std::nullopt;
  std::string data = in_.substr(le + 2, n);
  in_.erase(0, le + 2 + n + 2);
  return data;
}

std::optional<Response> RawConn::read(std::chrono::milliseconds timeout, bool head) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto r0 = readHead(timeout);
  if (!r0) return std::nullopt;
  Response r = std::move(*r0);
  // HEAD answers and 204 and 304 responses carry no body.
  if (head || r.status == 204 || r.status == 304) return r;
  if (r.chunked) {
    for (;;) {
      // Every chunk read shares one deadline for the whole body.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto c = readChunk(left);
      if (!c) return std::nullopt;
      if (c->empty()) break;
      r.body += *c;
    }
    return r;
  }
  if (r.header.has("Content-Length")) {
    size_t n = std::stoul(r.header.get("Content-Length"));
    while (in_.size() < n)
      if (!fill(deadline)) return std::nullopt;
    r.body = in_.substr(0, n);
    in_.erase(0, n);
    return r;
  }
  // Without length or chunking, the body is whatever arrives until close or until the deadline,
  // which is not treated as an error.
  while (fill(deadline)) {
  }
  r.body = std::move(in_);
  in_.clear();
  return r;
}

// Bytes already pending are included in the result.
std::string RawConn::readRaw(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string out = std::move(in_);
  in_.clear();
  return out;
}

// Data that arrives while waiting stays in in_; only EOF or a reset ends the wait.
bool RawConn::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    fill(deadline);
  }
  return true;
}

std::optional<Response> roundTrip(uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
  RawConn c(port);
  if (!c.ok() || !c.send(request)) return std::nullopt;
  // A request starting with "HEAD " is read without a body.
  return c.read(timeout, util::startsWith(request, "HEAD "));
}

std::string req(std::string_view method, std::string_view target, std::string_view extra, std::string_view body) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  r += extra;
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

TestServer::TestServer(http::Handler handler, http::ServerOptions opt)
    : server_(std::make_unique<http::Server>(std::move(handler), std::move(opt))) {
  // Port 0 lets the system pick a free port. If listening fails, port_ stays 0 and no thread is
  // started.
  auto fd = http::listenLoopback(0);
  if (!fd) return;
  port_ = http::localPort(fd->get()).value_or(0);
  thread_ = std::thread([this, l = std::move(*fd)]() mutable {
    auto st = server_->serve(std::move(l));
    // served() reads result_ from the test thread, so both sides take mu_.
    std::lock_guard lk(mu_);
    result_ = st;
  });
}

TestServer::~TestServer() {
  // Closing first makes serve() return, so the join cannot block; the server is destroyed only
  // after its thread has ended.
  server_->close();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::optional<util::Status> TestServer::served() {
  std::lock_guard lk(mu_);
  return result_;
}

}  // namespace httptest
