// Raw bytes as one client connection to a real server in this process: request lines, headers,
// bodies (chunked or not), pipelined requests, conditional and range requests, forms and streams.
// The server must answer or close, never crash, and never leave the connection hanging.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "http/http.hpp"

namespace {

http::Router* makeRouter() {
  auto* r = new http::Router;
  (void)r->handle("POST /echo/{n}", [](http::ResponseWriter& w, http::Request& q) {
    q.limitBody(static_cast<uint64_t>(q.pathValue("n").size()) * 16);
    auto body = q.readBodyAll();
    if (body) (void)w.write(*body);
  });
  (void)r->handle("GET /file/{name}", [](http::ResponseWriter& w, http::Request& q) {
    static const std::string content = "0123456789abcdefghijklmnopqrstuvwxyz<html>";
    w.header().set("ETag", "\"v1\"");
    (void)http::serveContent(w, q, q.pathValue("name"), std::chrono::system_clock::from_time_t(1700000000),
                             {.bytes = content}, static_cast<int64_t>(content.size()));
  });
  (void)r->handle("POST /form", [](http::ResponseWriter& w, http::Request& q) {
    auto mr = http::MultipartReader::fromRequest(q, 4096);
    if (!mr) return http::error(w, "bad", 400);
    for (;;) {
      auto p = mr->nextPart();
      if (!p || !*p) break;
      auto data = (*p)->readAll();
      if (!data) break;
      (void)w.write((*p)->formName());
    }
  });
  (void)r->handle("GET /events", [](http::ResponseWriter& w, http::Request&) {
    auto st = std::make_shared<http::Stream>(http::StreamOptions{.keepaliveInterval = std::chrono::milliseconds(5)});
    (void)st->push("data: x\n\n");
    w.header().set("Content-Type", "text/event-stream");
    (void)w.serveStream(st);
  });
  (void)r->handle("GET /", [](http::ResponseWriter& w, http::Request& q) {
    w.header().set("X-Path", q.path);
    (void)w.write(q.rawQuery);
  });
  return r;
}

http::Server& server() {
  static http::Router* router = makeRouter();
  static http::Server* s = [] {
    http::ServerOptions o;
    o.readHeaderTimeout = o.readTimeout = o.writeTimeout = o.idleTimeout = std::chrono::milliseconds(2000);
    o.maxHeaderBytes = 64 * 1024;
    return new http::Server(router->handler(), o);
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  if (!server().serveConnection(util::UniqueFd(sv[0]))) {
    close(sv[1]);
    return 0;
  }
  // Write the input while draining the answers (so neither side blocks on a full buffer), then close
  // our sending side and read until the server closes.
  size_t off = 0;
  bool wrClosed = false;
  char buf[65536];
  for (;;) {
    if (off == size && !wrClosed) {
      shutdown(sv[1], SHUT_WR);
      wrClosed = true;
    }
    pollfd p{sv[1], static_cast<short>(POLLIN | (wrClosed ? 0 : POLLOUT)), 0};
    int n = poll(&p, 1, 10000);
    if (n == 0) {
      std::fprintf(stderr, "the server left the connection hanging\n");
      std::abort();
    }
    if (n < 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t k = send(sv[1], data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) off += static_cast<size_t>(k);
      else if (k < 0 && errno != EAGAIN) off = size;  // the server closed: stop sending
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t k = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
      if (k == 0 || (k < 0 && errno != EAGAIN)) break;
    }
  }
  close(sv[1]);
  return 0;
}
