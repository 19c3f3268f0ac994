// Parked ports: held at start for remembered ports without a site, answering the recovery page behind
// the host guard, and released to the site that needs the port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "app/assets.hpp"
#include "app_fixture.hpp"
#include "http/server.hpp"

using namespace apptest;

namespace {

int freePort() {
  auto ln = http::listenLoopback(0).value();
  return http::localPort(ln.get()).value();
}

}  // namespace

TEST(Parking, ARememberedPortIsHeldWithTheRecoveryPageAndReleasedToItsSite) {
  App t;
  std::string doc = t.put("letters/draft.html", "<html><body>draft</body></html>");
  std::string first = t.open(doc);
  int port = portOf(first);

  t.reset();  // a restart: the folder is not trusted, so only its port is remembered
  t.a().startSites();
  EXPECT_EQ(t.siteCount(), 0u);
  std::string anchor = t.home() + "/letters";
  EXPECT_TRUE(t.logged(fmt::format("Holding remembered port {} for {} (recovery page)", port, anchor)));

  for (std::string target : {"/letters/draft.html", "/", "/anything?q=1"}) {
    auto r = get(port, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, std::string(app::recoveryPage()));
  }
  EXPECT_NE(std::string(app::recoveryPage()).find("<h1>Nothing is open at this address</h1>"), std::string::npos);
  testsupport::HttpRequest post;
  post.method = "POST";
  post.target = "/_/save/abc";
  post.body = "x";
  EXPECT_EQ(testsupport::httpRequest(port, post).status, 404);

  // The guard: the Host must name this port, and cross-site fetches are refused.
  struct Refused {
    std::vector<std::pair<std::string, std::string>> headers;
  } refused[] = {
      {{{"Host", "127.0.0.1:" + std::to_string(port + 1)}}},
      {{{"Host", "127.0.0.1"}}},
      {{{"Host", "LOCALHOST:" + std::to_string(port)}}},
      {{{"Host", "[::1]:" + std::to_string(port)}}},
      {{{"Sec-Fetch-Site", "cross-site"}}},
  };
  for (auto& c : refused) {
    auto r = get(port, "/letters/draft.html", c.headers);
    EXPECT_EQ(r.status, 403) << c.headers[0].first << ": " << c.headers[0].second;
    EXPECT_EQ(r.body, "Forbidden\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(get(port, "/", {{"Host", "localhost:" + std::to_string(port)}, {"Sec-Fetch-Site", "same-site"}}).status,
            404);

  // Opening the document again releases the port to its site: the same address serves it.
  std::string again = t.open(doc);
  EXPECT_EQ(again, first);
  EXPECT_TRUE(t.logged(fmt::format("Released remembered port {} for {}", port, anchor)));
  auto served = get(port, "/letters/draft.html");
  EXPECT_EQ(served.status, 200);
  EXPECT_NE(served.body.find("draft"), std::string::npos);
}

TEST(Parking, APortHeldByAnotherProgramIsNotHeldAndTheSiteMovesOn) {
  App t;
  auto holder = http::listenLoopback(0).value();
  int taken = http::localPort(holder.get()).value();
  std::string anchor = t.home() + "/shared";
  t.a().rt.cfg->RememberSitePort(anchor, taken);
  t.a().rt.cfg->RememberSitePort(t.home() + "/bogus", 70000);

  t.a().startSites();
  EXPECT_TRUE(t.logged(fmt::format("Remembered port {} for {} is taken; not holding it", taken, anchor)));
  EXPECT_TRUE(t.logged(fmt::format("Remembered port 70000 for {}/bogus is taken; not holding it", t.home())));
  {
    std::lock_guard lk(t.a().mu);
    EXPECT_TRUE(t.a().parked.empty());
  }
  std::string url = t.open(t.put("shared/x.html"));
  EXPECT_NE(portOf(url), taken);
  EXPECT_EQ(t.a().rt.cfg->SitePort(anchor), portOf(url));
}

TEST(Parking, ShutdownClosesParkedPortsAndSitesAndRefusesNewOnes) {
  App t;
  int port = freePort();
  t.a().rt.cfg->RememberSitePort(t.home() + "/old", port);
  t.a().startSites();
  std::string url = t.open(t.put("live/doc.html"));
  ASSERT_EQ(get(port, "/").status, 404);
  ASSERT_EQ(get(portOf(url), "/live/doc.html").status, 200);

  t.a().shutdown();
  EXPECT_EQ(get(port, "/").status, 0);
  EXPECT_EQ(get(portOf(url), "/live/doc.html").status, 0);
  // Both ports are free again (the parked one at once; the site's as its server's I/O thread closes it).
  EXPECT_TRUE(http::listenLoopback(static_cast<uint16_t>(port)));
  EXPECT_TRUE(testsupport::eventually(
      [&] { return bool(http::listenLoopback(static_cast<uint16_t>(portOf(url)))); }, std::chrono::seconds(5)));

  // Nothing starts once stopping.
  EXPECT_EQ(t.open(t.put("late/doc.html")), "");
  t.a().parkPort(t.home() + "/late", freePort());
  std::lock_guard lk(t.a().mu);
  EXPECT_TRUE(t.a().parked.empty());
  EXPECT_EQ(t.a().sites.size(), 1u);
}

TEST(Shutdown, ASiteWhoseRequestDoesNotEndIsForcedAfterItsThreeSeconds) {
  App t;
  std::string doc = t.put("slow/doc.html");
  std::string url = t.open(doc);
  std::string second = t.open(t.put("quick/doc.html"));
  std::string token = t.a().sites[0]->sessions->LookupByPath(doc)->Token;

  // A save whose body never arrives in full keeps its request running.
  util::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(portOf(url)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string head = "POST /_/save/" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(portOf(url)) +
                     "\r\nSec-Fetch-Site: same-origin\r\nContent-Length: 1000\r\n\r\n<html>";
  ASSERT_EQ(::write(c.get(), head.data(), head.size()), static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto start = std::chrono::steady_clock::now();
  t.a().shutdown();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(5500));
  EXPECT_TRUE(t.logged("Graceful shutdown timed out (http: shutdown deadline passed with requests still running), "
                       "forcing close"))
      << t.log();
  // The next site had its own turn and stopped at once; every registration is gone.
  EXPECT_EQ(get(portOf(second), "/quick/doc.html").status, 0);
  EXPECT_FALSE(t.a().sites[0]->sessions->LookupByPath(doc));
}
