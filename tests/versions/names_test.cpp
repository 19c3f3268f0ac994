/*
 * Tests the conversion between version entry file names and instants. Names have a date, time,
 * milliseconds, a zone and an optional sequence suffix; the tests parse them, format them back for
 * a given UTC offset and format answer times as RFC 3339. They also cover parsing RFC 3339,
 * deriving history folder base names, and building and splitting document keys. Each test runs a
 * table of accepted and refused inputs through one function. The cases show that the fixture's
 * baseTime is 2025-01-31T08:05:07.042Z.
 */
#include "versions/names.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "util/crypto.hpp"

namespace {

using versionstest::baseTime;
using namespace std::chrono_literals;

// Formatting at offset zero turns each instant into Z-suffixed text, so the cases can compare
// instants as strings.
std::string utc(util::SystemTime t) {
  return versions::formatEntryTime(t, 0);
}

TEST(EntryName, ParsesValidNames) {
  // offset is seconds east of UTC taken from the zone, so +0100 gives 3600 and -0330 gives -12600;
  // seq is the suffix value, 0 when there is no suffix.
  struct Case {
    const char* name;
    const char* instant;  // UTC
    int offset;
    int64_t seq;
  } cases[] = {
      {"2025-01-31-09-05-07-042+0100.html", "2025-01-31T08:05:07.042Z", 3600, 0},
      {"2025-01-31-09-05-07-042+0100-01.html", "2025-01-31T08:05:07.042Z", 3600, 1},
      {"2025-01-31-09-05-07-042+0100-123.html", "2025-01-31T08:05:07.042Z", 3600, 123},
      {"2025-01-31-09-05-07-042+0100-007.html", "2025-01-31T08:05:07.042Z", 3600, 7},
      {"2025-01-31-08-05-07-042Z.html", "2025-01-31T08:05:07.042Z", 0, 0},
      {"2025-01-31-08-05-07-042+0000.html", "2025-01-31T08:05:07.042Z", 0, 0},
      {"2025-01-31-04-35-07-000-0330-00.html", "2025-01-31T08:05:07Z", -12600, 0},
      {"2024-12-31-23-59-59-999-0100.html", "2025-01-01T00:59:59.999Z", -3600, 0},
      // Out-of-range fields roll over like a calendar addition.
      {"2025-13-01-00-00-00-000Z.html", "2026-01-01T00:00:00Z", 0, 0},
      {"2025-02-30-24-00-00-000Z.html", "2025-03-03T00:00:00Z", 0, 0},
      {"2025-01-31-09-05-07-042+0100-999999999.html", "2025-01-31T08:05:07.042Z", 3600, 999999999},
  };
  // ASSERT_TRUE stops the test at the first refused name, because the dereferences below need a
  // value.
  for (const auto& c : cases) {
    auto s = versions::ParseEntryName(c.name);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(utc(s->time), c.instant) << c.name;
    EXPECT_EQ(s->offset, c.offset) << c.name;
    EXPECT_EQ(s->seq, c.seq) << c.name;
  }
}

TEST(EntryName, RefusesEverythingElse) {
  // Each entry breaks one rule: wrong extension or letter case, a path separator, a missing or
  // short zone, wrong digit counts, a sequence above 999999999, non-ASCII digits, or a year the
  // clock type cannot hold.
  const char* bad[] = {
      "",
      "meta.json",
      ".ferncast-ver-0123456789abcdef01234567",
      "..",
      "../2025-01-31-09-05-07-042+0100.html",
      "x/2025-01-31-09-05-07-042+0100.html",
      "2025-01-31-09-05-07-042+0100.html/",
      "2025-01-31-09-05-07-042+0100.htm",
      "2025-01-31-09-05-07-042+0100.HTML",
      "2025-01-31-09-05-07-042+0100.html.bak",
      "2025-01-31-09-05-07-042.html",         // no zone
      "2025-01-31-09-05-07-042+01.html",      // short offset
      "2025-01-31-09-05-07-042z.html",        // lower-case zone
      "2025-01-31-09-05-07-42+0100.html",     // two-digit milliseconds
      "2025-01-31-09-05-07-042+0100-1.html",  // one-digit sequence
      "2025-01-31-09-05-07-042+0100-.html",
      "2025-01-31-09-05-07-042+0100-01-02.html",
      "2025-01-31-09-05-07-042+0100-1000000000.html",  // sequence past the bound
      "2025-01-31-09-05-07-042+0100-99999999999999999999999.html",
      "2025/01/31-09-05-07-042+0100.html",
      "２０25-01-31-09-05-07-042+0100.html",
      "1500-01-31-09-05-07-042+0100.html",  // outside the clock's range
      "9999-01-31-09-05-07-042+0100.html",
  };
  for (const char* n : bad) {
    auto s = versions::ParseEntryName(n);
    ASSERT_FALSE(s) << n;
    // Every refusal carries the same text, whichever rule failed.
    EXPECT_EQ(s.error().text(), "invalid version name");
  }
  // The explicit length 34 keeps the embedded NUL, so the parser sees a NUL between the zone and
  // the extension instead of a name cut short at the NUL.
  auto nul = versions::ParseEntryName(std::string("2025-01-31-09-05-07-042+0100\0.html", 34));
  EXPECT_FALSE(nul);
}

TEST(EntryName, FormatsInTheGivenOffsetAndParsesBack) {
  struct Case {
    int64_t seq;
    int offset;
    const char* name;
  } cases[] = {
      {0, 3600, "2025-01-31-09-05-07-042+0100.html"},
      {1, 3600, "2025-01-31-09-05-07-042+0100-01.html"},
      {42, 0, "2025-01-31-08-05-07-042+0000-42.html"},
      {1234, -12600, "2025-01-31-04-35-07-042-0330-1234.html"},
      {0, 14 * 3600, "2025-01-31-22-05-07-042+1400.html"},
  };
  for (const auto& c : cases) {
    // Adding 999 microseconds shows that formatting truncates to the millisecond: .042999 prints
    // as 042 and parses back to exactly baseTime. Sequence 0 omits the suffix, 1 is padded to two
    // digits (-01), and 42 and 1234 print at their own width.
    std::string n = versions::formatEntryName(baseTime() + 999us, c.seq, c.offset);
    EXPECT_EQ(n, c.name);
    auto s = versions::ParseEntryName(n);
    ASSERT_TRUE(s) << n;
    EXPECT_EQ(s->time, baseTime());
    EXPECT_EQ(s->seq, c.seq);
  }
  // The local zone's name, whatever the zone, names the same instant.
  auto local = versions::ParseEntryName(versions::entryName(baseTime(), 3));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->time, baseTime());
  EXPECT_EQ(local->seq, 3);
}

TEST(EntryName, TimeTextForAnswers) {
  // formatEntryTime drops trailing zeros from the fraction. baseTime+458ms is .500 and prints as
  // .5; baseTime-2ms is .040 and prints as .04; baseTime-42ms is .000 and prints no fraction at
  // all.
  struct Case {
    std::chrono::milliseconds ms;
    int offset;
    const char* text;
  } cases[] = {
      {0ms, 0, "2025-01-31T08:05:07.042Z"},
      {-42ms, 0, "2025-01-31T08:05:07Z"},
      {458ms, 3600, "2025-01-31T09:05:07.5+01:00"},
      {-2ms, -12600, "2025-01-31T04:35:07.04-03:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(versions::formatEntryTime(baseTime() + c.ms, c.offset), c.text);
}

TEST(Rfc3339, ParsesAndRefuses) {
  // Unlike ParseEntryName, which rolls February 30 over into March, parseRfc3339 refuses
  // impossible dates and hour 24. It accepts colon offsets, and it truncates fractions longer than
  // milliseconds, so .0429999 becomes .042.
  auto at = [](const char* s) { return versions::parseRfc3339(s); };
  EXPECT_EQ(at("2025-01-31T08:05:07Z"), baseTime() - 42ms);
  EXPECT_EQ(at("2025-01-31T09:05:07.042+01:00"), baseTime());
  EXPECT_EQ(at("2025-01-31T08:05:07.0429999Z"), baseTime());
  for (const char* bad : {"", "garbage", "2025-01-31 08:05:07Z", "2025-01-31T08:05:07",
                          "2025-02-30T08:05:07Z", "2025-01-31T24:00:00Z", "2025-01-31T08:05:07+0100",
                          "2025-01-31T08:05:07.Z", "2025-01-31T08:05:07Zjunk", "2025-1-31T08:05:07Z"})
    EXPECT_FALSE(at(bad)) << bad;
}

TEST(FolderName, DisplayBase) {
  // displayBase is the cleaned file stem, a hyphen and the first eight hex digits of the key's
  // SHA-256. Two documents with the same stem therefore get different folders.
  const std::string key = "path:k";
  const std::string h8 = util::sha256Hex(key).substr(0, 8);
  // The cases show the rules: only the last extension is stripped, and runs of other characters
  // become one underscore. Leading and trailing hyphens, underscores and dots are trimmed, stems
  // are cut to 40 characters, and "file" stands in when nothing usable is left.
  struct Case {
    const char* path;
    std::string stem;
  } cases[] = {
      {"/home/u/notes.ferncast", "notes"},
      {"/home/u/My Notes (draft).html", "My_Notes_draft"},
      {"/home/u/a.b.c.html", "a.b.c"},
      {"/home/u/r\xc3\xa9sum\xc3\xa9.html", "r_sum"},
      {"/home/u/\xe6\x97\xa5\xe6\x9c\xac.html", "file"},
      {"/home/u/--__..html", "file"},
      {"/home/u/.hidden", "file"},
      {"/home/u/noext", "noext"},
      {"/home/u/-_keep-me_-.html", "keep-me"},
      {"/home/u/\xff\xfe.html", "file"},
      {"/home/u/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.html", std::string(40, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(versions::displayBase(c.path, key), c.stem + "-" + h8) << c.path;

  struct Match {
    const char* folder;
    bool matches;
  } matches[] = {{"notes-0a1b2c3d", true},   {"notes-0a1b2c3d-2", true},  {"notes-0a1b2c3d-10000", true},
                 {"notes-0a1b2c3d-", false}, {"notes-0a1b2c3d-x", false}, {"notes-0a1b2c3d2", false},
                 {"notes-0a1b2c3", false},   {"other-0a1b2c3d", false}};
  // matchesBase accepts the base alone or the base followed by a hyphen and one or more digits.
  // Any other tail is refused, including a bare hyphen, letters or an extra hex digit.
  for (const auto& m : matches)
    EXPECT_EQ(versions::matchesBase(m.folder, "notes-0a1b2c3d"), m.matches) << m.folder;
}

TEST(Keys, KeyIDFromKeyAndHash) {
  const std::string upper = "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3";
  const std::string lower = util::asciiLower(upper);
  int reads = 0;
  // Counts calls so the test can check that the reader is only consulted for .ferncast paths.
  versions::IDReader reader = [&](std::string_view content) {
    ++reads;
    return std::string(content);  // the test "markup" is the identity itself
  };
  struct Case {
    const char* path;
    std::string content;
    bool idKey;
  } cases[] = {
      {"/h/a.ferncast", upper, true},
      {"/h/a.FernCast", lower, true},
      {"/h/a.html", lower, false},
      {"/h/a.ferncast.html", lower, false},
      {"/h/a.ferncast", "not-a-uuid", false},
      {"/h/a.ferncast", lower + " ", false},
      {"/h/a.ferncast", "", false},
  };
  // An id key needs a .ferncast extension in any letter case and a reader result that is exactly a
  // UUID; the key is then "id:" plus the UUID in lower case. Anything else falls back to "path:"
  // plus the SHA-256 of the path, and trailing spaces are not trimmed.
  for (const auto& c : cases) {
    std::string k = versions::Key(c.path, c.content, reader);
    EXPECT_EQ(k, c.idKey ? "id:" + lower : "path:" + util::sha256Hex(c.path)) << c.path << " " << c.content;
  }
  EXPECT_EQ(reads, 5);  // only the ".ferncast" paths are read

  // IDFromKey lower-cases the UUID and refuses other or upper-case prefixes, extra characters, a
  // wrong separator and non-hex digits.
  EXPECT_EQ(versions::IDFromKey("id:" + upper), lower);
  EXPECT_EQ(versions::IDFromKey("id:" + lower), lower);
  for (const std::string& bad : std::vector<std::string>{
           "path:" + lower, "id:" + lower + "0", lower, std::string("id:"), "ID:" + lower,
           "id:0a1b2c3d-4e5f-4a6b-8c7d_8e9fa0b1c2d3", "id:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2dg"})
    EXPECT_FALSE(versions::IDFromKey(bad)) << bad;

  EXPECT_EQ(versions::Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
