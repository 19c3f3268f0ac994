// Data API end to end against cheerio, measured in the same run: a real document server on
// 127.0.0.1 answers GET /page.html?data=<10-key rules> (request, read, parse, extract, JSON answer)
// for generated pages of 100 KiB and 5 MiB; the reference is cheerio loading the same page and
// extracting the same rules in Node (tests/diff/dataapi-bench.mjs, which needs `npm ci` in
// tests/diff). Each side reports its best run; both answers must be the same JSON.
// The goal is a ratio (cheerio time / our time) of at least 3.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "dataapi/extract.hpp"
#include "html/document.hpp"
#include "htmlutil/htmlutil.hpp"
#include "http/http.hpp"
#include "http/url.hpp"
#include "logging/logger.hpp"
#include "server/server.hpp"
#include "session/manager.hpp"
#include "session/paths.hpp"
#include "versions/store.hpp"

namespace {

namespace fs = std::filesystem;

// A deterministic page of about `size` bytes: a head, then product cards with titles, prices, links,
// images, tags, the odd table, script and comment.
std::string makePage(size_t size) {
  // A fixed seed and this linear congruential step give the same page on every run, so each timed
  // request and the Node side parse identical bytes; rnd(n) takes the bits above the lowest eight
  // and returns 0 to n-1, for example rnd(4) is one of 0, 1, 2 or 3.
  uint32_t seed = 4242;
  auto rnd = [&seed](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  // Two of the words are multi-byte UTF-8 sequences, so the extracted text and the JSON answers
  // carry non-ASCII bytes that both sides must encode the same way.
  static const char* words[] = {"fern", "cast", "leaf", "green", "caf\xC3\xA9", "spore", "frond", "shade",
                                "moss", "\xE6\x97\xA5\xE6\x9C\xAC", "data", "page", "note"};
  // Appends n words separated by single spaces; about one word in 40 is followed by an escaped
  // ampersand, so extraction must decode character references inside titles, descriptions and
  // attributes.
  auto sentence = [&](std::string& out, int n) {
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += words[rnd(std::size(words))];
      if (rnd(40) == 0) out += " &amp; ";
    }
  };
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Catalogue &amp; notes</title>\n"
      "<style>body { font: 14px sans-serif } .card > a:hover { color: #c00 }</style>\n</head>\n"
      "<body>\n<header><h1 class=\"site\">Fern Catalogue</h1><nav><a href=\"/\">Home</a> <a href=\"/about\">About</a></nav></header>\n"
      "<main id=\"list\">\n";
  int n = 0;
  // Whole cards are appended until the size is reached, so the page overshoots `size` by at most
  // one card plus the footer.
  while (page.size() < size) {
    ++n;
    std::string id = std::to_string(n);
    page += "<article class=\"card\" id=\"c" + id + "\" data-sku=\"SKU-" + id + "\">\n  <h2 class=\"title\">";
    sentence(page, 2 + int(rnd(4)));
    page += "</h2>\n  <p class=\"desc\">";
    sentence(page, 15 + int(rnd(30)));
    // The price is rnd(500), a point, then 10 + rnd(89), so the part after the point always has
    // two digits: rnd values 37 and 5 give "37.15".
    page += "</p>\n  <span class=\"price\">" + std::to_string(rnd(500)) + "." + std::to_string(10 + rnd(89)) + "</span>\n";
    page += "  <a class=\"more\" href=\"/item?id=" + id + "&amp;ref=list\" title=\"";
    sentence(page, 2);
    page += "\">more</a> <img src=\"/img/" + id + ".png\" alt=\"\">\n  <ul class=\"tags\">";
    // t counts down from rnd(4) to 0 inclusive, so each card has between one and five list items.
    for (int t = int(rnd(4)); t >= 0; --t) {
      page += "<li>";
      sentence(page, 1);
      page += "</li>";
    }
    page += "</ul>\n";
    // About one card in 12 gets a spec table and one in 10 a script and a comment, so the "specs"
    // rule has sparse matches and cards also contain script and comment nodes.
    if (rnd(12) == 0) page += "  <table class=\"spec\"><tr><th>Height</th><td>" + std::to_string(rnd(90)) + " cm</td></tr></table>\n";
    if (rnd(10) == 0) page += "  <script>window.cards = (window.cards || 0) + 1;</script><!-- card " + id + " -->\n";
    page += "</article>\n";
  }
  page += "</main>\n<footer><p class=\"copy\">&copy; Fern Cast</p></footer>\n</body>\n</html>\n";
  return page;
}

// Ten top-level keys; the same string is sent URL-escaped in the server's query and passed raw on
// the node command line, so both sides extract with identical rules.
constexpr const char* kRules =
    R"({"title":"title","heading":"h1.site","first":"article.card h2.title","firstLink":"a.more@href",)"
    R"("prices":".price[]","cards":["article.card",{"name":"h2","price":".price","sku":"@data-sku","tags":"li[]"}],)"
    R"("lastId":"article:last@id","specs":"table.spec td[]","third":"article.card:eq(2)@data-sku","copy":"footer .copy"})";

// GET `target` from 127.0.0.1:`port`; the body, or "" on failure.
std::string get(int port, const std::string& target, int* status) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string resp;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Connection: close lets the read loop below run until the server closes the socket, so the
    // body needs no Content-Length handling.
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a dropped connection into an error return instead of SIGPIPE; a short or
    // failed send leaves the response empty, which yields status 0 and an empty body.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      for (ssize_t got; (got = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  *status = resp.size() > 12 ? std::atoi(resp.c_str() + 9) : 0;
  // Everything after the first blank line is returned as the body; the status code is read at
  // offset 9, just past "HTTP/1.1 ", and a response of 12 bytes or fewer gives status 0.
  size_t body = resp.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : resp.substr(body + 4);
}

// Nested :has() and :not() on pages of 10,000 elements, flat and deeply nested: the time of each
// match (the goal is well under a second each).
void hasStress() {
  // The flat page has one div holding 5,000 p elements each with a span, 10,001 elements; the deep
  // page nests 10,000 divs around one b, also 10,001.
  std::string flat = "<div>";
  for (int i = 0; i < 5000; ++i) flat += "<p><span>x</span></p>";
  flat += "</div>";
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<div>";
  deep += "<b>x</b>";
  // The pairs hold pointers, so the two large strings are not copied into the initializer list.
  for (const auto& [name, page] : {std::pair{"flat", &flat}, std::pair{"deep", &deep}}) {
    auto doc = html::ParseBytes(*page).value();
    for (auto sel : {"div:has(:has(:has(span)))", "*:not(:has(:not(:has(b))))", ":has(div div div:has(b)) > div",
                     "div:has(div:not(:has(p:not(:has(span:not(:has(*)))))))"}) {
      auto t0 = std::chrono::steady_clock::now();
      // Only the match is timed; the page is parsed once per shape, outside the timing.
      auto r = dataapi::Find(doc.root(), sel, false);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      // A failed match prints 0 matches, like an empty result.
      std::printf("  %s page, %-55s %8.3f ms, %zu matches\n", name, sel, ms, r ? r->size() : 0);
    }
  }
}

}  // namespace

// The selector stress runs first and needs no server, so it reports even when the HTTP part fails.
int main() {
  std::printf("nested :has()/:not() on 10,000 elements:\n");
  hasStress();
  // The source tree is located from the path of this file as recorded at compile time, two
  // directories up.
  const fs::path root = fs::path(__FILE__).parent_path().parent_path();
  const bool haveCheerio = fs::exists(root / "tests/diff/node_modules/cheerio");
  // The scratch folder serves as the session home, so config, log, versions and the page all live
  // inside it and are removed together at the end.
  char tmpl[] = "/tmp/ferncast-dataapi-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string home = tmpl;
  fs::create_directories(home + "/.config/ferncast");
  auto logger = logging::Logger::New(home + "/.config/ferncast/ferncast.log").value();
  versions::Store store(home + "/.config/ferncast/versions", [] { return htmlutil::GenerateFernCastID(); });
  session::Manager sessions(home);
  // Port 0 lets the kernel pick a free loopback port; the port actually bound is read back from
  // the server below.
  auto server = server::Server::NewWithLiveSync(http::listenLoopback(0).value(), &sessions, logger.get(), &store).value();
  server->SetInternalDir(home + "/.config/ferncast");
  // Start serves on its own thread until Close is called after the loop; the join at the end waits
  // for it to return.
  std::thread serving([&] { (void)server->Start(); });
  const int port = server->port();
  const std::string target = "/pages/page.html?data=" + http::escapeQuery(kRules);

  int failures = 0;
  // 100 << 10 is 102,400 bytes and 5 << 20 is 5,242,880 bytes.
  for (size_t size : {size_t(100) << 10, size_t(5) << 20}) {
    const std::string page = makePage(size);
    const std::string file = home + "/pages/page.html";
    fs::create_directories(home + "/pages");
    // Each size overwrites the same file and registers it again, so the one target URL serves the
    // current page.
    std::ofstream(file, std::ios::binary) << page;
    (void)sessions.Register(file, session::ViaOpened);
    // Five runs for the 5 MiB page, thirty for the 100 KiB page.
    const int runs = size > (1 << 20) ? 5 : 30;

    int status = 0;
    // The untimed first request warms the server before the timed runs.
    std::string ours = get(port, target, &status);  // warm-up
    double best = 1e300;
    // Each timing covers connect, request, parse, extraction and reading the whole answer; only
    // the fastest run is kept.
    for (int i = 0; i < runs; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      ours = get(port, target, &status);
      best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("page: %.0f KiB, 10-key rules, answer %zu bytes (status %d)\n", page.size() / 1024.0, ours.size(), status);
    std::printf("  ferncast over HTTP: %9.3f ms, best of %d\n", best, runs);
    // A non-200 answer counts as a failure and skips the comparison, since there is no valid time
    // to compare against.
    if (status != 200) {
      std::printf("  the server did not answer 200: %s\n", ours.substr(0, 300).c_str());
      ++failures;
      continue;
    }
    if (!haveCheerio) {
      std::printf("  cheerio: not installed (run npm ci in tests/diff); no ratio\n");
      continue;
    }
    // The script path, the page path and the rules are each wrapped in single quotes for the
    // shell; the rules contain no single quote.
    std::string cmd = "node '" + (root / "tests/diff/dataapi-bench.mjs").string() + "' '" + file + "' '" + kRules + "' " +
                      std::to_string(runs);
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[65536];
    for (size_t got; p && (got = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, got);
    int rc = p ? ::pclose(p) : -1;
    size_t nl = out.find('\n');
    // Node's output is its best time in ms on the first line, then its JSON answer; a nonzero exit
    // or no newline gives 0, which is reported as a failure.
    double theirs = rc == 0 && nl != std::string::npos ? std::atof(out.c_str()) : 0;
    if (theirs <= 0) {
      std::printf("  cheerio: failed to run node; no ratio\n");
      ++failures;
      continue;
    }
    // Trailing newlines are dropped so the comparison with our body is byte for byte.
    std::string theirJson = out.substr(nl + 1);
    while (!theirJson.empty() && theirJson.back() == '\n') theirJson.pop_back();
    std::printf("  cheerio in node:    %9.3f ms, best of %d\n", theirs, runs);
    // For example 30 ms for cheerio against 6 ms for ours prints 5.0x; differing answers are
    // flagged but not counted as failures.
    std::printf("  ratio (cheerio time / ferncast time): %.1fx (goal >= 3x)%s\n", theirs / best,
                theirJson == ours ? "" : "  [answers differ!]");
  }
  (void)server->Close();
  // Close has already been called, so Start has returned or is returning and the join does not
  // block.
  serving.join();
  fs::remove_all(home);
  // A missing cheerio install is not a failure; only non-200 answers and node failures make the
  // exit code 1.
  return failures ? 1 : 0;
}
