// The data API through the real server: GET /_/api/{path} with page rules, ?data= on document and
// asset requests, and every error answer with its status, title and headers.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "server/data_routes.hpp"
#include "util/text.hpp"

using servertest::Site;

namespace {

// The shared page: its rules tag is named "site api", which still counts as an api rules tag, and
// its rules map title to the h1 text and items to one object per li with the li text and its id
// attribute.
const std::string kPage =
    "<!doctype html><html savetoken=\"secret\" lang=en><head><title>Notes</title>"
    "<script data-rules-name=\"site api\" data-rules-version=\"1\">{title:h1, items:['li', {n:'.', id:'@id'}]}</script>"
    "</head><body><h1> Hello &amp; <b>world</b> </h1><ul><li id=a>One</li><li id=b>Two</li></ul></body></html>";

// The example member closes every ?data= error answer in QueryRules, spliced in after the message
// or details member and before the final brace.
const std::string kExample = R"("example":"?data={title:\"h1\",items:\".item\"}")";

// Both successful extractions and JSON error answers carry these three headers, so the tests call
// this on each JSON answer, including 500s.
void expectDataHeaders(const testsupport::HttpResponse& r) {
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

// Writes kPage under notes/ and registers it as opened. Later files put under notes/ are extracted
// without their own registration, while files under elsewhere/ are refused.
struct DataSite : Site {
  DataSite() {
    page = put("notes/page.html", kPage);
    open(page);
  }
  std::string page;
};

TEST(DataAPI, PageRules) {
  DataSite site;
  auto r = site.get("/_/api/notes/page.html");
  EXPECT_EQ(r.status, 200);
  expectDataHeaders(r);
  // The h1 text is trimmed, its entity decoded and its nested b tag flattened, so " Hello &amp;
  // <b>world</b> " becomes "Hello & world". The li array yields one object per match, in document
  // order.
  EXPECT_EQ(r.body, R"({"title":"Hello & world","items":[{"n":"One","id":"a"},{"n":"Two","id":"b"}]})");
  // A trailing path after the document's name still addresses it; ?data= is ignored on this route.
  EXPECT_EQ(site.get("/_/api/notes/page.html/extra?data=li").body, r.body);
  // The extension test ignores letter case.
  site.open(site.put("notes/Upper.HTML", kPage));
  // Upper.HTML is registered like kPage, and its upper-case extension still selects the page rules
  // route.
  EXPECT_EQ(site.get("/_/api/notes/Upper.HTML").status, 200);
  // An unregistered document in a read root is extracted as an asset.
  site.put("notes/other.ferncast", "<script data-rules-name=api data-rules-version=1>{t:'title'}</script><title>O</title>");
  // The rules tag here uses bare unquoted attributes, and the rule t:'title' reads the title
  // element's text, "O".
  EXPECT_EQ(site.get("/_/api/notes/other.ferncast").body, R"({"t":"O"})");
}

// Each route failure has its own status and JSON title. The one exception is a missing file, which
// gets the server's plain-text not-found answer.
TEST(DataAPI, EndpointErrors) {
  DataSite site;
  site.put("notes/none.html", "<p>no rules</p>");
  site.put("notes/nover.html", "<script data-rules-name=api>{}</script>");
  site.put("notes/badjson.html", "<script data-rules-name=api data-rules-version=1>{a:[}</script>");
  site.put("notes/badsel.html", "<script data-rules-name=api data-rules-version=1>{a:'a:hover'}</script>");
  site.put("notes/page.htm", kPage);
  struct Case {
    std::string target;
    int status;
    std::string body;  // exact, or a prefix when it ends in "…"
  } cases[] = {
      {"/_/api", 400, R"({"error":"Missing path","message":"Request a file, for example /_/api/notes.ferncast."})"},
      {"/_/api/", 400, R"({"error":"Missing path","message":"Request a file, for example /_/api/notes.ferncast."})"},
      {"/_/api/notes/page.htm", 404,
       R"({"error":"Unsupported file type","message":"Only .html and .ferncast files publish a data API."})"},
      {"/_/api/notes/none.html", 400,
       R"({"error":"No api rules tag","message":"This page has no rules tag with data-rules-name~=\"api\"."})"},
      {"/_/api/notes/nover.html", 400,
       R"({"error":"Unsupported rules version","message":"unknown rules version: . Library supports \"1\"."})"},
      {"/_/api/notes/badjson.html", 400,
       R"({"error":"Malformed api rules tag","message":"The api rules tag body is not valid JSON.","details":"Invalid extraction rules syntax: …)"},
      {"/_/api/notes/badsel.html", 400,
       R"({"error":"Invalid selector in api rules tag","message":"unsupported selector \"a:hover\": :hover is not supported: …)"},
      {"/_/api/notes/missing.html", 404, "Not Found\n"},
  };
  // Status is checked first, then either the whole body or the part before "…", because parser
  // details end in text the test does not pin.
  for (const auto& c : cases) {
    auto r = site.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.body.ends_with("…")) {
      // The ellipsis is cut by its byte length in the source string, not as one character.
      std::string prefix = c.body.substr(0, c.body.size() - std::string("…").size());
      EXPECT_EQ(r.body.substr(0, prefix.size()), prefix) << c.target;
    } else {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    // Only the plain "Not Found\n" answer lacks the data headers. The 404 for page.htm has a JSON
    // body and must carry them.
    if (c.status != 404 || c.body.starts_with("{")) expectDataHeaders(r);
  }
  // A file outside every read root needs the read-access grant, which is not given.
  site.put("elsewhere/x.html", kPage);
  auto denied = site.get("/_/api/elsewhere/x.html");
  // The 403 asks for a read-access grant, and the X-FernCast-Error header names it so a client can
  // tell this refusal from other 403s.
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.header("X-FernCast-Error"), "read-access-required");
  // Extraction never serves the internal folder.
  site.put(".config/ferncast/x.html", kPage);
  // The internal folder is configDir under home, marked by SetInternalDir. It answers 404, not the
  // 403 grant request that elsewhere/ gets.
  EXPECT_EQ(site.get("/_/api/.config/ferncast/x.html").status, 404);
}

TEST(DataAPI, QueryRules) {
  DataSite site;
  site.put("notes/style.css", "h1 { color: red }");
  // In the table, %7B%22x%22%3A1%7D decodes to {"x":1}, and a non-string rule gives null. A
  // __proto__ key is dropped from the answer. d%61ta decodes to data, so that query counts as a
  // data request, and its ";" separator then fails the whole query. The savetoken attribute reads
  // as null although kPage sets it.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/notes/page.html?data=h1", 200, R"("Hello & world")"},
      {"/notes/page.html?data=%7B%22x%22%3A1%7D", 200, R"({"x":null})"},
      {"/notes/page.html?data={t:title,l:li[],s:html@savetoken,lang:html@lang}", 200,
       R"({"t":"Notes","l":["One","Two"],"s":null,"lang":"en"})"},
      {"/notes/page.html?x=1&data=%7B%22__proto__%22:%22h1%22,%22t%22:%22li%22%7D", 200, R"({"t":"One"})"},
      {"/notes/page.html?data=", 400,
       R"({"error":"Missing data parameter","message":"Please provide extraction rules via ?data= parameter",)" + kExample + "}"},
      {"/notes/page.html?data", 400,
       R"({"error":"Missing data parameter","message":"Please provide extraction rules via ?data= parameter",)" + kExample + "}"},
      {"/notes/page.html?data=h1&x=%zz", 400,
       R"({"error":"Invalid extraction rules","message":"Failed to parse extraction rules. Check your JSON syntax.","details":"the query string could not be decoded: invalid URL escape \"%zz\"",)" +
           kExample + "}"},
      {"/notes/page.html?d%61ta=h1;x", 400,
       R"({"error":"Invalid extraction rules","message":"Failed to parse extraction rules. Check your JSON syntax.","details":"the query string could not be decoded: invalid semicolon separator in query",)" +
           kExample + "}"},
      {"/notes/page.html?data=%7Ba:", 400,
       R"({"error":"Invalid extraction rules","message":"Failed to parse extraction rules. Check your JSON syntax.","details":"Invalid extraction rules syntax: unexpected end of JSON input",)" +
           kExample + "}"},
      {"/notes/page.html?data=li@title[]", 400,
       R"({"error":"Invalid CSS selector","message":"One or more CSS selectors are invalid","details":"unsupported selector \"li@title\": a list rule cannot read an attribute: \"sel@name[]\" is not supported by either engine. Use the array form, which reads one object per match: [\"sel\", {\"name\": \"@name\"}]"})"},
      {"/notes/page.html?data=a%20>", 400,
       R"({"error":"Invalid CSS selector","message":"One or more CSS selectors are invalid","details":"invalid selector \"a >\": expected a selector, found end of selector at offset 3"})"},
  };
  // Every target in the table names page.html, so each answer, success or error, is checked for
  // the data headers.
  for (const auto& c : cases) {
    auto r = site.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    if (c.target.find(".html") != std::string::npos) expectDataHeaders(r);
  }
  // ?data= on a file that publishes no data API serves the file as usual.
  for (std::string q : {"?data=h1", "?data="}) {
    auto css = site.get("/notes/style.css" + q);
    EXPECT_EQ(css.status, 200) << q;
    EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8") << q;
    // A request for a file with no data API is served as is: "h1 { color: red }" is 17 bytes, and
    // Content-Length stays 17 whether ?data= has a value or is empty.
    EXPECT_EQ(css.header("Content-Length"), "17") << q;
  }
  // 21 nested objects: 500.
  std::string deep = "h1";
  // Each pass wraps the rule in %7Bk: … %7D, so after 21 passes the rule is 21 objects deep with
  // "h1" innermost. That is one past the limit of 20, so the request fails.
  for (int i = 0; i < 21; ++i) deep = "%7Bk:" + deep + "%7D";
  auto r = site.get("/notes/page.html?data=" + deep);
  EXPECT_EQ(r.status, 500);
  // The answer is generic. The depth and the key path "k.k.…" appear only in the log, checked
  // next.
  EXPECT_EQ(r.body, R"({"error":"Extraction failed","message":"Failed to extract data from the site"})");
  expectDataHeaders(r);
  EXPECT_NE(site.log().find("Data extraction failed: rule depth exceeded 20 at path: k.k."), std::string::npos);
  // An extraction request is not a serving: the document was never snapshotted nor given a token.
  auto plain = site.get("/notes/page.html");
  EXPECT_EQ(plain.status, 200);
  // A plain GET still gets the ordinary served page with its ferncasttoken, after all the ?data=
  // requests above.
  EXPECT_NE(plain.body.find("ferncasttoken"), std::string::npos);
}

// Rules typed or generated to hurt, carried by the page (no URL length limit applies there): each gets
// its specified answer.
TEST(DataAPI, HostileRulesGetTheirAnswers) {
  // Each case is written as its own page and read through /_/api, where the rules come from the
  // page and no URL length limit applies.
  DataSite site;
  auto tagged = [](const std::string& rules) {
    return "<script data-rules-name=api data-rules-version=1>" + rules + "</script><h1>x</h1>";
  };
  std::string deepNot;
  // 5000 ":not(" openers, none closed, make a selector nested far beyond any sensible depth.
  for (int i = 0; i < 5000; ++i) deepNot += ":not(";
  struct Case {
    std::string rules;
    int status;
    // Cases: 1 MiB of commas, and an unclosed attribute quote, are selector errors. 100000 '[' or
    // '{' are malformed rules. Invalid UTF-8 bytes and a 200000-letter tag name still extract with
    // 200.
    std::string title;
  } cases[] = {
      {"{a:\"" + std::string(1 << 20, ',') + "\"}", 400, "Invalid selector in api rules tag"},
      {std::string(100000, '['), 400, "Malformed api rules tag"},
      {std::string(100000, '{'), 400, "Malformed api rules tag"},
      {"{a:\"" + deepNot + "\"}", 400, "Invalid selector in api rules tag"},
      {"{a:\"a[x='y\"}", 400, "Invalid selector in api rules tag"},
      {"{a:'h1 \xff\xfe'}", 200, ""},
      {"{a:'" + std::string(200000, 'h') + "'}", 200, ""},
  };
  // Files are numbered in table order, so hostile1.html holds the 100000 '[' case read again
  // below.
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "notes/hostile" + std::to_string(n++) + ".html";
    site.put(name, tagged(c.rules));
    auto r = site.get("/_/api/" + name);
    EXPECT_EQ(r.status, c.status) << c.rules.substr(0, 40);
    if (!c.title.empty()) {
      EXPECT_TRUE(r.body.starts_with("{\"error\":\"" + c.title + "\"")) << r.body.substr(0, 200);
    }
    // The data headers are checked on the 200 answers as well as on the errors.
    expectDataHeaders(r);
  }
  auto deep = site.get("/_/api/notes/hostile1.html");
  // The malformed-rules details name the nesting limit of 512 levels that the 100000 '[' rules
  // exceed.
  EXPECT_NE(deep.body.find("rules nested deeper than 512 levels"), std::string::npos) << deep.body;
}

// rawQueryHasDataKey looks only at keys and decodes their escapes. A bad escape elsewhere (%zz)
// does not hide d%61ta, a bare key with no "=" counts, and a value of "data", "datas" or "da+ta"
// does not.
TEST(DataRoutes, QueryHelpers) {
  EXPECT_TRUE(server::rawQueryHasDataKey("x=%zz&d%61ta=1"));
  EXPECT_TRUE(server::rawQueryHasDataKey("data"));
  EXPECT_FALSE(server::rawQueryHasDataKey("datas=1&%zz=data"));
  EXPECT_FALSE(server::rawQueryHasDataKey("da+ta=1"));
  // Only the last path segment's extension counts, .html or .ferncast in any case. So a.html/x
  // fails, "html" has no dot, and a backslash stays part of the name.
  for (auto p : {"a.html", "x/B.FernCast", "a.b/c.Html"}) EXPECT_TRUE(server::isExtractable(p)) << p;
  for (auto p : {"a.htm", "a.html/x", "a.xhtml", "html", "a.html\\b"}) EXPECT_FALSE(server::isExtractable(p)) << p;
}

}  // namespace
