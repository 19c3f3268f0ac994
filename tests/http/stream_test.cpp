// Long-lived streams served by the connection: frames, keepalives, the end signal, slow and departed
// clients, server close, and the cleanup that runs exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "client.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using httptest::RawConn;
using httptest::req;
using httptest::TestServer;
using testsupport::eventually;

// Serves GET /events: writes a first frame itself, then hands the connection to a stream that the
// test drives through `stream`.
struct Events {
  std::mutex mu;
  std::shared_ptr<http::Stream> stream;
  std::atomic<int> cleanups{0};
  http::StreamOptions options;
  util::Status handed;

  http::Handler handler() {
    return [this](http::ResponseWriter& w, http::Request&) {
      auto opt = options;
      opt.cleanup = [this] { ++cleanups; };
      auto st = std::make_shared<http::Stream>(opt);
      w.header().set("Content-Type", "text/event-stream");
      w.writeHeader(200);
      (void)w.write(": hello\n\n");
      (void)w.flush();
      auto h = w.serveStream(st);
      std::lock_guard lk(mu);
      handed = h;
      stream = st;
    };
  }
  std::shared_ptr<http::Stream> get() {
    std::shared_ptr<http::Stream> s;
    eventually(
        [&] {
          std::lock_guard lk(mu);
          s = stream;
          return s != nullptr;
        },
        3s);
    return s;
  }
};

std::unique_ptr<RawConn> open(uint16_t port) {
  auto c = std::make_unique<RawConn>(port);
  EXPECT_TRUE(c->send(req("GET", "/events")));
  auto head = c->readHead();
  EXPECT_TRUE(head && head->status == 200 && head->chunked);
  EXPECT_EQ(c->readChunk(), ": hello\n\n");
  return c;
}

TEST(Stream, FramesKeepalivesAndEnd) {
  Events ev;
  ev.options.keepaliveInterval = 150ms;
  TestServer s(ev.handler());
  auto c = open(s.port());
  auto st = ev.get();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->push("data: 1\n\n"), http::Stream::Push::Queued);
  EXPECT_EQ(c->readChunk(), "data: 1\n\n");
  // Quiet: a keepalive comes.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c->readChunk(), ": keepalive\n\n");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  st->end();
  EXPECT_EQ(c->readChunk(), "");  // the terminating chunk
  EXPECT_TRUE(c->waitClosed(2s));
  EXPECT_TRUE(eventually([&] { return ev.cleanups == 1; }, 2s));
  EXPECT_EQ(st->push("late"), http::Stream::Push::Ended);
  st->end();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ev.cleanups, 1);
}

TEST(Stream, PushesFromManyThreadsAllArrive) {
  Events ev;
  ev.options.capacity = 4000;
  TestServer s(ev.handler());
  auto c = open(s.port());
  auto st = ev.get();
  ASSERT_TRUE(st);
  std::vector<std::thread> pushers;
  for (int t = 0; t < 4; ++t)
    pushers.emplace_back([st, t] {
      for (int i = 0; i < 250; ++i) EXPECT_EQ(st->push("f" + std::to_string(t) + "\n"), http::Stream::Push::Queued);
    });
  for (auto& p : pushers) p.join();
  int frames = 0;
  while (frames < 1000) {
    auto chunk = c->readChunk();
    ASSERT_TRUE(chunk);
    frames += static_cast<int>(std::count(chunk->begin(), chunk->end(), '\n'));
  }
  EXPECT_EQ(frames, 1000);
  EXPECT_EQ(ev.cleanups, 0);
}

TEST(Stream, FullQueueRefusesPushes) {
  http::Stream st({.capacity = 2});
  EXPECT_EQ(st.push("a"), http::Stream::Push::Queued);
  EXPECT_EQ(st.push("b"), http::Stream::Push::Queued);
  EXPECT_EQ(st.push("c"), http::Stream::Push::Full);
}

TEST(Stream, ClientLeavingEndsTheStream) {
  Events ev;
  TestServer s(ev.handler());
  auto c = open(s.port());
  auto st = ev.get();
  ASSERT_TRUE(st);
  c.reset();
  EXPECT_TRUE(eventually([&] { return st->ended(); }, 3s));
  EXPECT_TRUE(eventually([&] { return ev.cleanups == 1; }, 3s));
  EXPECT_EQ(s.server().connectionCount(), 0u);
}

TEST(Stream, SlowClientMissesTheFrameDeadline) {
  Events ev;
  ev.options.frameDeadline = 200ms;
  TestServer s(ev.handler());
  auto c = open(s.port());  // and never read again
  auto st = ev.get();
  ASSERT_TRUE(st);
  std::string frame(1 << 20, 'x');
  auto t0 = std::chrono::steady_clock::now();
  while (!st->ended() && std::chrono::steady_clock::now() - t0 < 10s) {
    if (st->push(frame) == http::Stream::Push::Full) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(st->ended());
  EXPECT_TRUE(eventually([&] { return ev.cleanups == 1; }, 2s));
}

TEST(Stream, ServerCloseEndsStreamsAndShutdownWaitsForThem) {
  Events ev;
  TestServer s(ev.handler());
  auto c = open(s.port());
  auto st = ev.get();
  ASSERT_TRUE(st);
  // A stream is a request in progress: a graceful stop waits for it.
  auto shut = s.server().shutdown(std::chrono::steady_clock::now() + 200ms);
  EXPECT_FALSE(shut);
  EXPECT_EQ(ev.cleanups, 0);
  s.server().close();
  EXPECT_TRUE(c->waitClosed(2s));
  EXPECT_TRUE(eventually([&] { return ev.cleanups == 1; }, 2s));
}

TEST(Stream, RefusedHandOversAndUnservedStreamsStillCleanUp) {
  Events ev;
  TestServer s(ev.handler());
  // HEAD cannot carry a stream: refused, cleaned up.
  auto r = httptest::roundTrip(s.port(), req("HEAD", "/events"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(eventually([&] { return ev.cleanups == 1; }, 2s));
  // The refusal's cleanup may run before the handler records the answer: wait for the record.
  ASSERT_TRUE(ev.get());
  {
    std::lock_guard lk(ev.mu);
    EXPECT_FALSE(ev.handed);
  }
  // A stream nobody served cleans up when it goes.
  int n = 0;
  { http::Stream st({.cleanup = [&] { ++n; }}); }
  EXPECT_EQ(n, 1);
}

}  // namespace
