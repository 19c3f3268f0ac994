// The streaming multipart/form-data reader: well-formed forms read in pieces of every size, and
// malformed, truncated and oversized input failing cleanly.
#include <gtest/gtest.h>

#include <cstring>

#include "client.hpp"

namespace {

using namespace std::chrono_literals;
using httptest::req;
using httptest::roundTrip;
using httptest::TestServer;

// The fields readAll records for each part. The defaulted == lets whole vectors of parts be
// compared in one EXPECT_EQ.
struct PartSeen {
  std::string name, file, body, type;
  bool operator==(const PartSeen&) const = default;
};

// Reads every part of `body`, handing the reader at most `step` bytes per source read.
util::Result<std::vector<PartSeen>> readAll(const std::string& body, size_t step, uint64_t max = 1 << 20,
                                            const std::string& boundary = "XyZ") {
  // pos is shared by reference with the source lambda. The lambda returns 0 once the body is
  // exhausted.
  size_t pos = 0;
  http::MultipartReader mr(
      [&](char* b, size_t n) -> util::Result<size_t> {
        // k is the smallest of the reader's request, step and the bytes left. For example, n =
        // 4096 with step 7 and 100 bytes left gives 7.
        size_t k = std::min({n, step, body.size() - pos});
        std::memcpy(b, body.data() + pos, k);
        pos += k;
        return k;
      },
      boundary, max);
  std::vector<PartSeen> out;
  for (;;) {
    auto p = mr.nextPart();
    if (!p) return util::fail(p.error());
    // A null part means the closing delimiter was seen, so every part has been collected.
    if (!*p) return out;
    auto data = (*p)->readAll();
    if (!data) return util::fail(data.error());
    // type is "" for parts that carry no Content-Type.
    out.push_back({(*p)->formName(), (*p)->fileName(), *data, (*p)->header().get("Content-Type")});
  }
}

// The preamble and epilogue must be skipped. The file body contains "--XyZnot-a-boundary" and "--
// XyZ", which are not delimiters and must stay in the data. The CRLF before each real delimiter
// belongs to the delimiter, so the empty part reads as "".
const std::string kForm =
    "preamble line\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "Hello\r\n"
    "--XyZ  \r\n"  // transport padding after the boundary
    "Content-Disposition: form-data; name=\"file\"; filename=\"../a b.png\"\r\n"
    "Content-Type: image/png\r\n"
    "\r\n"
    "\x89PNG\r\n--XyZnot-a-boundary\r\n-- XyZ\r\nmore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue";

TEST(Multipart, ReadsPartsWhateverTheReadSizes) {
  std::vector<PartSeen> want = {
      {"title", "", "Hello", ""},
      {"file", "../a b.png", "\x89PNG\r\n--XyZnot-a-boundary\r\n-- XyZ\r\nmore", "image/png"},
      {"empty", "", "", ""},
  };
  // Steps range from one byte to more than the whole form. The same three parts must come out each
  // time, so delimiter detection cannot depend on where reads split the input.
  for (size_t step : {1, 2, 3, 7, 64, 100000}) {
    auto got = readAll(kForm, step);
    ASSERT_TRUE(got) << step << ": " << got.error().text();
    EXPECT_EQ(*got, want) << step;
  }
  // Bare LF line endings, decided by the first delimiter line.
  std::string lf = "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nx\n--XyZ--\n";
  auto got = readAll(lf, 5);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<PartSeen>{{"a", "", "x", ""}}));
}

TEST(Multipart, DispositionParameters) {
  // Wraps one disposition value in a single-part form whose body is "v".
  auto form = [](const std::string& cd) { return "--XyZ\r\nContent-Disposition: " + cd + "\r\n\r\nv\r\n--XyZ--\r\n"; };
  struct {
    std::string cd, name, file;
  } rows[] = {
      {"form-data; name=\"a\\\"b\"; filename=\"c\\\\d\"", "a\"b", "c\\d"},
      {"form-data; name=plain; filename*=UTF-8''%C3%A9t%C3%A9.png", "plain", "\xC3\xA9t\xC3\xA9.png"},
      {"form-data; name=\"n\"; filename*0=\"part\"; filename*1=\"two.txt\"", "n", "parttwo.txt"},
      {"FORM-DATA; NAME=\"up\"", "up", ""},
      {"attachment; name=\"x\"", "", ""},  // not form-data: no form name
      {"form-data; name=\"a\"; name=\"b\"", "", ""},  // duplicate parameter: unreadable
      {"form-data; name=\"unterminated", "", ""},
  };
  for (auto& row : rows) {
    auto got = readAll(form(row.cd), 4);
    ASSERT_TRUE(got) << row.cd;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].name, row.name) << row.cd;
    EXPECT_EQ((*got)[0].file, row.file) << row.cd;
  }
}

TEST(Multipart, MalformedAndTruncatedInputFails) {
  struct {
    const char* name;
    std::string body;
    util::ErrorKind kind;
  } rows[] = {
      {"empty", "", util::ErrorKind::Invalid},
      {"no delimiter", "just text\r\n", util::ErrorKind::Invalid},
      {"truncated in headers", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n", util::ErrorKind::Invalid},
      {"truncated in a body", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc", util::ErrorKind::Invalid},
      {"no closing delimiter", "--XyZ\r\n\r\nabc\r\n", util::ErrorKind::Invalid},
      {"header without colon", "--XyZ\r\nNoColonHere\r\n\r\nabc\r\n--XyZ--\r\n", util::ErrorKind::Invalid},
      {"continuation first", "--XyZ\r\n folded\r\n\r\nabc\r\n--XyZ--\r\n", util::ErrorKind::Invalid},
      {"junk after a part", "--XyZ\r\n\r\na\r\n--XyZjunk\r\n", util::ErrorKind::Invalid},
      {"over the cap", "--XyZ\r\n\r\n" + std::string(5000, 'a') + "\r\n--XyZ--\r\n", util::ErrorKind::TooLarge},
  };
  for (auto& row : rows) {
    // Each row is read in 13-byte steps with a cap of 4096. The 5000-byte part exceeds the cap and
    // fails as TooLarge; every other row fails as Invalid.
    auto got = readAll(row.body, 13, 4096);
    ASSERT_FALSE(got) << row.name;
    EXPECT_TRUE(got.error().is(row.kind)) << row.name << ": " << got.error().text();
  }
  // 100000 bytes with no line break and no delimiter must fail as Invalid, even though the 1 MiB
  // cap is not reached.
  auto longLine = readAll(std::string(100000, 'a'), 4096, 1 << 20);
  ASSERT_FALSE(longLine);
  EXPECT_TRUE(longLine.error().is(util::ErrorKind::Invalid));
}

TEST(Multipart, SkipsUnreadPartsAndStaysFailed) {
  size_t pos = 0;
  std::string body = kForm;
  // This source hands over as much as is asked, with no step limit.
  http::MultipartReader mr(
      [&](char* b, size_t n) -> util::Result<size_t> {
        size_t k = std::min(n, body.size() - pos);
        std::memcpy(b, body.data() + pos, k);
        pos += k;
        return k;
      },
      "XyZ", 1 << 20);
  std::vector<std::string> names;
  for (;;) {
    auto p = mr.nextPart();
    ASSERT_TRUE(p);
    if (!*p) break;
    // The bodies are left unread, so nextPart itself has to skip past each remaining body to find
    // the next delimiter.
    names.push_back((*p)->formName());  // bodies left unread
  }
  EXPECT_EQ(names, (std::vector<std::string>{"title", "file", "empty"}));
  // After the end, another call still returns a null part rather than an error.
  auto again = mr.nextPart();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, nullptr);

  // The source fails on every read. Both calls must return errors, so the failure persists instead
  // of turning into an end of parts.
  http::MultipartReader bad([](char*, size_t) -> util::Result<size_t> { return util::fail("disk on fire"); }, "b", 100);
  EXPECT_FALSE(bad.nextPart());
  EXPECT_FALSE(bad.nextPart());
}

TEST(Multipart, FromRequestNeedsAFormContentType) {
  // The cases are: no header, a non-multipart type, no boundary, an empty quoted boundary, and a
  // different multipart subtype.
  for (const char* ct : {"", "text/plain", "multipart/form-data", "multipart/form-data; boundary=\"\"",
                         "multipart/mixed; boundary=a"}) {
    http::Request q;
    if (*ct) q.header.set("Content-Type", ct);
    EXPECT_FALSE(http::MultipartReader::fromRequest(q, 100)) << ct;
  }
}

TEST(Multipart, UploadThroughTheServerWithinAndOverTheCap) {
  http::Router r;
  ASSERT_TRUE(r.handle("POST /up", [](http::ResponseWriter& w, http::Request& q) {
    // The request body and the reader share the same 2 MiB limit. A TooLarge error from nextPart
    // or readAll becomes 413; any other failure becomes 400.
    q.limitBody(2 << 20);
    auto mr = http::MultipartReader::fromRequest(q, 2 << 20);
    if (!mr) return http::error(w, "not a form", 400);
    for (;;) {
      auto p = mr->nextPart();
      if (!p) return http::error(w, p.error().is(util::ErrorKind::TooLarge) ? "too large" : "bad", p.error().is(util::ErrorKind::TooLarge) ? 413 : 400);
      if (!*p) return http::error(w, "no file", 400);
      // Parts other than "file" are skipped without reading their bodies.
      if ((*p)->formName() != "file") continue;
      auto data = (*p)->readAll();
      if (!data) return http::error(w, data.error().is(util::ErrorKind::TooLarge) ? "too large" : "bad", data.error().is(util::ErrorKind::TooLarge) ? 413 : 400);
      (void)w.write((*p)->fileName() + " " + std::to_string(data->size()));
      return;
    }
  }));
  TestServer s(r.handler());
  // Builds a one-part form with n 'z' bytes and sends it chunked in pieces of 100000 bytes.
  auto upload = [&](size_t n) {
    std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n\r\n" + std::string(n, 'z') +
                       "\r\n--b--\r\n";
    // Chunked, so the limit is found while reading.
    std::string chunked;
    for (size_t i = 0; i < body.size(); i += 100000) {
      std::string piece = body.substr(i, 100000);
      char hex[32];
      // The chunk-size line is lowercase hex, so a full piece of 100000 bytes is announced as
      // "186a0".
      std::snprintf(hex, sizeof hex, "%zx\r\n", piece.size());
      chunked += hex + piece + "\r\n";
    }
    // A zero-size chunk followed by a blank line ends the chunked body.
    chunked += "0\r\n\r\n";
    return roundTrip(s.port(),
                     req("POST", "/up", "Content-Type: multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n") + chunked,
                     10s);
  };
  auto ok = upload(1 << 20);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // The body reports the file name and the byte count: 1 << 20 = 1048576, within the 2 MiB limit.
  EXPECT_EQ(ok->body, "x.bin 1048576");
  // 3 << 20 bytes exceeds the 2 << 20 limit and must produce 413.
  auto big = upload(3 << 20);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

}  // namespace
