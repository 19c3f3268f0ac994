// How responses go on the wire: framing, sniffed types, HEAD, statuses without bodies, declared
// lengths, header injection, deadlines, and handlers that throw.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "client.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace {

using namespace std::chrono_literals;
using httptest::RawConn;
using httptest::req;
using httptest::roundTrip;
using httptest::TestServer;

// 200 KiB (204,800 bytes): larger than what a response holds before it must choose chunked
// framing.
const std::string kLarge(200 * 1024, 'L');

// Set by the test once it has seen the flushed part of /held.
std::atomic<bool> gSeenEarly{false};

// This process's command line as /proc gives it: a file the kernel cannot send from.
std::string procCmdline() {
  // Reads the whole file in binary, keeping its NUL separators.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One router and one server serve every test in this suite. They are built in SetUpTestSuite and
// deleted server first, before the router that produced the server's handler.
class Writer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    router_ = new http::Router;
    // These paths carry no method, and the tests reach /small with both GET and HEAD.
    auto add = [](const char* p, http::Handler h) { EXPECT_TRUE(router_->handle(p, std::move(h))); };
    // "<html><body>hi" is 14 bytes, which is the Content-Length that Framing expects, and its
    // markup is what the sniffed HTML type comes from.
    add("/small", [](http::ResponseWriter& w, http::Request&) { (void)w.write("<html><body>hi"); });
    add("/large", [](http::ResponseWriter& w, http::Request&) {
      w.header().set("Content-Type", "text/plain");
      // The body goes out in 205 writes: 204 of 1000 bytes and a last one of 800. With no declared
      // length the output has to go out chunked.
      for (size_t i = 0; i < kLarge.size(); i += 1000) (void)w.write(std::string_view(kLarge).substr(i, 1000));
    });
    add("/declared", [](http::ResponseWriter& w, http::Request&) {
      w.header().set("Content-Length", std::to_string(kLarge.size()));
      (void)w.write(kLarge);
    });
    add("/overrun", [](http::ResponseWriter& w, http::Request&) {
      w.header().set("Content-Length", "3");
      // The first write fills the 3 declared bytes and should succeed; the second goes past them
      // and should fail. The body then stays "abc" only when both behave that way.
      auto a = w.write("abc");
      auto b = w.write("d");
      w.header().set("X-Late", "1");  // after the header was fixed: no effect
      (void)w.write(a && !b ? "" : "unexpected");
    });
    add("/short", [](http::ResponseWriter& w, http::Request&) {
      w.header().set("Content-Length", "10");
      (void)w.write("abc");
    });
    add("/nocontent", [](http::ResponseWriter& w, http::Request&) {
      w.writeHeader(204);
      // X-Wrote is set after writeHeader, just as X-Late is set after the header in /overrun; the
      // test checks only the status and the missing Content-Length.
      w.header().set("X-Wrote", w.write("x") ? "yes" : "no");
    });
    // Flushing before the handler returns sends the head while the length is still unknown, so the
    // body is chunked.
    add("/flushed", [](http::ResponseWriter& w, http::Request&) {
      (void)w.write("one,");
      (void)w.flush();
      (void)w.write("two");
    });
    add("/inject", [](http::ResponseWriter& w, http::Request&) {
      // The test expects the CR and LF to arrive as spaces, leaving the value on one line and
      // adding no Set-Cookie field.
      w.header().set("X-Evil", "a\r\nSet-Cookie: x=1");
      (void)w.write("ok");
    });
    add("/late", [](http::ResponseWriter& w, http::Request&) {
      (void)w.setWriteDeadline(std::chrono::steady_clock::now() - 1s);
      auto st = w.write(kLarge);
      (void)st;
    });
    add("/throw", [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); });
    // Small output waits for the handler to return, unless flushed: this handler holds until the
    // client has its flushed part (or five seconds pass).
    add("/held", [](http::ResponseWriter& w, http::Request&) {
      (void)w.write("early,");
      (void)w.flush();
      // Waits at most 500 × 10ms = 5s, so a failed test cannot keep the handler running forever.
      for (int i = 0; i < 500 && !gSeenEarly; ++i) std::this_thread::sleep_for(10ms);
      (void)w.write("late");
    });
    add("/procfile", [](http::ResponseWriter& w, http::Request&) {
      std::string want = procCmdline();
      // A /proc file reports its size as 0, so the length declared below comes from reading the
      // file first.
      util::UniqueFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
      w.header().set("Content-Type", "application/octet-stream");
      w.header().set("Content-Length", std::to_string(want.size()));
      (void)w.writeFile(fd.get(), 0, static_cast<int64_t>(want.size()));
    });
    server_ = new TestServer(router_->handler());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete router_;
  }
  static uint16_t port() { return server_->port(); }
  static inline http::Router* router_ = nullptr;
  static inline TestServer* server_ = nullptr;
};

// Checks each framing: a declared length for small buffered output, chunks for large or flushed
// output, the caller's own Content-Length when given, and reading until close for HTTP/1.0.
TEST_F(Writer, Framing) {
  auto small = roundTrip(port(), req("GET", "/small"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->header.get("Content-Length"), "14");
  EXPECT_EQ(small->header.get("Content-Type"), "text/html; charset=utf-8");  // sniffed
  EXPECT_TRUE(small->header.has("Date"));

  auto large = roundTrip(port(), req("GET", "/large"));
  ASSERT_TRUE(large);
  EXPECT_TRUE(large->chunked);
  EXPECT_EQ(large->body, kLarge);

  auto declared = roundTrip(port(), req("GET", "/declared"));
  ASSERT_TRUE(declared);
  EXPECT_FALSE(declared->chunked);
  EXPECT_EQ(declared->body, kLarge);

  auto flushed = roundTrip(port(), req("GET", "/flushed"));
  ASSERT_TRUE(flushed);
  EXPECT_TRUE(flushed->chunked);
  EXPECT_EQ(flushed->body, "one,two");

  // HTTP/1.0 cannot take chunks: the body ends with the connection.
  RawConn c10(port());
  ASSERT_TRUE(c10.send("GET /large HTTP/1.0\r\n\r\n"));
  auto r10 = c10.read(5s);
  ASSERT_TRUE(r10);
  EXPECT_FALSE(r10->chunked);
  EXPECT_EQ(r10->body, kLarge);
}

TEST_F(Writer, FlushedOutputArrivesWhileTheHandlerRuns) {
  RawConn c(port());
  ASSERT_TRUE(c.send(req("GET", "/held")));
  auto head = c.readHead(3s);
  ASSERT_TRUE(head);
  auto early = c.readChunk(3s);
  // The flag is set before the assert, so a failed read still releases the handler instead of
  // leaving it waiting 5s.
  gSeenEarly = true;
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, "early,");
  EXPECT_EQ(c.readChunk(), "late");
  // The empty chunk is the terminating chunk.
  EXPECT_EQ(c.readChunk(), "");
}

TEST_F(Writer, FileTheKernelCannotSendIsCopied) {
  auto r = roundTrip(port(), req("GET", "/procfile"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, procCmdline());
}

TEST_F(Writer, HeadAndStatusesWithoutBody) {
  RawConn c(port());
  ASSERT_TRUE(c.send(req("HEAD", "/small") + req("GET", "/nocontent") + req("GET", "/small")));
  // The HEAD answer carries the same length and sniffed type as GET but no body. A body there
  // would throw the two pipelined reads that follow out of step.
  auto head = c.read(5s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header.get("Content-Length"), "14");
  EXPECT_EQ(head->header.get("Content-Type"), "text/html; charset=utf-8");
  auto nc = c.read();
  ASSERT_TRUE(nc);
  EXPECT_EQ(nc->status, 204);
  EXPECT_FALSE(nc->header.has("Content-Length"));
  auto after = c.read();  // the connection is still in step
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "<html><body>hi");
}

TEST_F(Writer, DeclaredLengthsAreKept) {
  RawConn over(port());
  ASSERT_TRUE(over.send(req("GET", "/overrun")));
  auto r = over.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abc");
  EXPECT_FALSE(r->header.has("X-Late"));
  // Writing past the declared length ends the connection after the three bytes.
  EXPECT_TRUE(over.waitClosed(2s));

  RawConn shortC(port());
  ASSERT_TRUE(shortC.send(req("GET", "/short")));
  // Only three of the ten declared bytes come before the connection ends, so reading a whole
  // response fails.
  EXPECT_FALSE(shortC.read(2s));  // three of ten bytes, then the connection ends
  EXPECT_TRUE(shortC.waitClosed(2s));
}

TEST_F(Writer, HeaderValuesCannotSplitTheResponse) {
  RawConn c(port());
  ASSERT_TRUE(c.send(req("GET", "/inject")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.get("X-Evil"), "a  Set-Cookie: x=1");
  EXPECT_FALSE(r->header.has("Set-Cookie"));
}

TEST_F(Writer, PastDeadlineAndThrowingHandlers) {
  RawConn late(port());
  ASSERT_TRUE(late.send(req("GET", "/late")));
  // The write past its deadline fails and the server ends the connection without a full response.
  EXPECT_TRUE(late.waitClosed(3s));

  RawConn t(port());
  ASSERT_TRUE(t.send(req("GET", "/throw")));
  auto r = t.read();
  ASSERT_TRUE(r);
  // An exception from the handler becomes a 500, and the connection is then closed.
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(t.waitClosed(2s));
}

}  // namespace
