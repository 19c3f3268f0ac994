// The server over real sockets: bodies and their limits, 100-continue, timeouts, keep-alive,
// malformed input, cancellation, shutdown and close, and many idle connections.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "client.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using httptest::RawConn;
using httptest::req;
using httptest::roundTrip;
using httptest::TestServer;

// Checks the kinds in a fixed order (TooLarge, Invalid, Timeout) and maps each to the label that
// handlers write and tests compare against. Any other kind becomes "other", so a new error kind
// would show up in expectations as "other".
std::string kindName(const util::Error& e) {
  if (e.is(util::ErrorKind::TooLarge)) return "too-large";
  if (e.is(util::ErrorKind::Invalid)) return "invalid";
  if (e.is(util::ErrorKind::Timeout)) return "timeout";
  return "other";
}

// POST /echo?limit=N[&answer=1]: reads the body within N bytes and echoes it. On a read failure it
// answers "error <kind>" with 400 when asked to, otherwise writes nothing (so the server answers).
// Another path: /stream reads the body in 7-byte pieces.
http::Router& routes() {
  // Every test in this file shares this one router. The lambda below registers the paths only on
  // the first call; later calls return the same router without registering anything again.
  static http::Router r;
  static bool once = [] {
    EXPECT_TRUE(r.handle("POST /echo", [](http::ResponseWriter& w, http::Request& q) {
      // The limit must be set before readBodyAll. Without a limit query the body is read under
      // whatever default the request already carries.
      if (q.query().has("limit")) q.limitBody(std::stoull(q.query().get("limit")));
      auto body = q.readBodyAll();
      if (!body) {
        // Without answer the handler writes nothing, so the server picks the response. The table
        // below expects 413 "Request Entity Too Large" or 400 "Bad Request" in that case.
        if (q.query().has("answer")) http::error(w, "error " + kindName(body.error()), 400);
        return;
      }
      (void)w.write(*body);
    }));
    // Reading 7 bytes at a time makes the limit be crossed partway through a read call. For
    // example, with limit 50, seven reads bring in 49 bytes and the eighth would pass 50.
    EXPECT_TRUE(r.handle("POST /pieces", [](http::ResponseWriter& w, http::Request& q) {
      q.limitBody(std::stoull(q.query().get("limit")));
      std::string all;
      char buf[7];
      for (;;) {
        auto n = q.readBody(buf, sizeof buf);
        // On a failed read the handler returns without writing, leaving the status to the server
        // (413 in the "chunked over, piecewise" row).
        if (!n) return;
        // A zero-byte read is the end of the body.
        if (*n == 0) break;
        all.append(buf, *n);
      }
      (void)w.write(all);
    }));
    // /ignore never touches the body. It exercises unread bodies in pipelining and a handler that
    // never reads under Expect: 100-continue.
    EXPECT_TRUE(r.handle("POST /ignore", [](http::ResponseWriter& w, http::Request&) { (void)w.write("ignored"); }));
    EXPECT_TRUE(r.handle("GET /hello", [](http::ResponseWriter& w, http::Request&) { (void)w.write("hello"); }));
    return true;
  }();
  (void)once;
  return r;
}

// Builds a chunked body: each piece gets a hex size line, its bytes and CRLF, then comes the
// zero-size last chunk and the empty trailer. For example, pieces of 60 and 40 bytes get the size
// lines "3c" and "28". An empty piece would write "0" and end the body early, so callers pass only
// non-empty pieces.
std::string chunked(const std::vector<std::string>& pieces) {
  std::string out;
  char hex[32];
  for (auto& p : pieces) {
    std::snprintf(hex, sizeof hex, "%zx\r\n", p.size());
    out += hex + p + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Each row runs on a fresh connection. Limits of 99 against a 100-byte body are one byte over, and
// /pieces at exactly 100 shows that reaching the limit is allowed. "zz" is not hex, and a chunk
// declared as 5 bytes followed by 8 has no CRLF where one must be.
TEST(Server, BodiesWithinAndOverTheLimit) {
  TestServer s(routes().handler());
  std::string big(100, 'x');
  struct Row {
    std::string name, request;
    int status;
    std::string body;
  } rows[] = {
      {"length within", req("POST", "/echo?limit=100", "", big), 200, big},
      {"length over, handler silent", req("POST", "/echo?limit=99", "", big), 413, "Request Entity Too Large\n"},
      {"length over, handler answers", req("POST", "/echo?limit=99&answer=1", "", big), 400, "error too-large\n"},
      {"chunked within", req("POST", "/echo?limit=100", "Transfer-Encoding: chunked\r\n") + chunked({big.substr(0, 60), big.substr(60)}), 200, big},
      {"chunked over", req("POST", "/echo?limit=99", "Transfer-Encoding: chunked\r\n") + chunked({big.substr(0, 60), big.substr(60)}), 413, "Request Entity Too Large\n"},
      {"chunked over, piecewise", req("POST", "/pieces?limit=50", "Transfer-Encoding: chunked\r\n") + chunked({big}), 413, "Request Entity Too Large\n"},
      {"piecewise exactly at the limit", req("POST", "/pieces?limit=100", "", big), 200, big},
      {"malformed chunking", req("POST", "/echo?answer=1", "Transfer-Encoding: chunked\r\n") + "zz\r\nabc\r\n0\r\n\r\n", 400, "error invalid\n"},
      {"malformed chunking, handler silent", req("POST", "/echo", "Transfer-Encoding: chunked\r\n") + "5\r\nabcdefgh\r\n0\r\n\r\n", 400, "Bad Request\n"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawConn c(s.port());
    ASSERT_TRUE(c.send(row.request));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(r->body, row.body);
    // Every refusal must carry Connection: close and then end the connection. The unread rest of
    // the body is still on the socket and would otherwise be parsed as the next request.
    if (row.status != 200) {
      EXPECT_EQ(r->header.get("Connection"), "close");
      EXPECT_TRUE(c.waitClosed(3s));
    }
  }
}

TEST(Server, KeepAlivePipeliningAndUnreadBodies) {
  TestServer s(routes().handler());
  RawConn c(s.port());
  // Three requests in one write; a small unread body does not cost the connection.
  ASSERT_TRUE(c.send(req("GET", "/hello") + req("POST", "/ignore", "", "some body") + req("POST", "/echo", "", "abc")));
  for (const char* want : {"hello", "ignored", "abc"}) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, want);
    // A kept-alive HTTP/1.1 answer carries no Connection header at all.
    EXPECT_FALSE(r->header.has("Connection"));
  }
  // HTTP/1.0: closed after the answer unless it asks to keep the connection.
  RawConn c10(s.port());
  // An HTTP/1.0 request that asks for keep-alive gets keep-alive echoed and the connection stays
  // open. The second request does not ask, so it is answered and then closed.
  ASSERT_TRUE(c10.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = c10.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.get("Connection"), "keep-alive");
  ASSERT_TRUE(c10.send("GET /hello HTTP/1.0\r\n\r\n"));
  r = c10.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(c10.waitClosed(3s));
}

TEST(Server, ExpectContinue) {
  TestServer s(routes().handler());
  {  // The client waits for "100 Continue" before sending the body.
    RawConn c(s.port());
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    // Comparing the whole text collected within 500ms shows that only the interim response is sent
    // before the body, and nothing more.
    std::string got = c.readRaw(500ms);
    EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send("hello"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
  }
  {  // A body declared over the limit is refused without asking for it.
    RawConn c(s.port());
    // The declared 5,000,000 bytes are over the limit of 10, and the test never sends a body. A
    // 413 therefore proves the refusal was made from the header alone.
    ASSERT_TRUE(c.send("POST /echo?limit=10 HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(c.waitClosed(3s));
  }
  {  // A handler that never reads: no 100, the answer, and the connection ends.
    RawConn c(s.port());
    ASSERT_TRUE(c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    // No 100 may be sent, since the handler never asked for the body. The server then closes
    // because the five announced bytes were never sent.
    std::string got = c.readRaw(1s);
    EXPECT_EQ(got.find("100 Continue"), std::string::npos);
    EXPECT_NE(got.find("ignored"), std::string::npos);
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
  }
  {  // Other expectations are refused.
    // Any expectation other than 100-continue gets 417.
    auto r = roundTrip(s.port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nExpect: magic\r\n\r\nx");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 417);
  }
}

TEST(Server, MalformedRequestsAreRefusedAndTheServerCarriesOn) {
  TestServer s(routes().handler());
  std::string flood;
  // Each field line is 11 bytes, so 110000 lines come to 1,210,000 bytes.
  for (int i = 0; i < 110000; ++i) flood += "X-A: bbbb\r\n";  // about 1.2 MB of header fields
  struct Row {
    std::string name, request;
    int status;  // 0: the connection just closes
  } rows[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"no version", "GET /\r\nHost: x\r\n\r\n", 400},
      {"HTTP/2 request line", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad Host", "GET /hello HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"relative target", "GET hello HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"control byte in a field", std::string("GET /hello HTTP/1.1\r\nHost: x\r\nX: a\x01b\r\n\r\n"), 400},
      {"space before colon", "GET /hello HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"negative length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"length and chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"header flood", "GET /hello HTTP/1.1\r\nHost: x\r\n" + flood + "\r\n", 431},
      {"huge field", "GET /hello HTTP/1.1\r\nHost: x\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
      {"truncated head", "GET /hello HTTP/1.1\r\nHost: x\r\n", 0},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawConn c(s.port());
    // The send result is ignored because the server may stop reading and close partway through.
    // shutdownWrite lets the truncated-head row reach end of input.
    c.send(row.request);  // the server may close before reading everything
    c.shutdownWrite();
    // A head that ends early gets no response at all: the server closes and readRaw returns
    // nothing.
    if (row.status == 0) {
      EXPECT_EQ(c.readRaw(3s), "");
      continue;
    }
    // The longer wait gives the server time to take in the large flood and huge-field rows before
    // answering.
    auto r = c.read(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_TRUE(c.waitClosed(3s));
  }
  // After every refusal the server must still answer an ordinary request.
  auto ok = roundTrip(s.port(), req("GET", "/hello"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "hello");
}

TEST(Server, Timeouts) {
  http::ServerOptions opt;
  // The short limits keep each timeout case well under the test's own waits, and the final check
  // bounds the whole test at 8s.
  opt.readHeaderTimeout = 200ms;
  opt.readTimeout = 400ms;
  opt.writeTimeout = 400ms;
  opt.idleTimeout = 300ms;
  // Each promise is set by a handler on a server thread and may be set only once; a second
  // set_value would throw std::future_error. Each of these handlers is therefore reached by
  // exactly one request.
  std::promise<std::string> bodyResult, writeResult;
  http::Router r;
  ASSERT_TRUE(r.handle("POST /slow", [&](http::ResponseWriter&, http::Request& q) {
    auto b = q.readBodyAll();
    bodyResult.set_value(b ? "ok" : kindName(b.error()));
  }));
  ASSERT_TRUE(r.handle("GET /big", [&](http::ResponseWriter& w, http::Request&) {
    // 64 chunks of 1 MiB add up to 64 MiB, far more than socket buffers can take from a client
    // that never reads. A write therefore blocks until writeTimeout fails it.
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64; ++i)
      if (auto st = w.write(chunk); !st) {
        writeResult.set_value(kindName(st.error()));
        return;
      }
    writeResult.set_value("ok");
  }));
  ASSERT_TRUE(r.handle("GET /hello", [](http::ResponseWriter& w, http::Request&) { (void)w.write("hello"); }));
  TestServer s(r.handler(), opt);

  auto t0 = std::chrono::steady_clock::now();
  {  // A head that never ends.
    RawConn c(s.port());
    // The head lacks its closing blank line, so readHeaderTimeout (200ms) ends the connection.
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(c.waitClosed(3s));
  }
  {  // A body that stops short.
    RawConn c(s.port());
    // Only 3 of the 10 declared bytes arrive, so readBodyAll fails with Timeout after readTimeout.
    ASSERT_TRUE(c.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
    auto f = bodyResult.get_future();
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(f.get(), "timeout");
    EXPECT_TRUE(c.waitClosed(3s));
  }
  {  // A client that does not read.
    RawConn c(s.port());
    ASSERT_TRUE(c.send(req("GET", "/big")));
    auto f = writeResult.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "timeout");
  }
  {  // An idle kept-alive connection.
    RawConn c(s.port());
    ASSERT_TRUE(c.send(req("GET", "/hello")));
    // After one answered request no further request comes, so idleTimeout (300ms) closes the
    // connection.
    ASSERT_TRUE(c.read());
    EXPECT_TRUE(c.waitClosed(3s));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
}

TEST(Server, CancellationWhenTheClientLeaves) {
  std::promise<bool> seen;
  http::Router r;
  ASSERT_TRUE(r.handle("GET /wait", [&](http::ResponseWriter&, http::Request& q) {
    std::promise<void> fired;
    // The callback refers to fired, which lives on this stack frame. It must be unsubscribed
    // before the handler returns, which is why id is kept.
    auto id = q.cancellation()->subscribe([&] { fired.set_value(); });
    bool ok = fired.get_future().wait_for(5s) == std::future_status::ready;
    q.cancellation()->unsubscribe(id);
    // Passes only if the callback fired within 5s and the request also reports itself cancelled.
    seen.set_value(ok && q.cancelled());
  }));
  TestServer s(r.handler());
  {
    RawConn c(s.port());
    ASSERT_TRUE(c.send(req("GET", "/wait")));
    std::this_thread::sleep_for(100ms);
  }
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(6s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(Server, GracefulShutdownLetsRequestsFinish) {
  std::promise<void> entered, release;
  // The future is shared so the handler on a server thread can wait on it while release stays with
  // the test.
  auto releaseF = release.get_future().share();
  http::Router r;
  ASSERT_TRUE(r.handle("GET /slow", [&](http::ResponseWriter& w, http::Request&) {
    entered.set_value();
    releaseF.wait();
    (void)w.write("done");
  }));
  ASSERT_TRUE(r.handle("GET /hello", [](http::ResponseWriter& w, http::Request&) { (void)w.write("hello"); }));
  TestServer s(r.handler());
  RawConn idle(s.port());
  ASSERT_TRUE(idle.send(req("GET", "/hello")));
  ASSERT_TRUE(idle.read());
  RawConn busy(s.port());
  ASSERT_TRUE(busy.send(req("GET", "/slow")));
  entered.get_future().wait();

  // shutdown blocks until the busy request ends or the 5s deadline passes, so it runs on its own
  // thread while the test watches its effects.
  auto shut = std::async(std::launch::async, [&] { return s.server().shutdown(std::chrono::steady_clock::now() + 5s); });
  // The idle connection goes at once; the server stops accepting.
  EXPECT_TRUE(idle.waitClosed(2s));
  // served() becomes set once serving stops, and a graceful shutdown counts as success.
  ASSERT_TRUE(testsupport::eventually([&] { return s.served().has_value(); }, 2s));
  EXPECT_TRUE(*s.served());
  // The listener is closed once a new connection can no longer be opened.
  EXPECT_TRUE(testsupport::eventually([&] { return !RawConn(s.port()).ok(); }, 2s));
  EXPECT_EQ(shut.wait_for(100ms), std::future_status::timeout);  // still waiting for /slow

  release.set_value();
  auto res = busy.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done");
  // A request that finishes during shutdown is answered with Connection: close.
  EXPECT_EQ(res->header.get("Connection"), "close");
  EXPECT_TRUE(busy.waitClosed(2s));
  ASSERT_EQ(shut.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(shut.get());
}

TEST(Server, ShutdownDeadlineThenClose) {
  std::promise<void> entered;
  std::promise<std::string> writeAfterClose;
  std::atomic<bool> closed{false};
  http::Router r;
  ASSERT_TRUE(r.handle("GET /stuck", [&](http::ResponseWriter& w, http::Request&) {
    entered.set_value();
    while (!closed) std::this_thread::sleep_for(5ms);
    auto st = w.write(std::string(1 << 17, 'x'));  // past the buffer: goes to the closed connection
    writeAfterClose.set_value(st ? "ok" : "failed");
  }));
  TestServer s(r.handler());
  RawConn c(s.port());
  ASSERT_TRUE(c.send(req("GET", "/stuck")));
  entered.get_future().wait();
  // The deadline passes while /stuck is still running, so shutdown returns a Timeout error instead
  // of succeeding.
  auto st = s.server().shutdown(std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(util::ErrorKind::Timeout));
  s.server().close();
  EXPECT_TRUE(c.waitClosed(2s));
  // The handler is released only after close(), so its write reaches an already closed connection.
  closed = true;
  auto f = writeAfterClose.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get(), "failed");
}

// Counts this process's threads by listing /proc/self/task and skipping names that start with a
// dot. Returns 0 if the folder cannot be opened.
size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST(Server, ThousandIdleKeepAliveConnectionsHoldNoThreads) {
  http::ServerOptions opt;
  opt.workers = 2;
  TestServer s(routes().handler(), opt);
  std::vector<std::unique_ptr<RawConn>> conns;
  size_t threadsAt100 = 0;
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_unique<RawConn>(s.port());
    ASSERT_TRUE(c->ok()) << i;
    ASSERT_TRUE(c->send(req("GET", "/hello")));
    auto r = c->read();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body, "hello");
    conns.push_back(std::move(c));
    // The baseline is taken at 100 connections, once the worker threads have already started.
    if (i == 99) threadsAt100 = threadCount();
  }
  EXPECT_EQ(s.server().connectionCount(), 1000u);
  // Two I/O threads and the handler threads, whatever the number of connections.
  EXPECT_LE(threadCount(), threadsAt100 + 2);
  EXPECT_LT(threadCount(), 20u);
  // Every connection still serves.
  for (size_t i = 0; i < conns.size(); i += 97) {
    ASSERT_TRUE(conns[i]->send(req("GET", "/hello")));
    ASSERT_TRUE(conns[i]->read());
  }
  auto st = s.server().shutdown(std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(st);
}

TEST(Server, ServesAnAdoptedSocketAndRefusesAfterClose) {
  http::Server srv(routes().handler());
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The server takes ownership of one end of the pair through UniqueFd, and the test uses the
  // other end as the client.
  ASSERT_TRUE(srv.serveConnection(util::UniqueFd(sv[0])));
  std::string r = req("GET", "/hello");
  ASSERT_EQ(write(sv[1], r.data(), r.size()), static_cast<ssize_t>(r.size()));
  // Ending the write side lets the server see end of input after the answer and close its end,
  // which ends the read loop below.
  shutdown(sv[1], SHUT_WR);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(sv[1]);
  // The blank line followed by "hello" shows that the body comes right after the head.
  EXPECT_NE(got.find("\r\n\r\nhello"), std::string::npos);
  srv.close();
  int sv2[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv2), 0);
  // After close() the server refuses to adopt a socket; UniqueFd still closes sv2[0].
  EXPECT_FALSE(srv.serveConnection(util::UniqueFd(sv2[0])));
  close(sv2[1]);
}

}  // namespace
