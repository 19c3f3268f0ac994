// The conditional content responder (preconditions, ranges, types) and content sniffing.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "client.hpp"
#include "support/support.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace {

using namespace std::chrono_literals;
using httptest::req;
using httptest::roundTrip;
using httptest::TestServer;

// kBody is ten copies of the ten digits, 100 bytes in all, so byte i is the digit i % 10; every
// "/100" total, every suffix offset and every expected slice in the tables below follows from
// this. For example, bytes 95-99 are "56789".
const std::string kBody = [] {
  std::string s;
  for (int i = 0; i < 10; ++i) s += "0123456789";
  return s;
}();
// The 200 and 206 rows expect Last-Modified to equal kModText, so kMod and kModText must name the
// same second.
const util::SystemTime kMod = std::chrono::system_clock::from_time_t(1704067200);  // 2024-01-01 00:00:00 UTC
const char* kModText = "Mon, 01 Jan 2024 00:00:00 GMT";

// GET/HEAD/POST /c/<name>: serves kBody under that name with ETag "abc" and kMod;
// /zero/<name> without a modification time.
class ServeContent : public ::testing::Test {
 protected:
  // Built once and shared by every test in the suite through the static pointers.
  // TearDownTestSuite deletes them in reverse order: the server first, then the router whose
  // handler it was given.
  static void SetUpTestSuite() {
    router_ = new http::Router;
    EXPECT_TRUE(router_->handle("/c/{name}", [](http::ResponseWriter& w, http::Request& q) {
      // The ETag is set before serveContent runs, so the responder can compare it against
      // If-None-Match, If-Match and If-Range. Every 304, 412 and If-Range row in the table assumes
      // this strong tag "abc".
      w.header().set("ETag", "\"abc\"");
      (void)http::serveContent(w, q, q.pathValue("name"), kMod, {.bytes = kBody}, static_cast<int64_t>(kBody.size()));
    }));
    // Passes an empty time instead of kMod. TypesAndModificationTime expects this to drop
    // Last-Modified and to let If-Modified-Since have no effect.
    EXPECT_TRUE(router_->handle("/zero/{name}", [](http::ResponseWriter& w, http::Request& q) {
      (void)http::serveContent(w, q, q.pathValue("name"), {}, {.bytes = kBody}, static_cast<int64_t>(kBody.size()));
    }));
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

// One case of the conditional and range table. headers holds raw header lines, each ending in
// CRLF, which are added to the request.
struct Row {
  const char* name;
  const char* method;
  const char* headers;
  int status;
  std::string body;           // checked unless "-"
  const char* contentRange;   // "" when absent
};

// Every row requests /c/f.txt. The .txt name is why full 200 answers expect a text/plain type.
TEST_F(ServeContent, ConditionalAndRangeTable) {
  // Worked cases: "-3" is the last three bytes, 97-99, giving "789". "98-500" has its end clamped
  // to 99. "0-99,0-99" asks for 200 bytes of a 100-byte body and gets the whole body with 200. A
  // weak tag matches If-None-Match but never If-Match. If-Modified-Since is ignored once
  // If-None-Match is present, even when the tag differs.
  const Row rows[] = {
      {"plain", "GET", "", 200, kBody, ""},
      {"strong If-None-Match", "GET", "If-None-Match: \"abc\"\r\n", 304, "", ""},
      {"weak If-None-Match", "GET", "If-None-Match: W/\"abc\"\r\n", 304, "", ""},
      {"If-None-Match list", "GET", "If-None-Match: \"x\", \"abc\"\r\n", 304, "", ""},
      {"If-None-Match star", "GET", "If-None-Match: *\r\n", 304, "", ""},
      {"If-None-Match other", "GET", "If-None-Match: \"x\"\r\n", 200, kBody, ""},
      {"If-None-Match on POST", "POST", "If-None-Match: \"abc\"\r\n", 412, "", ""},
      {"If-Match strong", "GET", "If-Match: \"abc\"\r\n", 200, kBody, ""},
      {"If-Match weak never matches", "GET", "If-Match: W/\"abc\"\r\n", 412, "", ""},
      {"If-Match other", "GET", "If-Match: \"x\"\r\n", 412, "", ""},
      {"If-Match star", "GET", "If-Match: *\r\n", 200, kBody, ""},
      {"If-Modified-Since same", "GET", "If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT\r\n", 304, "", ""},
      {"If-Modified-Since earlier", "GET", "If-Modified-Since: Sun, 31 Dec 2023 23:59:59 GMT\r\n", 200, kBody, ""},
      {"If-Modified-Since ignored with If-None-Match", "GET",
       "If-None-Match: \"x\"\r\nIf-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT\r\n", 200, kBody, ""},
      {"If-Unmodified-Since earlier", "GET", "If-Unmodified-Since: Sun, 31 Dec 2023 23:59:59 GMT\r\n", 412, "", ""},
      {"If-Unmodified-Since same", "GET", "If-Unmodified-Since: Mon, 01 Jan 2024 00:00:00 GMT\r\n", 200, kBody, ""},
      {"one range", "GET", "Range: bytes=0-4\r\n", 206, "01234", "bytes 0-4/100"},
      {"suffix range", "GET", "Range: bytes=-3\r\n", 206, "789", "bytes 97-99/100"},
      {"open range", "GET", "Range: bytes=95-\r\n", 206, "56789", "bytes 95-99/100"},
      {"end past the size", "GET", "Range: bytes=98-500\r\n", 206, "89", "bytes 98-99/100"},
      {"no overlap", "GET", "Range: bytes=100-200\r\n", 416, "invalid range: failed to overlap\n", "bytes */100"},
      {"zero suffix", "GET", "Range: bytes=-0\r\n", 416, "-", "bytes */100"},
      {"bad syntax", "GET", "Range: bytes=x-1\r\n", 416, "invalid range\n", ""},
      {"other unit", "GET", "Range: items=0-1\r\n", 416, "invalid range\n", ""},
      {"reversed", "GET", "Range: bytes=5-1\r\n", 416, "invalid range\n", ""},
      {"ranges larger than the content", "GET", "Range: bytes=0-99,0-99\r\n", 200, kBody, ""},
      {"If-Range tag matches", "GET", "Range: bytes=0-1\r\nIf-Range: \"abc\"\r\n", 206, "01", "bytes 0-1/100"},
      {"If-Range tag differs", "GET", "Range: bytes=0-1\r\nIf-Range: \"x\"\r\n", 200, kBody, ""},
      {"If-Range weak tag", "GET", "Range: bytes=0-1\r\nIf-Range: W/\"abc\"\r\n", 200, kBody, ""},
      {"If-Range date matches", "GET", "Range: bytes=0-1\r\nIf-Range: Mon, 01 Jan 2024 00:00:00 GMT\r\n", 206, "01",
       "bytes 0-1/100"},
      {"If-Range date differs", "GET", "Range: bytes=0-1\r\nIf-Range: Mon, 01 Jan 2024 00:00:01 GMT\r\n", 200, kBody, ""},
      {"HEAD", "HEAD", "", 200, "", ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Copied into a std::string so it can be compared with "HEAD" when checking Content-Length.
    std::string method = row.method;
    auto r = roundTrip(port(), req(method, "/c/f.txt", row.headers));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    // Only the zero-suffix row uses "-"; its 416 error body is left unchecked.
    if (row.body != "-") {
      EXPECT_EQ(r->body, row.body);
    }
    // header.get yields "" for an absent field, so an empty contentRange asserts that the header
    // is missing.
    EXPECT_EQ(r->header.get("Content-Range"), row.contentRange);
    if (row.status == 200 || row.status == 206) {
      EXPECT_EQ(r->header.get("Accept-Ranges"), "bytes");
      EXPECT_EQ(r->header.get("Last-Modified"), kModText);
      // A HEAD answer has no body but still reports the full 100 bytes. Otherwise the length must
      // equal the bytes received, for example 5 for bytes=0-4.
      EXPECT_EQ(r->header.get("Content-Length"), std::to_string(method == "HEAD" ? kBody.size() : r->body.size()));
    }
    // Only full answers are checked for the type derived from the .txt name.
    if (row.status == 200) {
      EXPECT_EQ(r->header.get("Content-Type"), "text/plain; charset=utf-8");
    }
    if (row.status == 304) {
      EXPECT_EQ(r->header.get("ETag"), "\"abc\"");
      EXPECT_FALSE(r->header.has("Last-Modified"));  // the entity tag says it all
      EXPECT_FALSE(r->header.has("Content-Type"));
    }
  }
}

// Three ranges, with a space after one comma. The suffix "-2" resolves to 98-99 on the 100-byte
// body, giving "89".
TEST_F(ServeContent, MultipleRangesAsMultipartByteranges) {
  auto r = roundTrip(port(), req("GET", "/c/f.txt", "Range: bytes=0-1, 10-12,-2\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  std::string ct = r->header.get("Content-Type");
  ASSERT_TRUE(util::startsWith(ct, "multipart/byteranges; boundary="));
  // The boundary is whatever follows the exact prefix, so this depends on the header being spelled
  // with that single space.
  std::string b = ct.substr(std::string("multipart/byteranges; boundary=").size());
  // Each part consists of a delimiter line, its own Content-Range and Content-Type, a blank line
  // and then the data. Parts are joined by CRLF, and the body closes with the boundary plus "--".
  std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                     "\r\n--" + b + "\r\nContent-Range: bytes 10-12/100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n012" +
                     "\r\n--" + b + "\r\nContent-Range: bytes 98-99/100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89" +
                     "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r->body, want);
  // Content-Length covers the whole multipart body, not just the 7 bytes of range data.
  EXPECT_EQ(r->header.get("Content-Length"), std::to_string(want.size()));
  // And the parts read back with our own multipart reader.
  http::Request q;
  // fromRequest accepts only multipart/form-data, as the multipart tests show, so the byteranges
  // body is relabelled with the same boundary in order to read it back.
  q.header.set("Content-Type", "multipart/form-data; boundary=" + b);
  q.setBody(r->body);
  auto mr = http::MultipartReader::fromRequest(q, 1 << 20);
  ASSERT_TRUE(mr);
  std::vector<std::string> parts;
  // nextPart fails the test on error. A null part means the closing delimiter was reached.
  for (;;) {
    auto p = mr->nextPart();
    ASSERT_TRUE(p);
    if (!*p) break;
    parts.push_back((*p)->readAll().value());
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"01", "012", "89"}));
}

// Extensions are looked up without regard to case (".JS"). A name with no extension falls back to
// sniffing kBody.
TEST_F(ServeContent, TypesAndModificationTime) {
  struct {
    const char* path;
    const char* type;
  } rows[] = {
      {"/c/a.css", "text/css; charset=utf-8"},
      {"/c/a.JS", "text/javascript; charset=utf-8"},
      {"/c/a.svg", "image/svg+xml"},
      {"/c/noext", "text/plain; charset=utf-8"},  // sniffed: digits are text
  };
  for (auto& row : rows) {
    auto r = roundTrip(port(), req("GET", row.path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.get("Content-Type"), row.type) << row.path;
  }
  // /zero has no modification time, so an If-Modified-Since equal to kModText cannot produce a
  // 304.
  auto z = roundTrip(port(), req("GET", "/zero/a.txt", "If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT\r\n"));
  ASSERT_TRUE(z);
  EXPECT_EQ(z->status, 200);
  EXPECT_FALSE(z->header.has("Last-Modified"));
}

TEST_F(ServeContent, FromAFileAcrossReadBlocks) {
  testsupport::TempDir dir;
  std::string data;
  // 700 KiB of letters stepping by 7 modulo 26. A byte served from the wrong offset shows up as a
  // mismatch against the expected string.
  for (int i = 0; i < 700 * 1024; ++i) data.push_back(static_cast<char>('a' + (i * 7) % 26));
  // The 8-byte signature prefix is why the handlers add 8 to data.size().
  testsupport::writeFile(dir.sub("big.bin"), "\x89PNG\r\n\x1a\n" + data);
  http::Router r;
  ASSERT_TRUE(r.handle("GET /f", [&](http::ResponseWriter& w, http::Request& q) {
    // A descriptor is opened on each request and closed by UniqueFd when the handler returns.
    // serveContent receives only the raw fd.
    util::UniqueFd fd(::open(dir.sub("big.bin").c_str(), O_RDONLY | O_CLOEXEC));
    (void)http::serveContent(w, q, "big.bin", kMod, {.fd = fd.get()}, static_cast<int64_t>(data.size() + 8));
  }));
  // A file that shrank after its size was taken: the answer is cut short and the connection closed.
  ASSERT_TRUE(r.handle("GET /short", [&](http::ResponseWriter& w, http::Request& q) {
    // Declares 1000 bytes more than the file holds.
    util::UniqueFd fd(::open(dir.sub("big.bin").c_str(), O_RDONLY | O_CLOEXEC));
    (void)http::serveContent(w, q, "big.bin", kMod, {.fd = fd.get()}, static_cast<int64_t>(data.size() + 1000));
  }));
  TestServer s(r.handler());
  auto cut = roundTrip(s.port(), req("GET", "/short"), 10s);
  // Either outcome passes: the round trip fails, or it returns fewer bytes than the declared
  // length.
  EXPECT_TRUE(!cut || cut->body.size() < data.size() + 1000);
  auto full = roundTrip(s.port(), req("GET", "/f"), 10s);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body, "\x89PNG\r\n\x1a\n" + data);
  // .bin gives no type by extension, so the type comes from the signature at the start of the
  // file.
  EXPECT_EQ(full->header.get("Content-Type"), "image/png");  // by sniffing
  auto part = roundTrip(s.port(), req("GET", "/f", "Range: bytes=262100-262200\r\n"));
  ASSERT_TRUE(part);
  // Ranges are inclusive, so 262200 - 262100 + 1 = 101 bytes starting at offset 262100.
  EXPECT_EQ(part->body, ("\x89PNG\r\n\x1a\n" + data).substr(262100, 101));
}

TEST(ServeContentFromFile, SmallFilesOnOneConnectionDoNotStall) {
  // The head before a file goes out marked "more to follow"; the file's last bytes must push it out
  // at once. A held-back tail would cost each answer a fraction of a second.
  testsupport::TempDir dir;
  // The file's 10 bytes match the size of 10 passed to serveContent.
  testsupport::writeFile(dir.sub("small.txt"), "tiny file\n");
  http::Router r;
  ASSERT_TRUE(r.handle("GET /s", [&](http::ResponseWriter& w, http::Request& q) {
    util::UniqueFd fd(::open(dir.sub("small.txt").c_str(), O_RDONLY | O_CLOEXEC));
    (void)http::serveContent(w, q, "small.txt", kMod, {.fd = fd.get()}, 10);
  }));
  TestServer s(r.handler());
  httptest::RawConn c(s.port());
  auto start = std::chrono::steady_clock::now();
  // All twenty requests go one after another over the same RawConn. Each response must be fully
  // read before the next request is sent.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(c.send(req("GET", "/s")));
    auto got = c.read(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "tiny file\n");
  }
  // The time is measured from before the first send, so twenty answers must fit within 2 seconds
  // together.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(DetectContentType, SniffingTable) {
  using namespace std::literals;
  struct {
    std::string_view data;
    const char* type;
  } rows[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world", "text/plain; charset=utf-8"},
      {" \n\t<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl><body>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<P" must be followed by a space or '>'
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"  <?xml version='1.0'?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE" "h\x00"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1a\nrest", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BMxx", "image/bmp"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"\x00\x00\x01\x00\x01\x00"sv, "image/x-icon"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "sv, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"sv, "application/ogg"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"sv, "video/mp4"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"wOF2xxxx", "font/woff2"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08\x00"sv, "application/x-gzip"},
      {"\x00\x61\x73\x6D\x01"sv, "application/wasm"},
      {"\x01\x02\x03"sv, "application/octet-stream"},
  };
  // util::quote makes binary rows readable in failure messages.
  for (auto& row : rows) EXPECT_EQ(http::detectContentType(row.data), row.type) << util::quote(row.data);
  // Only the first 512 bytes count.
  EXPECT_EQ(http::detectContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
  // The extension lookup ignores case. An unknown extension yields an empty string rather than a
  // default type.
  EXPECT_EQ(http::mimeTypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(http::mimeTypeByExtension(".unknown"), "");
}

}  // namespace
