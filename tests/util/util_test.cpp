/*
 * Table tests for the utility layer. They cover error wrapping, quoting and text helpers, the JSON
 * writer and reader, SHA-256 and base64url, UTC time formats, and lexical path cleaning. Each test
 * checks exact output strings, so a change to any format shows up here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

using namespace util;

TEST(Error, WrapKeepsCauseAndKind) {
  Error inner = Error::fromErrno("open", "/x/y", ENOENT);
  // The text joins each level's message with ": ", innermost last. Kind and errno come from the
  // innermost error, and cause() steps in one level at a time.
  Error outer = wrap("could not save config", wrap("cannot write", inner));
  EXPECT_EQ(outer.text(), "could not save config: cannot write: open /x/y: No such file or directory");
  EXPECT_TRUE(outer.is(ErrorKind::NotExist));
  EXPECT_FALSE(outer.is(ErrorKind::Permission));
  EXPECT_EQ(outer.sysErrno(), ENOENT);
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "cannot write");
}

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, HelpersTable) {
  EXPECT_EQ(trimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_TRUE(asciiEqualFold("WorkSpaceFolders", "workspacefolders"));
  EXPECT_FALSE(asciiEqualFold("abc", "abd"));
  EXPECT_EQ(parseInt64("-42"), -42);
  // This is one more than the largest int64 value, so it overflows and gives nullopt rather than a
  // wrapped number.
  EXPECT_EQ(parseInt64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parseInt64("1.0"), std::nullopt);
  EXPECT_EQ(parseInt64(""), std::nullopt);
  EXPECT_TRUE(validUtf8("caf\xc3\xa9"));
  EXPECT_FALSE(validUtf8("\xed\xa0\x80"));  // encoded surrogate
  EXPECT_FALSE(validUtf8("\xc0\xaf"));      // overlong
}

TEST(JsonWriter, IndentedAndCompactForms) {
  JsonWriter w({"  ", true});
  w.beginObject().key("a").value(true).key("list").beginArray().value("x<y>&z").value(int64_t{-3}).endArray();
  w.key("empty").beginObject().endObject().key("none").beginArray().endArray().endObject();
  EXPECT_EQ(w.take(),
            "{\n  \"a\": true,\n  \"list\": [\n    \"x\\u003cy\\u003e\\u0026z\",\n    -3\n  ],\n"
            "  \"empty\": {},\n  \"none\": []\n}");

  JsonWriter c({"", false});
  c.beginObject().key("k").value("<\xe2\x80\xa8\xff\x01").key("n").null().endObject();
  EXPECT_EQ(c.take(true), "{\"k\":\"<\\u2028\\ufffd\\u0001\",\"n\":null}\n");
}

TEST(JsonReader, ParsesAndKeepsSourceDetail) {
  // Members keep their source order, duplicates included, and numbers keep their text exactly as
  // written. A surrogate-pair escape decodes to one four-byte UTF-8 character.
  auto v = parseJson(R"( {"b": 1.50, "a": [true, null, "x\u00e9\ud83d\ude00"], "b": -0e+1} )");
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_TRUE(v->isObject());
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].second.text, "1.50");
  EXPECT_EQ(v->find("b")->text, "-0e+1");  // the last duplicate wins a lookup
  EXPECT_EQ(v->find("a")->items[2].text, "x\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonReader, InvalidInputsFailWithoutCrashing) {
  const char* bad[] = {"", "{", "[1,]", "{\"a\" 1}", "01", "1.", "-", "tru", "\"a\x01\"", "\"\\x\"",
                       "{} {}", "[", "\"unterminated", "{\"a\":1,}", "nul"};
  for (const char* b : bad) {
    auto v = parseJson(b);
    EXPECT_FALSE(v) << b;
    if (!v) {
      EXPECT_TRUE(v.error().is(ErrorKind::Invalid));
    }
  }
  // Nesting 5000 levels deep must be refused, even though the input is well formed.
  std::string deep(5000, '[');
  EXPECT_FALSE(parseJson(deep + std::string(5000, ']')));
  // Invalid UTF-8 and lone surrogates decode to U+FFFD rather than failing.
  auto s = parseJson("\"a\xff\\ud800b\"");
  ASSERT_TRUE(s);
  // Both the invalid byte and the lone surrogate escape become the three-byte replacement
  // character, while the letters around them are kept.
  EXPECT_EQ(s->text, "a\xef\xbf\xbd\xef\xbf\xbd" "b");
}

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finishHex(), sha256Hex("abc"));
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (auto& c : cases) EXPECT_EQ(base64UrlEncode(c.in), c.want);
  auto r = randomBytes(32);
  ASSERT_TRUE(r);
  // 32 bytes are 256 bits, and 256 / 6 rounds up to 43 characters when there is no padding.
  EXPECT_EQ(base64UrlEncode(*r).size(), 43u);
}

TEST(Time, UtcFormats) {
  using namespace std::chrono;
  SystemTime t = SystemTime(seconds(1772352309)) + milliseconds(42);
  EXPECT_EQ(formatLogStamp(t), "2026-03-01T08:05:09.042Z");
  EXPECT_EQ(formatLogStamp(SystemTime(seconds(1772352309))), "2026-03-01T08:05:09.000Z");
  // The log stamp always shows three digits of milliseconds, even when they are zero. The RFC 3339
  // form drops the fraction.
  EXPECT_EQ(formatRfc3339(t), "2026-03-01T08:05:09Z");
}

TEST(Fs, CleanAndJoin) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "."},        {"/", "/"},       {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
               {"/../..", "/"},  {"a/../..", ".."}, {"./a", "a"},       {"a/b/../../..", ".."}};
  // Cleaning is purely lexical. An empty path becomes ".", a .. above the root stays at "/", and a
  // relative path keeps the leading .. steps it cannot remove.
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  // The joined result is cleaned, so the .. removes u.
  EXPECT_EQ(joinPath("/home/u", "../v/x"), "/home/v/x");
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(baseName("/a/b/"), "b");
}
