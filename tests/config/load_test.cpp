// Loading config.json: typed decoding, damaged files, and the upgrade steps run at load.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>

#include "config/config.hpp"
#include "config_fixture.hpp"
#include "platform/identity.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"

namespace {

using config::Config;
using config::HelperDecision;
using config::HelperProgram;
using config::TrustedFolder;
using configtest::ConfigDir;
using configtest::StderrCapture;
using testsupport::makeDirs;

TEST(ConfigLoad, MissingFileGivesDefaultsSilentlyAndCreatesNothing) {
  ConfigDir d;
  StderrCapture err;
  auto loaded = configtest::load(d);
  err.restore();
  EXPECT_EQ(err.text(), "");
  EXPECT_FALSE(loaded.cfg->StartOnLoginEnabled());
  EXPECT_TRUE(loaded.cfg->SitePortList().empty());
  EXPECT_EQ(loaded.cfg->baseDir(), d.base());
  EXPECT_FALSE(util::pathExists(d.dir()));
}

// Any read failure other than the file being absent makes LoadFrom return a false result rather
// than defaults. Two cases are covered: config.json is itself a folder, and the ferncast folder
// path is a regular file. Passing nullptr as the identity lookup is accepted for these paths.
TEST(ConfigLoad, ReadFailuresOtherThanAbsenceAreReturned) {
  ConfigDir asFolder;
  makeDirs(asFolder.file());  // config.json is a folder
  EXPECT_FALSE(Config::LoadFrom(asFolder.base(), nullptr));

  ConfigDir underFile;
  testsupport::writeFile(underFile.dir(), "not a folder");  // base/ferncast is a file
  EXPECT_FALSE(Config::LoadFrom(underFile.base(), nullptr));
}

// One decoding case: a label for SCOPED_TRACE, the exact file text, and a checker run against the
// loaded result.
struct DecodeCase {
  const char* name;
  std::string json;
  std::function<void(const config::Loaded&)> check;
};

// Every case here must decode without writing to stderr and must leave config.json in place,
// unlike the damaged-file cases further down, which move it aside.
TEST(ConfigLoad, DecodesLikeATypedReader) {
  const std::vector<DecodeCase> cases = {
      {"keys match without regard to letter case",
       R"({"STARTONLOGIN":true,"SitePorts":{"/a":1},"workspaceFOLDERS":[{"PATH":"/x","Identity":"1:2"}]})",
       [](const config::Loaded& l) {
         EXPECT_TRUE(l.cfg->StartOnLoginEnabled());
         EXPECT_EQ(l.cfg->SitePort("/a"), 1);
         EXPECT_EQ(l.cfg->TrustedFolderList(), (std::vector<TrustedFolder>{{"/x", "1:2"}}));
       }},
      {"long s and Kelvin sign fold onto s and k",
       "{\"\xC5\xBFitePorts\":{\"/a\":7},\"wor\xE2\x84\xAAspaceFolders\":[{\"path\":\"/k\"}]}",
       [](const config::Loaded& l) {
         EXPECT_EQ(l.cfg->SitePort("/a"), 7);
         EXPECT_EQ(l.cfg->TrustedFolderList().size(), 1u);
       }},
      {"unknown keys are skipped whatever they hold",
       R"({"other":{"deep":[1,"x",{"y":null}]},"startonlogin2":"no","startOnLogin":true})",
       [](const config::Loaded& l) { EXPECT_TRUE(l.cfg->StartOnLoginEnabled()); }},
      {"null leaves the defaults",
       R"({"startOnLogin":null,"sitePorts":null,"workspaceFolders":null,"helperPrograms":null,"helperDecisions":null})",
       [](const config::Loaded& l) {
         EXPECT_FALSE(l.cfg->StartOnLoginEnabled());
         EXPECT_TRUE(l.cfg->SitePortList().empty());
       }},
      {"a null document is an empty configuration", "null",
       [](const config::Loaded& l) { EXPECT_FALSE(l.cfg->StartOnLoginEnabled()); }},
      {"repeated keys: the last scalar wins, port maps merge, a later list replaces",
       R"({"startOnLogin":true,"startOnLogin":false,"sitePorts":{"/a":1,"/a":3},"SITEPORTS":{"/b":2},
          "workspaceFolders":[{"path":"/one"}],"workspaceFolders":[{"path":"/two"},{"path":"/three"}]})",
       [](const config::Loaded& l) {
         // Two startOnLogin keys, true then false: only the later value counts.
         EXPECT_FALSE(l.cfg->StartOnLoginEnabled());
         // Within one sitePorts map, "/a":1 then "/a":3 keeps 3. The second key, SITEPORTS,
         // matches case-insensitively and adds /b to the same map instead of replacing it.
         EXPECT_EQ(l.cfg->SitePortList(), (std::map<std::string, int>{{"/a", 3}, {"/b", 2}}));
         auto list = l.cfg->TrustedFolderList();
         ASSERT_EQ(list.size(), 2u);
         // The second workspaceFolders list replaces the first outright, so /one is gone and /two
         // comes first.
         EXPECT_EQ(list[0].Path, "/two");
       }},
      {"a null in the port map remembers port 0 and null list items are empty records",
       R"({"sitePorts":{"/a":null},"workspaceFolders":[null,{"path":"/p","path":null}]})",
       [](const config::Loaded& l) {
         // The null port value is stored as 0 rather than leaving the path out.
         EXPECT_EQ(l.cfg->SitePortList(), (std::map<std::string, int>{{"/a", 0}}));
         // The null list item becomes an empty record. In the second item, "path":null after "/p"
         // does not erase the earlier value.
         EXPECT_EQ(l.cfg->TrustedFolderList(), (std::vector<TrustedFolder>{{"", ""}, {"/p", ""}}));
       }},
      {"invalid UTF-8 inside strings becomes U+FFFD", "{\"sitePorts\":{\"/a\xff\":5}}",
       [](const config::Loaded& l) { EXPECT_EQ(l.cfg->SitePort("/a\xEF\xBF\xBD"), 5); }},
      {"integers take the full range of their fields",
       R"({"sitePorts":{"/max":2147483647,"/min":-2147483648,"/z":-0},
          "helperPrograms":[{"id":"1","name":"a","path":"/p","addedAt":9223372036854775807}]})",
       [](const config::Loaded& l) {
         // Both int32 limits are accepted. The minimum is written as -2147483647 - 1 because the
         // literal 2147483648 does not fit in int.
         EXPECT_EQ(l.cfg->SitePort("/max"), 2147483647);
         EXPECT_EQ(l.cfg->SitePort("/min"), -2147483647 - 1);
         // addedAt accepts the largest int64 value, 9223372036854775807.
         EXPECT_EQ(l.cfg->HelperProgramList().at(0).AddedAt, INT64_MAX);
       }},
  };
  // SCOPED_TRACE tags every failure inside the loop with the case label, since all cases share one
  // set of assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigDir d;
    d.write(c.json);
    StderrCapture err;
    auto loaded = configtest::load(d);
    err.restore();
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(util::pathExists(d.file()));
    c.check(loaded);
  }
}

// HadAppMode is true only when the key matches "mode" case-insensitively and its last value is
// exactly lowercase "app". A later "tab" cancels an earlier "app". A number anywhere in the
// repeated keys, as in 5 followed by "app", also gives false. None of these values makes the file
// count as corrupt.
TEST(ConfigLoad, AppModeIsReadFromASecondDecodeOfModeOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"mode":"app"})", true},
      {R"({"MODE":"app","startOnLogin":true})", true},
      {R"({"mode":"APP"})", false},
      {R"({"mode":"browser"})", false},
      {R"({"mode":"app","mode":"tab"})", false},
      {R"({"mode":1})", false},
      {R"({"mode":5,"mode":"app"})", false},
      {R"({"mode":null})", false},
      {R"({})", false},
  };
  for (const auto& [json, want] : cases) {
    SCOPED_TRACE(json);
    ConfigDir d;
    d.write(json);
    StderrCapture err;
    auto loaded = configtest::load(d);
    err.restore();
    EXPECT_EQ(err.text(), "") << "a bad mode never makes the file corrupt";
    EXPECT_EQ(loaded.result.HadAppMode, want);
  }
}

// One damaged-file case: a label, the exact file text, and the cause expected inside the
// parentheses of the stderr message.
struct CorruptCase {
  const char* name;
  std::string text;
  std::string cause;  // expected cause text; empty: any
};

// Returns n copies of s joined together; a zero or negative n gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each text must produce exactly one stderr line. The file must be renamed to
// config.json.corrupt-<unix seconds> with its bytes unchanged, the original name must be gone, and
// the defaults must apply. For cases whose cause is empty, only the message shape is checked.
TEST(ConfigLoad, DamagedFileIsSetAsideAndDefaultsApply) {
  const std::vector<CorruptCase> cases = {
      {"boolean given as a string", R"({"startOnLogin":"true","sitePorts":{"/a":1}})",
       "startOnLogin: cannot use string as bool"},
      {"fractional port", R"({"sitePorts":{"/a":80.5}})",
       R"(sitePorts["/a"]: cannot use number 80.5 as int)"},
      {"port in exponent form", R"({"sitePorts":{"/a":1e2}})",
       R"(sitePorts["/a"]: cannot use number 1e2 as int)"},
      {"port beyond int", R"({"sitePorts":{"/a":2147483648}})", ""},
      {"time beyond int64", R"({"helperPrograms":[{"addedAt":9223372036854775808}]})",
       "helperPrograms[0].addedAt: cannot use number 9223372036854775808 as int64"},
      {"list item of the wrong type", R"({"workspaceFolders":[{"path":"/a"},7]})",
       "workspaceFolders[1]: cannot use number 7 as object"},
      {"nested field of the wrong type", R"({"helperDecisions":[{"allowed":"yes"}]})",
       "helperDecisions[0].allowed: cannot use string as bool"},
      {"legacy list item of the wrong type", R"({"trustedFolders":["/a",false]})", ""},
      {"map given as a list", R"({"sitePorts":[]})", "sitePorts: cannot use array as object"},
      {"top level is an array", "[]", "top level: cannot use array as object"},
      {"top level is a string", R"("config")", ""},
      {"truncated", R"({"startOnLogin": tr)", ""},
      {"truncated at the end", R"({"sitePorts":{"/a":1})", "unexpected end of JSON input"},
      {"empty file", "", "unexpected end of JSON input"},
      {"invalid UTF-8 outside strings", "{\xff}", ""},
      {"a byte-order mark", "\xEF\xBB\xBF{}", ""},
      {"two documents", "{} {}", ""},
      {"deep nesting", repeat("[", 100000), ""},
  };
  // Group 1 captures the cause and group 2 the set-aside path. The newline inside the raw string
  // is part of the pattern, so the message must end with exactly one newline.
  const std::regex line(
      R"(\[ferncast\] config\.json is corrupt \((.*)\); saved it as (.*) and starting from defaults
)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigDir d;
    d.write(c.text);
    // The seconds read before and after the load bound the timestamp that the set-aside name must
    // carry.
    int64_t before = util::unixSeconds(util::now());
    StderrCapture err;
    auto loaded = configtest::load(d);
    err.restore();
    int64_t after = util::unixSeconds(util::now());

    std::smatch m;
    std::string text = err.text();
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    if (!c.cause.empty()) {
      EXPECT_EQ(m[1].str(), c.cause);
    }
    std::string aside = m[2].str();
    ASSERT_TRUE(aside.starts_with(d.file() + ".corrupt-")) << aside;
    // 9 is the length of ".corrupt-"; everything after it must parse as the Unix-second stamp.
    int64_t stamp = std::stoll(aside.substr(d.file().size() + 9));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(testsupport::readFile(aside), c.text);
    EXPECT_FALSE(util::pathExists(d.file()));

    EXPECT_FALSE(loaded.cfg->StartOnLoginEnabled());
    EXPECT_TRUE(loaded.cfg->SitePortList().empty());
    EXPECT_EQ(loaded.cfg->baseDir(), d.base());
    EXPECT_FALSE(loaded.result.HadAppMode);
  }
}

// truncate extends the empty file to (16 << 20) + 1 = 16777217 bytes. That is one byte over the
// 16777216 limit named in the message, so the size alone marks the file as damaged.
TEST(ConfigLoad, OversizedFileIsTreatedAsDamaged) {
  ConfigDir d;
  d.write("");
  ASSERT_EQ(::truncate(d.file().c_str(), (16 << 20) + 1), 0);
  StderrCapture err;
  auto loaded = configtest::load(d);
  err.restore();
  EXPECT_TRUE(
      err.text().starts_with("[ferncast] config.json is corrupt (larger than 16777216 bytes); saved it as "))
      << err.text();
  EXPECT_FALSE(util::pathExists(d.file()));
}

// When the rename that sets the file aside fails, the message reports both the cause and the
// rename error. The file stays byte for byte, and the defaults still apply.
TEST(ConfigLoad, DamagedFileThatCannotBeSetAsideStaysAndDefaultsApply) {
  ConfigDir d;
  d.write(R"({"startOnLogin":1})");
  // Occupy every name the set-aside could pick in the next seconds with a non-empty folder.
  int64_t now = util::unixSeconds(util::now());
  // Each name from one second before to five seconds after now gets a folder containing keep.
  // rename cannot replace a non-empty folder, so every candidate name fails.
  for (int64_t t = now - 1; t <= now + 5; ++t) makeDirs(fmt::format("{}.corrupt-{}/keep", d.file(), t));
  StderrCapture err;
  auto loaded = configtest::load(d);
  err.restore();
  const std::regex line(
      R"(\[ferncast\] config\.json is corrupt \(startOnLogin: cannot use number 1 as bool\) and could not be set aside \(rename .*: .*\), using defaults
)");
  EXPECT_TRUE(std::regex_match(err.text(), line)) << err.text();
  EXPECT_EQ(testsupport::readFile(d.file()), R"({"startOnLogin":1})");
  EXPECT_FALSE(loaded.cfg->StartOnLoginEnabled());
}

// The legacy trustedFolders entries are merged into workspaceFolders. Folder a is already present,
// so it keeps identity "own". Folder b is added once, with the identity that configtest::load
// supplies ("id:" + b). The missing path and the regular file are dropped. PinnedIdentities stays
// false here.
TEST(ConfigLoad, LegacyTrustedListIsPromoted) {
  ConfigDir d;
  std::string a = d.tmp.sub("a"), b = d.tmp.sub("b"), gone = d.tmp.sub("gone"), file = d.tmp.sub("file");
  makeDirs(a);
  makeDirs(b);
  testsupport::writeFile(file, "x");
  d.write(fmt::format(
      R"({{"workspaceFolders":[{{"path":"{0}","identity":"own"}}],"trustedFolders":["{1}","{2}","{0}","{3}","{1}"]}})",
      a, b, gone, file));
  auto loaded = configtest::load(d);
  EXPECT_TRUE(loaded.result.PromotedLegacy);
  EXPECT_FALSE(loaded.result.PinnedIdentities);
  EXPECT_EQ(loaded.cfg->TrustedFolderList(), (std::vector<TrustedFolder>{{a, "own"}, {b, "id:" + b}}));

  // Saving writes only the new key, so a second load finds nothing legacy and reports no
  // promotion.
  ASSERT_TRUE(loaded.cfg->Save());
  std::string saved = testsupport::readFile(d.file());
  EXPECT_NE(saved.find("\"workspaceFolders\""), std::string::npos);
  EXPECT_EQ(saved.find("\"trustedFolders\""), std::string::npos);
  EXPECT_FALSE(configtest::load(d).result.PromotedLegacy);
}

// A legacy list whose every entry is dropped still sets PromotedLegacy, which lets a later save
// remove the old key.
TEST(ConfigLoad, LegacyListWithNothingLeftStillCountsAsPromoted) {
  ConfigDir d;
  d.write(fmt::format(R"({{"trustedFolders":["{}"]}})", d.tmp.sub("missing")));
  auto loaded = configtest::load(d);
  EXPECT_TRUE(loaded.result.PromotedLegacy);
  EXPECT_TRUE(loaded.cfg->TrustedFolderList().empty());
}

// link is a symlink to real, so the two land in one group with the third real entry, and only
// {real, "first"} survives. The two identical gone entries collapse to one, still without an
// identity. gone2 stays. other is the one entry that gains an identity, which sets
// PinnedIdentities.
TEST(ConfigLoad, DuplicateTrustedFoldersKeepTheFirstOfEachGroup) {
  ConfigDir d;
  std::string real = d.tmp.sub("real"), link = d.tmp.sub("link"), other = d.tmp.sub("other");
  std::string gone = d.tmp.sub("gone"), gone2 = d.tmp.sub("gone2");
  makeDirs(real);
  makeDirs(other);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  d.write(fmt::format(R"({{"workspaceFolders":[
      {{"path":"{0}","identity":"first"}},{{"path":"{1}","identity":"second"}},{{"path":"{0}"}},
      {{"path":"{2}"}},{{"path":"{2}"}},{{"path":"{3}"}},{{"path":"{4}"}}]}})",
                      real, link, gone, gone2, other));
  auto loaded = configtest::load(d);
  EXPECT_EQ(loaded.cfg->TrustedFolderList(),
            (std::vector<TrustedFolder>{{real, "first"}, {gone, ""}, {gone2, ""}, {other, "id:" + other}}));
  EXPECT_TRUE(loaded.result.PinnedIdentities);
}

// An identity lookup that returns an empty string leaves Identity empty and does not count as
// pinning. platform::DirIdentity fills Identity and sets PinnedIdentities.
TEST(ConfigLoad, IdentitiesAreBackfilledOnlyForFoldersThatYieldOne) {
  ConfigDir d;
  std::string dir = d.tmp.sub("dir");
  makeDirs(dir);
  d.write(fmt::format(R"({{"workspaceFolders":[{{"path":"{}"}}]}})", dir));
  auto none = Config::LoadFrom(d.base(), [](const std::string&) { return std::string(); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->result.PinnedIdentities);
  EXPECT_EQ(none->cfg->TrustedFolderList().at(0).Identity, "");

  auto real = Config::LoadFrom(d.base(), platform::DirIdentity);
  ASSERT_TRUE(real);
  EXPECT_TRUE(real->result.PinnedIdentities);
  EXPECT_EQ(real->cfg->TrustedFolderList().at(0).Identity, platform::DirIdentity(dir));
}

// 40 remembered ports against a cap of 32, so 8 must go. The 3 trusted paths are never created and
// are spared anyway. All 5 z-missing paths go. So do the 3 existing folders that sort first, p00
// to p02, which leaves 3 + 29 = 32.
TEST(ConfigLoad, RememberedPortsAreCappedSparingTrustedFolders) {
  ConfigDir d;
  std::string ports, trusted;
  std::vector<std::string> present;
  auto addPort = [&](const std::string& p, int port) {
    ports += fmt::format(R"({}"{}":{})", ports.empty() ? "" : ",", p, port);
  };
  for (int i = 0; i < 3; ++i) {  // trusted, sorting first but never evicted
    std::string p = d.tmp.sub(fmt::format("a-trusted{}", i));
    trusted += fmt::format(R"({}{{"path":"{}"}})", trusted.empty() ? "" : ",", p);
    addPort(p, 100 + i);
  }
  for (int i = 0; i < 32; ++i) {
    std::string p = d.tmp.sub(fmt::format("p{:02}", i));
    makeDirs(p);
    present.push_back(p);
    addPort(p, 200 + i);
  }
  for (int i = 0; i < 5; ++i) addPort(d.tmp.sub(fmt::format("z-missing{}", i)), 300 + i);
  d.write(fmt::format(R"({{"sitePorts":{{{}}},"workspaceFolders":[{}]}})", ports, trusted));

  auto list = configtest::load(d).cfg->SitePortList();
  EXPECT_EQ(list.size(), 32u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(list.count(d.tmp.sub(fmt::format("a-trusted{}", i))));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(list.count(present[i])) << present[i];
  for (int i = 3; i < 32; ++i) EXPECT_TRUE(list.count(present[i])) << present[i];
  for (const auto& [p, port] : list) EXPECT_EQ(p.find("z-missing"), std::string::npos);
}

// All 35 ports belong to trusted folders, so none are evicted, even though the folders do not
// exist and the count exceeds 32.
TEST(ConfigLoad, PortsOfTrustedFoldersAloneMayExceedTheCap) {
  ConfigDir d;
  std::string ports, trusted;
  for (int i = 0; i < 35; ++i) {
    std::string p = fmt::format("/nowhere/t{}", i);
    ports += fmt::format(R"({}"{}":{})", i ? "," : "", p, 1000 + i);
    trusted += fmt::format(R"({}{{"path":"{}"}})", i ? "," : "", p);
  }
  d.write(fmt::format(R"({{"sitePorts":{{{}}},"workspaceFolders":[{}]}})", ports, trusted));
  EXPECT_EQ(configtest::load(d).cfg->SitePortList().size(), 35u);
}

// Builds one helperPrograms object whose path is /bin/<name>.
std::string programJson(const std::string& id, const std::string& name, int64_t addedAt) {
  return fmt::format(R"({{"id":"{}","name":"{}","path":"/bin/{}","addedAt":{}}})", id, name, name, addedAt);
}

// Three entries are dropped: the one with an empty id, the one named Bad, and the second entry
// with id1. The survivors are then ordered by addedAt ascending: id2 (1) comes before id1 (5).
TEST(ConfigLoad, HelperProgramsAreCleaned) {
  ConfigDir d;
  d.write(R"({"helperPrograms":[)" + programJson("id1", "fmt", 5) + "," + programJson("", "empty-id", 1) +
          "," + programJson("id3", "Bad", 1) + "," + programJson("id1", "second-copy", 1) + "," +
          programJson("id2", "lint", 1) + "]}");
  auto loaded = configtest::load(d);
  auto list = loaded.cfg->HelperProgramList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "id2");  // sorted by AddedAt
  EXPECT_EQ(list[1].ID, "id1");
  EXPECT_EQ(list[1].Name, "fmt");  // the first copy of a repeated ID survives
  EXPECT_EQ(loaded.result.DroppedHelperPrograms, 3);

  std::string many;
  // Item i gets id p<i> and addedAt 40 - i, so p00 is 40 and p39 is 1. The cap keeps p00 to p31 in
  // file order, and sorting then puts p31 (addedAt 9) first and p00 last.
  for (int i = 0; i < 40; ++i) many += (i ? "," : "") + programJson(fmt::format("p{:02}", i), "h", 40 - i);
  d.write(R"({"helperPrograms":[)" + many + "]}");
  loaded = configtest::load(d);
  list = loaded.cfg->HelperProgramList();
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list.front().ID, "p31");  // the first 32 in file order, sorted
  EXPECT_EQ(list.back().ID, "p00");
  EXPECT_EQ(loaded.result.DroppedHelperPrograms, 8);
}

// Builds one helperDecisions object; fmt writes the bool as true or false.
std::string decisionJson(const std::string& doc, const std::string& name, const std::string& program,
                         bool allowed, int64_t at) {
  return fmt::format(R"({{"document":"{}","name":"{}","program":"{}","allowed":{},"decidedAt":{}}})", doc,
                     name, program, allowed, at);
}

// Four are dropped: Bad; no-program, which is allowed with an empty program; the older fmt, which
// is replaced; and the second lint, which has the same document, name and age. The denied entry is
// kept with its program cleared. The result is ordered by decidedAt: 5, 10, 20.
TEST(ConfigLoad, HelperDecisionsAreCleaned) {
  ConfigDir d;
  d.write(R"({"helperDecisions":[)" + decisionJson("/d", "Bad", "", false, 1) + "," +
          decisionJson("/d", "no-program", "", true, 1) + "," + decisionJson("/d", "denied", "p1", false, 5) +
          "," + decisionJson("/d", "fmt", "p1", true, 10) + "," + decisionJson("/d", "lint", "p1", true, 10) +
          "," + decisionJson("/d", "fmt", "", false, 20) +    // newer: replaces the first fmt in its place
          "," + decisionJson("/d", "lint", "p2", true, 10) +  // not newer: ignored
          "]}");
  auto loaded = configtest::load(d);
  EXPECT_EQ(loaded.result.DroppedHelperDecisions, 4);
  EXPECT_EQ(loaded.cfg->HelperDecisionList(), (std::vector<HelperDecision>{
                                                  {"/d", "denied", "", false, 5},
                                                  {"/d", "lint", "p1", true, 10},
                                                  {"/d", "fmt", "", false, 20},
                                              }));
}

// Item i has decidedAt 1000 - i, so a larger i is older. Every sixth item, 100 in all, points at a
// file that was never created.
TEST(ConfigLoad, ExcessDecisionsEvictDocumentsThatAreGoneOldestFirst) {
  ConfigDir d;
  std::string doc = d.tmp.sub("doc.html");
  testsupport::writeFile(doc, "<html>");
  std::string items;
  // 500 decisions for a document that exists, 100 for documents that are gone; the ages interleave.
  for (int i = 0; i < 600; ++i) {
    bool gone = i % 6 == 0;
    std::string document = gone ? d.tmp.sub(fmt::format("gone{}.html", i)) : doc;
    items += (i ? "," : "") + decisionJson(document, fmt::format("h{}", i), "", false, 1000 - i);
  }
  d.write(R"({"helperDecisions":[)" + items + "]}");
  auto loaded = configtest::load(d);
  // 600 - 512 = 88 are evicted, all of them from the gone documents, even though older decisions
  // exist for the document that is present.
  EXPECT_EQ(loaded.result.DroppedHelperDecisions, 88);
  auto list = loaded.cfg->HelperDecisionList();
  ASSERT_EQ(list.size(), 512u);
  std::set<std::string> kept;
  for (const auto& x : list) kept.insert(x.Name);
  // The gone ones are i = 0, 6, ..., 594; the oldest (largest i) 88 of them go: i = 72 and above.
  for (int i = 0; i < 600; ++i) {
    bool expectKept = i % 6 != 0 || i < 72;
    EXPECT_EQ(kept.count(fmt::format("h{}", i)) == 1, expectKept) << i;
  }
  // The kept decisions come out in ascending decidedAt order.
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const HelperDecision& a, const HelperDecision& b) {
    return a.DecidedAt < b.DecidedAt;
  }));
}

}  // namespace
