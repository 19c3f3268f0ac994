// The server's pure helpers: entity tags and conditions, URL-to-path rules, upload names and the
// atomic replacement of a file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/atomic_write.hpp"
#include "server/etag.hpp"
#include "server/paths.hpp"
#include "server/upload_store.hpp"
#include "session/paths.hpp"
#include "support/support.hpp"
#include "util/crypto.hpp"

using namespace server;

TEST(EntityTag, IfMatchTable) {
  const std::string doc = "<html>x</html>";
  // An entity tag is the first 16 hex digits of the SHA-256 of the bytes.
  const std::string t = Etag(doc);
  ASSERT_EQ(t, util::sha256Hex(doc).substr(0, 16));
  struct Case {
    std::string header, current;
    bool want;
  } cases[] = {
      {"\"" + t + "\"", doc, true},
      {t, doc, true},
      {"W/\"" + t + "\"", doc, true},
      {"w/" + t, doc, true},
      {" \"zzz\" , \"" + t + "\" ", doc, true},
      {"\"zzz\"", doc, false},
      {"*", doc, true},
      {"*", "", false},
      {"\"" + Etag("") + "\"", "", true},
      {"\"\"", doc, false},
      {"W/", doc, false},
  };
  // Quotes are optional, W/ or w/ weak prefixes are accepted, and lists split on commas with
  // spaces trimmed. "*" matches any non-empty current document but not empty bytes, while the
  // quoted tag of "" does match "". An empty quoted tag or a bare W/ never matches.
  for (auto& c : cases) EXPECT_EQ(IfMatchSatisfied(c.header, c.current), c.want) << c.header;

  EXPECT_TRUE(etagMatches("\"c1-ab\"", "\"c1-ab\""));
  EXPECT_TRUE(etagMatches("W/\"c1-ab\", \"x\"", "\"c1-ab\""));
  EXPECT_TRUE(etagMatches("*", "\"c1-ab\""));
  EXPECT_FALSE(etagMatches("", "\"c1-ab\""));
  // etagMatches compares a header against a tag as given, quotes included. An empty header never
  // matches, and "*" matches anything.
  EXPECT_FALSE(etagMatches("\"c1-ac\"", "\"c1-ab\""));
}

TEST(UrlPaths, ValidateExtractRedact) {
  // The case rule is forced for the validation table and set back to nullopt after it, so later
  // tests use the default rule.
  session::forceCaseRuleForTesting(false);
  struct V {
    std::string url;
    std::string want;  // empty: refused
  } validate[] = {
      {"docs/a.html", "/home/u/docs/a.html"},
      {"docs/../b.txt", "/home/u/b.txt"},
      {"", ""},
      {"/etc/passwd", ""},
      {"../etc/passwd", ""},
      {"docs/../../u2/x", ""},
      {std::string("a\0b", 3), ""},
      {".", ""},
  };
  // ValidatePath joins the URL under home and resolves "..": docs/../b.txt becomes /home/u/b.txt.
  // Empty, absolute and NUL-containing paths, home itself (".") and anything leaving home are
  // refused.
  for (auto& v : validate) {
    auto r = ValidatePath(v.url, "/home/u");
    if (v.want.empty()) {
      EXPECT_FALSE(r) << v.url;
    } else {
      ASSERT_TRUE(r) << v.url << ": " << r.error().text();
      EXPECT_EQ(*r, v.want);
    }
  }
  EXPECT_EQ(ValidatePath("/x", "/home/u").error().text(), "invalid path: \"/x\"");
  // The two refusals have distinct messages: an absolute path is invalid, while "../x" escapes
  // home.
  EXPECT_EQ(ValidatePath("../x", "/home/u").error().text(), "path escapes home directory: \"../x\"");
  session::forceCaseRuleForTesting(std::nullopt);

  struct E {
    std::string in, want;
  } extract[] = {
      {"d/Plan.ferncast", "d/Plan.ferncast"},
      {"d/Plan.FERNCAST/api/x", "d/Plan.FERNCAST"},
      {"d/page.html/", "d/page.html"},
      {"d/page.html.bak/x", "d/page.html.bak/x"},
      {"d/page.htm/x", "d/page.htm/x"},
      {"d/a.html.d/b.html", "d/a.html.d/b.html"},
  };
  // The path is cut after the first segment that ends in .ferncast or .html in any case. Segments
  // like .html.bak, .htm or .html.d do not end it, so those inputs pass through whole.
  for (auto& e : extract) EXPECT_EQ(extractFilePath(e.in), e.want) << e.in;

  // Everything after the token-bearing route prefix is replaced by one <redacted> marker,
  // including deeper segments. Other paths are unchanged.
  EXPECT_EQ(redactPath("/_/save/abc"), "/_/save/<redacted>");
  EXPECT_EQ(redactPath("/_/version/tok/2026-x.html"), "/_/version/<redacted>");
  EXPECT_EQ(redactPath("/_/workspace-request/t"), "/_/workspace-request/<redacted>");
  EXPECT_EQ(redactPath("/docs/a.html"), "/docs/a.html");
}

TEST(Uploads, NamesAndFolders) {
  struct N {
    std::string in, stem, ext;
  } names[] = {
      {"photo.PNG", "photo", ".PNG"},
      {"../../etc/passwd", "passwd", ""},
      {"C:\\Users\\x\\pic.jpg", "pic", ".jpg"},
      {".png", "png", ""},
      {"...", "file", ""},
      {"", "file", ""},
      {std::string("a\0b.txt", 7), "ab", ".txt"},
      {"archive.tar.gz", "archive.tar", ".gz"},
      {"x.", "x", "."},
  };
  for (auto& n : names) {
    auto u = splitUploadName(n.in);
    EXPECT_EQ(u.stem, n.stem) << n.in;
    EXPECT_EQ(u.ext, n.ext) << n.in;
  }
  // The extension test ignores letter case.
  EXPECT_TRUE(refusedUploadExtension(".HTML"));
  EXPECT_TRUE(refusedUploadExtension(".mjs"));
  EXPECT_FALSE(refusedUploadExtension(".png"));

  // The folder is "assets-" plus the name with .ferncast, .html or .htm removed in any case. Other
  // extensions such as .txt are kept, and only the last one is removed from a.b.html.
  EXPECT_EQ(assetsDirFor("/h/d/Plan.ferncast").name, "assets-Plan");
  EXPECT_EQ(assetsDirFor("/h/d/Plan.ferncast").path, "/h/d/assets-Plan");
  EXPECT_EQ(assetsDirFor("/h/d/page.HTM").name, "assets-page");
  EXPECT_EQ(assetsDirFor("/h/d/notes.txt").name, "assets-notes.txt");
  EXPECT_EQ(assetsDirFor("/h/d/a.b.html").name, "assets-a.b");
}

TEST(Uploads, StoreDedupesAndNeverOverwrites) {
  testsupport::TempDir dir;
  auto a = storeUpload(dir.path(), "pic", ".png", "AAAA");
  ASSERT_TRUE(a);
  // Stored names are stem-<first 6 hex of the content's SHA-256>.ext, so storing the same bytes
  // again returns the same name without a second file.
  EXPECT_EQ(*a, "pic-" + util::sha256Hex("AAAA").substr(0, 6) + ".png");
  EXPECT_EQ(*storeUpload(dir.path(), "pic", ".png", "AAAA"), *a);
  // Someone else's file already holds the 6-digit name: the next longer name is used.
  std::string h = util::sha256Hex("BBBB");
  testsupport::writeFile(dir.sub("pic-" + h.substr(0, 6) + ".png"), "other");
  auto b = storeUpload(dir.path(), "pic", ".png", "BBBB");
  ASSERT_TRUE(b);
  // When the 6-digit name holds different bytes, the next name tried uses 8 hex digits, not 7, and
  // the other file is left untouched.
  EXPECT_EQ(*b, "pic-" + h.substr(0, 8) + ".png");
  EXPECT_EQ(testsupport::readFile(dir.sub("pic-" + h.substr(0, 6) + ".png")), "other");
}

TEST(AtomicWrite, ReplacesKeepingModeAndLeavesNoTemp) {
  testsupport::TempDir dir;
  std::string p = dir.sub("doc.html");
  testsupport::writeFile(p, "old");
  ::chmod(p.c_str(), 0640);
  ASSERT_TRUE(atomicWriteFile(p, "new bytes"));
  EXPECT_EQ(testsupport::readFile(p), "new bytes");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The replacement keeps the old file's permission bits, 0640 here.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A target that cannot be replaced (a non-empty folder) fails and leaves no temporary file.
  testsupport::makeDirs(dir.sub("folder/inner"));
  auto r = atomicWriteFile(dir.sub("folder"), "x");
  ASSERT_FALSE(r);
  // Replacing a non-empty folder fails at the rename step, and the error text starts with "rename
  // to target: ".
  EXPECT_EQ(r.error().text().rfind("rename to target: ", 0), 0u) << r.error().text();
  // Temporary files start with ".ferncast-save-", so no entry with that prefix may remain in the
  // folder.
  DIR* d = ::opendir(dir.path().c_str());
  while (auto* e = ::readdir(d)) EXPECT_NE(std::string(e->d_name).rfind(".ferncast-save-", 0), 0u) << e->d_name;
  ::closedir(d);

  // A prepared write changes nothing until committed, and one given up leaves no temporary file.
  {
    // Two prepared writes to the same path can coexist. Only a committed one changes the file, and
    // a second commit fails.
    auto abandoned = prepareAtomicWrite(p, "abandoned");
    ASSERT_TRUE(abandoned);
    auto kept = prepareAtomicWrite(p, "kept");
    ASSERT_TRUE(kept);
    EXPECT_EQ(testsupport::readFile(p), "new bytes");
    ASSERT_TRUE(kept->commit(p));
    EXPECT_FALSE(kept->commit(p));  // only once
  }
  // After the scope ends, the file holds the committed bytes, and the abandoned write has left no
  // temporary file behind.
  EXPECT_EQ(testsupport::readFile(p), "kept");
  d = ::opendir(dir.path().c_str());
  while (auto* e = ::readdir(d)) EXPECT_NE(std::string(e->d_name).rfind(".ferncast-save-", 0), 0u) << e->d_name;
  ::closedir(d);
}
