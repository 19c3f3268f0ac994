// The update check against a real HTTPS server on 127.0.0.1 (openssl s_server serving files, with a
// certificate made for the test), and the version comparison.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "http/server.hpp"
#include "support/support.hpp"
#include "update/update.hpp"

using namespace testsupport;
using namespace std::chrono_literals;

// Components compare as numbers, so 1.10.0 is newer than 1.9.9, and a missing component counts as
// zero. The table also shows that a suffix such as -beta is ignored, and that a non-numeric,
// negative or overflowing component compares equal to 0.
TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.8.1", "1.8.1", 0},  {"1.10.0", "1.9.9", 1}, {"1.9.9", "1.10.0", -1}, {"1.8", "1.8.0", 0},
      {"1.9.0-beta", "1.9.0", 0}, {"1.8.0", "1.8.1", -1}, {"2", "1.99.99", 1},  {"", "0", 0},
      {"1.x.3", "1.0.3", 0},   {"1.-1", "1.0", 0},     {"1.99999999999999999999", "1.0", 0},
  };
  for (auto& c : cases) EXPECT_EQ(update::compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

namespace {

// The listener is closed when ln goes out of scope on return, which frees the port number for
// openssl to bind.
int freePort() {
  auto ln = http::listenLoopback(0).value();
  return http::localPort(ln.get()).value();
}

// openssl s_server -WWW answering files of a folder over TLS with a self-signed certificate for
// 127.0.0.1.
class TlsFiles {
 public:
  TlsFiles() {
    cert_ = dir_.sub("cert.pem");
    auto gen = runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                           "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                           dir_.sub("key.pem"), "-out", cert_});
    if (gen.exitCode != 0) {
      error_ = "openssl req failed: " + gen.err;
      // After a failure port_ stays 0 and no server is started, and the tests skip using error().
      return;
    }
    makeDirs(dir_.sub("www"));
    port_ = freePort();
    ProcessOptions o;
    o.cwd = dir_.sub("www");
    server_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/openssl", "s_server", "-quiet", "-WWW",
                                                               "-accept", "127.0.0.1:" + std::to_string(port_),
                                                               "-cert", cert_, "-key", dir_.sub("key.pem")},
                                      o);
    // Retries a plain TCP connect until s_server accepts connections, allowing up to ten seconds
    // for it to start.
    bool up = eventually(
        [&] {
          int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<uint16_t>(port_));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          ::close(fd);
          return ok;
        },
        10s);
    if (!up) error_ = "openssl s_server did not start: " + server_->currentErr();
  }

  const std::string& error() const { return error_; }
  void put(const std::string& name, const std::string& body) { writeFile(dir_.sub("www/" + name), body); }
  std::string url(const std::string& name) const { return "https://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  // Options that trust only the test certificate as a CA. Checks made without them rely on the
  // system store.
  update::CheckOptions trusting() const {
    update::CheckOptions o;
    o.caFile = cert_;
    return o;
  }

 private:
  TempDir dir_;
  std::string cert_, error_;
  int port_ = 0;
  std::unique_ptr<Child> server_;
};

}  // namespace

TEST(Check, OffersOnlyANewerVersionFromAVerifiedServer) {
  TlsFiles tls;
  if (!tls.error().empty()) GTEST_SKIP() << tls.error();
  tls.put("newer.json", R"({"latest": "1.10.0", "url": "https://example.test/download", "notes": [1, 2]})");
  tls.put("same.json", R"({"latest": "1.9.2", "url": "https://example.test/download"})");
  tls.put("older.json", R"({"latest": "1.8.0", "url": "https://example.test/download"})");
  tls.put("equal-by-number.json", R"({"latest": "1.9.2.0", "url": "u"})");
  tls.put("empty.json", R"({"url": "u"})");
  tls.put("wrong-type.json", R"({"latest": 2, "url": "u"})");
  tls.put("page.html", "<!DOCTYPE html><html><body>Downloads</body></html>");

  // 1.10.0 is newer than 1.9.2 as a number, though not as text, and the extra notes field does not
  // stop it from being accepted.
  auto info = update::Check("1.9.2", tls.url("newer.json"), tls.trusting());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->latest, "1.10.0");
  EXPECT_EQ(info->url, "https://example.test/download");

  for (const char* name : {"same.json", "older.json", "equal-by-number.json", "empty.json", "wrong-type.json",
                           "page.html", "missing.json"})
    EXPECT_FALSE(update::Check("1.9.2", tls.url(name), tls.trusting())) << name;

  // The certificate is verified: the system store does not know the test's certificate.
  EXPECT_FALSE(update::Check("1.9.2", tls.url("newer.json")));
  // Only HTTPS is used.
  EXPECT_FALSE(update::Check("1.9.2", "http://127.0.0.1:1/ferncast-release-info.json"));
}

TEST(Check, GivesUpAfterFiveSeconds) {
  // A server that accepts and never answers.
  auto ln = http::listenLoopback(0).value();
  int port = http::localPort(ln.get()).value();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(update::Check("1.0.0", "https://127.0.0.1:" + std::to_string(port) + "/ferncast-release-info.json"));
  auto took = std::chrono::steady_clock::now() - start;
  // The bounds, 4.5 s to 8 s, allow for timer slack around a limit of about five seconds.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8s);
}

TEST(Check, TheBuiltInAddressIsEmptyOrAnHttpsReleaseInfoAddress) {
  std::string url = update::releaseInfoURL();
  if (url.empty()) return;  // builds with tests have no address: no test reaches outside the machine
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  EXPECT_NE(url.find("/ferncast-release-info.json"), std::string::npos);
}
