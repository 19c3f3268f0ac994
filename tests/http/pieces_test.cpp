// The small pieces: header fields, queries and escaping, cookies, HTTP dates, durations.
#include <gtest/gtest.h>

#include "client.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Header, CaseInsensitiveOrderedMultiValued) {
  // add keeps every value in insertion order, and get returns the first. set replaces all values
  // for the name at the first one's position, and the stored name still reads "Accept".
  http::Header h;
  h.add("Accept", "a");
  h.add("X-Multi", "1");
  h.add("accept", "b");
  EXPECT_EQ(h.get("ACCEPT"), "a");
  EXPECT_EQ(h.values("Accept"), (std::vector<std::string>{"a", "b"}));
  h.set("aCCept", "c");  // replaces both, in the place of the first
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.begin()->first, "Accept");
  EXPECT_EQ(h.begin()->second, "c");
  h.del("x-multi");
  EXPECT_FALSE(h.has("X-Multi"));
  EXPECT_EQ(h.get("missing"), "");
}

TEST(Url, QueryEscapingAndCleaning) {
  // Values decode both %20 and + as a space. Pairs with a bad escape ("bad") or containing ';'
  // ("semi") are dropped whole. "empty=" and the bare "flag" are kept. Keys are unescaped as well,
  // so "k%3D" becomes "k=".
  auto q = http::Query::parse("s=a%20b&s=c+d&empty=&flag&bad=%zz&semi=1;2&k%3D=v%26");
  EXPECT_EQ(q.values("s"), (std::vector<std::string>{"a b", "c d"}));
  EXPECT_TRUE(q.has("empty"));
  EXPECT_TRUE(q.has("flag"));
  EXPECT_FALSE(q.has("bad"));
  EXPECT_FALSE(q.has("semi"));
  EXPECT_EQ(q.get("k="), "v&");
  // escapePathSegment escapes '/' and encodes non-ASCII as percent-encoded UTF-8. escapePath keeps
  // '/'. escapeQuery writes a space as '+'.
  EXPECT_EQ(http::escapePathSegment("a b/ü?#%"), "a%20b%2F%C3%BC%3F%23%25");
  EXPECT_EQ(http::escapePath("/a b/c"), "/a%20b/c");
  EXPECT_EQ(http::escapeQuery("a b&c"), "a+b%26c");
  // Path unescaping leaves '+' alone. A truncated escape such as "%4" fails.
  EXPECT_EQ(http::unescapePath("a%2Fb+c"), "a/b+c");
  EXPECT_FALSE(http::unescapePath("%4"));
  // The cleaned path always starts with '/'. Doubled slashes collapse, and ".." never climbs above
  // the root. A trailing slash survives, including after "..": "/a/b/../" becomes "/a/", while
  // "/a/b/.." becomes "/a".
  struct {
    const char* in;
    const char* out;
  } clean[] = {{"", "/"},        {"/", "/"},       {"//", "/"},           {"/a/./b/", "/a/b/"},
               {"/a/../..", "/"}, {"/a//b", "/a/b"}, {"a/b", "/a/b"},      {"/a/b/..", "/a"},
               {"/a/b/../", "/a/"}};
  for (auto& c : clean) EXPECT_EQ(http::cleanUrlPath(c.in), c.out) << c.in;
}

TEST(Cookies, ParseAndBuild) {
  // Three of the six pairs survive. A name with a space, an empty name and a bare token are
  // dropped. Quotes around a value are removed, and "x y" keeps its space.
  auto cs = http::parseCookieHeader(" a=1; b=\"two\"; bad name=3; c=x y; =nope; d ");
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].name + "=" + cs[0].value, "a=1");
  EXPECT_EQ(cs[1].value, "two");
  EXPECT_EQ(cs[2].value, "x y");
  http::Request r;
  r.header.add("Cookie", "a=1");
  // cookie() searches every Cookie line, not just the first.
  r.header.add("Cookie", "isAdminOfCurrentResource=true");
  EXPECT_EQ(r.cookie("isAdminOfCurrentResource"), "true");
  EXPECT_FALSE(r.cookie("zzz"));

  http::Cookie c;
  c.name = "isAdminOfCurrentResource";
  c.value = "true";
  c.path = "/";
  c.sameSite = http::SameSite::Lax;
  EXPECT_EQ(http::formatSetCookie(c), "isAdminOfCurrentResource=true; Path=/; SameSite=Lax");
  // In the expected output, ';' is removed from the value and the value is quoted because of its
  // space. The leading dot of the domain is dropped, and a negative maxAge is written as
  // Max-Age=0.
  c.value = "a b;c";
  c.domain = ".example.org";
  c.expires = std::chrono::system_clock::from_time_t(0) + 24h;
  c.maxAge = -1;
  c.httpOnly = c.secure = true;
  c.sameSite = http::SameSite::Strict;
  EXPECT_EQ(http::formatSetCookie(c),
            "isAdminOfCurrentResource=\"a bc\"; Path=/; Domain=example.org; Expires=Fri, 02 Jan 1970 00:00:00 GMT; "
            "Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  c.name = "bad name";
  // An invalid name produces an empty string rather than a header value.
  EXPECT_EQ(http::formatSetCookie(c), "");
}

TEST(Dates, FormatAndParseTheThreeForms) {
  auto t = std::chrono::system_clock::from_time_t(784111777) + 500ms;  // Sun, 06 Nov 1994 08:49:37.5
  // The 500 ms fraction is dropped, not rounded.
  EXPECT_EQ(http::formatHttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  auto whole = std::chrono::system_clock::from_time_t(784111777);
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(http::parseHttpDate(s), whole) << s;
  // Rejected inputs: a zone other than GMT, a day the month lacks, hour 25, and trailing text.
  for (const char* s : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT", "yesterday",
                        "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT trailing"})
    EXPECT_FALSE(http::parseHttpDate(s)) << s;
}

TEST(Durations, TextWithUnits) {
  using ns = std::chrono::nanoseconds;
  struct {
    ns d;
    const char* s;
  } rows[] = {{ns(0), "0s"},
              {ns(800), "800ns"},
              {ns(1500), "1.5\xC2\xB5s"},
              {ns(12'345'678), "12.345678ms"},
              {ns(250'000'000), "250ms"},
              {ns(1'500'000'000), "1.5s"},
              {ns(123'000'000'000), "2m3s"},
              {ns(3'600'000'000'000), "1h0m0s"},
              {ns(-2'000'000), "-2ms"}};
  for (auto& r : rows) EXPECT_EQ(http::formatDuration(r.d), r.s);
}

TEST(RequestBody, InMemoryBodyWithLimits) {
  http::Request r;
  r.setBody("0123456789");
  r.limitBody(20);
  // With the limit at 8, the first 4 bytes read fine. The remaining 6 would bring the total to 10
  // > 8, so readBodyAll fails with TooLarge and bodyLimitHit turns true.
  r.limitBody(8);  // the smaller limit holds
  char buf[4];
  auto a = r.readBody(buf, sizeof buf);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 4u);
  auto rest = r.readBodyAll();
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().is(util::ErrorKind::TooLarge));
  EXPECT_TRUE(r.bodyLimitHit());
  http::Request empty;
  EXPECT_EQ(empty.readBodyAll().value(), "");
}

}  // namespace
