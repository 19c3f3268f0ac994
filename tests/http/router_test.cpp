// The router's pattern semantics, through a real server.
#include <gtest/gtest.h>

#include "client.hpp"

namespace {

using namespace std::literals;
using httptest::req;
using httptest::roundTrip;
using httptest::TestServer;

// A handler that answers with the matched pattern and the wildcard values it sees.
http::Handler echo() {
  // The body is the matched pattern plus "|k=value" for each of token, name and path, in that
  // order, for those whose "{k" appears in the pattern. For example: "GET
  // /_/version/{token}/{name}|token=t1|name=v:2".
  return [](http::ResponseWriter& w, http::Request& r) {
    std::string out = r.pattern;
    for (const char* k : {"token", "name", "path"})
      if (r.pattern.find(std::string("{") + k) != std::string::npos) out += std::string("|") + k + "=" + r.pathValue(k);
    w.header().set("Content-Type", "text/plain");
    (void)w.write(out);
  };
}

// The route table the document server uses.
http::Router& appRoutes() {
  static http::Router r;
  // The static bool makes registration run only on the first call, so every test reuses the same
  // populated router.
  static bool once = [] {
    for (const char* p :
         {"GET /_/read/{token}", "POST /_/save/{token}", "POST /_/upload/{token}", "GET /_/meta/{token}", "GET /_/meta",
          "GET /_/versions/{token}", "GET /_/version/{token}/{name}", "POST /_/restore/{token}/{name}", "GET /_/sync",
          "POST /_/sync", "GET /_/sync/worker.js", "GET /_/live-sync/stream", "POST /_/live-sync/save",
          "POST /_/open-request", "POST /_/workspace-request/{token}", "GET /_/api", "GET /_/api/{path...}",
          "GET /_/wire/", "POST /_/wire/", "GET /{path...}"})
      EXPECT_TRUE(r.handle(p, echo())) << p;
    return true;
  }();
  (void)once;
  return r;
}

struct Row {
  const char* method;
  const char* target;
  int status;
  std::string_view expect;  // body for 200, Location for 301, Allow for 405
};

TEST(Router, RouteTable) {
  TestServer s(appRoutes().handler());
  // Wildcard values are unescaped only after matching, so "%2F" stays inside one segment:
  // "a%2Fb%20c" gives "a/b c". A GET to a POST-only path falls through to the catch-all. A 405
  // lists the path's registered methods, with HEAD added wherever GET is present. Redirects to the
  // cleaned path keep the query.
  const Row rows[] = {
      {"GET", "/_/read/abc", 200, "GET /_/read/{token}|token=abc"},
      {"GET", "/_/read/a%2Fb%20c", 200, "GET /_/read/{token}|token=a/b c"},
      {"GET", "/_/meta", 200, "GET /_/meta"},
      {"GET", "/_/meta/t1", 200, "GET /_/meta/{token}|token=t1"},
      {"GET", "/_/version/t1/v%3A2", 200, "GET /_/version/{token}/{name}|token=t1|name=v:2"},
      {"GET", "/_/sync/worker.js", 200, "GET /_/sync/worker.js"},
      {"GET", "/_/api", 200, "GET /_/api"},
      {"GET", "/_/api/", 200, "GET /_/api/{path...}|path="},
      {"GET", "/_/api/a/b%2Fc", 200, "GET /_/api/{path...}|path=a/b/c"},
      {"GET", "/_/wire/subscribe", 200, "GET /_/wire/"},
      {"POST", "/_/wire/send", 200, "POST /_/wire/"},
      {"GET", "/", 200, "GET /{path...}|path="},
      {"GET", "/docs/My%20Plan.ferncast/x", 200, "GET /{path...}|path=docs/My Plan.ferncast/x"},
      {"GET", "/a%00b", 200, "GET /{path...}|path=a\0b"sv},
      {"GET", "/_/save/t1", 200, "GET /{path...}|path=_/save/t1"},  // GET falls to the catch-all
      {"HEAD", "/_/read/abc", 200, ""},
      // 405 with Allow, GET implying HEAD.
      {"POST", "/_/read/abc", 405, "GET, HEAD"},
      {"DELETE", "/_/save/t1", 405, "GET, HEAD, POST"},
      {"PUT", "/_/sync", 405, "GET, HEAD, POST"},
      {"POST", "/some/file.png", 405, "GET, HEAD"},
      // Cleaning redirects keep the query.
      {"GET", "/a/../_/meta?x=1&y=2", 301, "/_/meta?x=1&y=2"},
      {"GET", "/docs//a.html", 301, "/docs/a.html"},
      {"GET", "/./x/.", 301, "/x"},
      {"POST", "/_/save/../save/t", 301, "/_/save/t"},
      {"GET", "/a/b/..", 301, "/a"},
      // A subtree root without its slash.
      {"GET", "/_/wire?q=1", 301, "/_/wire/?q=1"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    auto r = roundTrip(s.port(), req(row.method, row.target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    // HEAD answers carry no body, so only non-HEAD 200s compare bodies.
    if (row.status == 200 && row.method != "HEAD"sv) {
      EXPECT_EQ(r->body, row.expect);
    }
    if (row.status == 301) {
      EXPECT_EQ(r->header.get("Location"), row.expect);
    }
    if (row.status == 405) {
      EXPECT_EQ(r->header.get("Allow"), row.expect);
      EXPECT_EQ(r->body, "Method Not Allowed\n");
    }
  }
}

TEST(Router, HeadIsServedByGetWithoutBody) {
  TestServer s(appRoutes().handler());
  httptest::RawConn c(s.port());
  ASSERT_TRUE(c.send(req("HEAD", "/_/meta")));
  auto r = c.read(5s, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Content-Length reports the 11 bytes a GET would send, although no body bytes follow.
  EXPECT_EQ(r->header.get("Content-Length"), std::to_string(std::string("GET /_/meta").size()));
  // No body followed: the next answer on the connection is the next request's.
  ASSERT_TRUE(c.send(req("GET", "/_/meta")));
  auto r2 = c.read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "GET /_/meta");
}

TEST(Router, NotFoundAndStar) {
  http::Router r;
  ASSERT_TRUE(r.handle("GET /only", echo()));
  TestServer s(r.handler());
  auto nf = roundTrip(s.port(), req("GET", "/other"));
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->body, "404 page not found\n");
  EXPECT_EQ(nf->header.get("Content-Type"), "text/plain; charset=utf-8");
  // The "*" target is answered with 400 when there is no matching route.
  auto star = roundTrip(s.port(), req("OPTIONS", "*"));
  ASSERT_TRUE(star);
  EXPECT_EQ(star->status, 400);
}

TEST(Router, MostSpecificWins) {
  http::Router r;
  // Specificity rules: a pattern with a method beats one without. A literal segment beats a
  // wildcard ("/a/b" over "/a/{v}"). "{$}" matches only the exact path with its trailing slash.
  // "/t/" matches every path beneath it.
  for (const char* p : {"/x", "GET /x", "HEAD /x", "/a/{v}", "/a/b", "GET /a/{v}/{w...}", "GET /a/b/{$}", "GET /t/"})
    ASSERT_TRUE(r.handle(p, echo())) << p;
  struct {
    const char* method;
    const char* path;
    const char* pattern;
  } rows[] = {
      {"GET", "/x", "GET /x"},     {"HEAD", "/x", "HEAD /x"},   {"POST", "/x", "/x"},
      {"PUT", "/a/q", "/a/{v}"},   {"GET", "/a/b", "/a/b"},     {"GET", "/a/b/", "GET /a/b/{$}"},
      {"GET", "/a/c/", "GET /a/{v}/{w...}"}, {"GET", "/a/b/c", "GET /a/{v}/{w...}"},
      {"GET", "/t/", "GET /t/"},   {"GET", "/t/deep/er", "GET /t/"}, {"GET", "/t", ""},  // /t redirects
      {"GET", "/nope", ""},
  };
  // match returns the chosen pattern text. It returns "" both for no match and for "/t", which is
  // answered by a redirect to "/t/".
  for (auto& row : rows) {
    http::Request q;
    q.method = row.method;
    q.rawPath = row.path;
    EXPECT_EQ(r.match(q), row.pattern) << row.method << " " << row.path;
  }
}

TEST(Router, RegistrationErrors) {
  http::Router r;
  ASSERT_TRUE(r.handle("GET /a/{x}", echo()));
  ASSERT_TRUE(r.handle("GET /files/", echo()));
  for (const char* bad : {
           "GET /a/{y}",           // equivalent to a registered pattern
           "GET /{y}/b",           // overlaps /a/{x}: neither is more specific
           "GET /files/{p...}",    // the same set of paths as /files/
           "GET /b/{x}/{x}",       // duplicate wildcard name
           "GET /c/{p...}/d",      // multi wildcard not last
           "GET /d/x{y}",          // wildcard not a whole segment
           "GET /e/{}",            // empty wildcard
           "GET /f/{$}/g",         // {$} not at end
           "GET example.com/",     // host patterns
           "GET nopath",           // no path
           "GET /g/../h",          // unclean path
       })
    EXPECT_FALSE(r.handle(bad, echo())) << bad;
  // A null handler is refused, just like the malformed patterns above.
  EXPECT_FALSE(r.handle("GET /ok", nullptr));
}

}  // namespace
