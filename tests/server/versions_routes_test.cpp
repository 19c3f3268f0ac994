// The version routes through a real server: the listing byte for byte (order, time form, sizes),
// reading one version, the restore flows and every refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/fixture.hpp"
#include "server/history_files.hpp"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A complete document; RestoreRefusals shows that a cut-off one is refused.
std::string page(const std::string& text) {
  return "<!doctype html><html><body>" + text + "</body></html>";
}

// An empty code leaves out the code key; error and msg carry the same text. errorJSON("", "list
// error") gives {"error":"list error","msg":"list error","ok":false} and a newline.
std::string errorJSON(const std::string& code, const std::string& msg) {
  std::string codePart = code.empty() ? "" : "\"code\":\"" + code + "\",";
  return "{" + codePart + "\"error\":\"" + msg + "\",\"msg\":\"" + msg + "\",\"ok\":false}\n";
}

std::string restoredJSON(const std::string& name) {
  return "{\"msg\":\"Restored " + name + "\",\"msgType\":\"success\",\"ok\":true}\n";
}

// Returns 0 when stat fails. Used to tell a document written as a new file from one rewritten in
// place.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class VersionsTest : public ::testing::Test {
 protected:
  // The document sits in "notes", so log lines name it "notes/doc.html", relative to the home.
  void SetUp() override {
    doc = site.put("notes/doc.html", page("v0"));
    token = site.open(doc);
  }
  testsupport::HttpResponse save(const std::string& body) { return site.post("/_/save/" + token, body); }
  // An empty tok means the SetUp token; restore posts an empty body.
  testsupport::HttpResponse restore(const std::string& name, const std::string& tok = "") {
    return site.post("/_/restore/" + (tok.empty() ? token : tok) + "/" + name, "");
  }
  // The one history folder of the document.
  std::string historyFolder() {
    // The expectation of exactly one folder flags any test that made a second history.
    auto folders = servertest::historyFolders(site.configDir());
    EXPECT_EQ(folders.size(), 1u);
    return folders.empty() ? "" : folders[0];
  }
  // The entry name holding these bytes.
  std::string entryWith(const std::string& content) {
    // Entries are found by their bytes because their names carry save times the test cannot know.
    for (auto& [name, bytes] : servertest::versionFiles(site.configDir()))
      if (bytes == content) return name;
    ADD_FAILURE() << "no version holds " << content;
    return "";
  }
  // One save yields two entries (the prior bytes and the saved ones), as later tests assert.
  size_t entryCount() { return servertest::versionFiles(site.configDir()).size(); }

  servertest::Site site;
  std::string doc, token;
};

TEST_F(VersionsTest, ListingIsNewestFirstWithEachEntrysOwnOffset) {
  // Before any save the document has no history yet, and the listing is empty rather than an
  // error.
  auto empty = site.get("/_/versions/" + token);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"name\":\"doc.html\",\"ok\":true,\"versions\":[]}\n");
  EXPECT_EQ(empty.header("Content-Type"), "application/json");
  EXPECT_EQ(empty.header("Cache-Control"), "no-store");

  ASSERT_EQ(save(page("v1")).status, 200);
  std::string folder = historyFolder();
  // The saved entries are deleted so the listing holds only the handwritten names below.
  for (auto& [name, bytes] : servertest::versionFiles(site.configDir()))
    ASSERT_EQ(::unlink((folder + "/" + name).c_str()), 0);
  // Known entries, written in different zones; files that are not versions are not listed.
  testsupport::writeFile(folder + "/2024-02-29-23-59-59-000+0000.html", "a");
  testsupport::writeFile(folder + "/2024-03-01-10-00-00-500-0130.html", "bb");
  testsupport::writeFile(folder + "/2024-03-01-10-00-00-500-0130-01.html", "ccc");
  testsupport::writeFile(folder + "/2024-03-01-11-30-00-040Z.html", "dddd");
  testsupport::writeFile(folder + "/2024-03-01-11-30-00-040Z.htm", "not a version");
  testsupport::writeFile(folder + "/notes.txt", "not a version");

  // Order is by instant, newest first: 10:00:00.5 at -01:30 is 11:30:00.5 UTC, later than
  // 11:30:00.04Z, so it leads, and within one stamp the higher seq comes first. Times drop
  // trailing zero milliseconds (500 to .5, 040 to .04, 000 to nothing) and show +0000 as Z. Size
  // is the byte count.
  auto r = site.get("/_/versions/" + token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      "{\"name\":\"doc.html\",\"ok\":true,\"versions\":["
      "{\"name\":\"2024-03-01-10-00-00-500-0130-01.html\",\"time\":\"2024-03-01T10:00:00.5-01:30\",\"seq\":1,"
      "\"size\":3},"
      "{\"name\":\"2024-03-01-10-00-00-500-0130.html\",\"time\":\"2024-03-01T10:00:00.5-01:30\",\"seq\":0,"
      "\"size\":2},"
      "{\"name\":\"2024-03-01-11-30-00-040Z.html\",\"time\":\"2024-03-01T11:30:00.04Z\",\"seq\":0,\"size\":4}"
      ","
      "{\"name\":\"2024-02-29-23-59-59-000+0000.html\",\"time\":\"2024-02-29T23:59:59Z\",\"seq\":0,\"size\":"
      "1}"
      "]}\n");
  // The token is replaced in the access log.
  EXPECT_NE(site.log().find("GET /_/versions/<redacted> 200 "), std::string::npos);
}

TEST_F(VersionsTest, ReadingOneVersion) {
  // The content holds & and <b> so the test can check they come back unescaped, with the HTML
  // content type.
  ASSERT_EQ(save(page("v1 & <b>")).status, 200);
  std::string name = entryWith(page("v1 & <b>"));
  auto r = site.get("/_/version/" + token + "/" + name);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, page("v1 & <b>"));
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");

  const std::string invalid = errorJSON("", "invalid version name");
  // Each name breaks the pattern: no zone, a one-digit sequence, the .htm extension, or another
  // shape entirely.
  for (std::string bad : {"meta.json", "2024-01-01-00-00-00-000.html", "2024-01-01-00-00-00-000+0000-1.html",
                          "2024-01-01-00-00-00-000+0000.htm", "x.html", ".ferncast-ver-0a1b"}) {
    auto b = site.get("/_/version/" + token + "/" + bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.body, invalid) << bad;
  }
  // A well-formed name with no file gives 404 and a logged read error.
  auto missing = site.get("/_/version/" + token + "/2001-01-01-00-00-00-000Z.html");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, errorJSON("not-found", "version not found"));
  EXPECT_NE(site.log().find("Error reading version 2001-01-01-00-00-00-000Z.html of notes/doc.html: "),
            std::string::npos);

  // A document without any history: the same answer.
  std::string other = site.open(site.put("other.html", page("o")));
  EXPECT_EQ(site.get("/_/version/" + other + "/" + name).status, 404);
  EXPECT_EQ(site.get("/_/versions/" + other).body, "{\"name\":\"other.html\",\"ok\":true,\"versions\":[]}\n");
}

TEST_F(VersionsTest, RestoreKeepsTheReplacedBytesFirst) {
  ASSERT_EQ(save(page("v1")).status, 200);
  // Two saves leave three entries: v0, v1 and v2.
  ASSERT_EQ(save(page("v2")).status, 200);
  ASSERT_EQ(entryCount(), 3u);
  // Changed outside the server, so these bytes exist in no entry yet.
  testsupport::writeFile(doc, page("edited elsewhere"));

  std::string name = entryWith(page("v1"));
  auto r = restore(name);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, restoredJSON(name));
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(testsupport::readFile(doc), page("v1"));
  // The fourth entry is the safety copy of the replaced bytes, taken before v1 is written back.
  EXPECT_EQ(entryCount(), 4u);
  EXPECT_FALSE(entryWith(page("edited elsewhere")).empty());
  EXPECT_NE(site.log().find("Restored notes/doc.html from version " + name), std::string::npos);
  EXPECT_NE(site.log().find("POST /_/restore/<redacted> 200 "), std::string::npos);

  // The restored bytes count as this program's own write: the next save is not a stale one.
  auto s = save(page("v3"));
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body.find("warning"), std::string::npos);
}

TEST_F(VersionsTest, RestoringTheNewestVersionOfAnUnchangedFileAddsNoEntry) {
  ASSERT_EQ(save(page("v1")).status, 200);
  ASSERT_EQ(entryCount(), 2u);
  // v1 is both the newest entry and the current content, so the safety copy would repeat it and
  // none is added.
  ino_t before = inodeOf(doc);
  auto r = restore(entryWith(page("v1")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(entryCount(), 2u);
  // The document is still written again as a new file, even though its bytes do not change.
  EXPECT_NE(inodeOf(doc), before) << "the file is written again all the same";
  EXPECT_EQ(testsupport::readFile(doc), page("v1"));
}

TEST_F(VersionsTest, RestoreRecreatesADeletedFileWithoutASafetyCopy) {
  ASSERT_EQ(save(page("v1")).status, 200);
  // With the document gone there are no current bytes to keep, so the entry count stays 2.
  ASSERT_EQ(::unlink(doc.c_str()), 0);
  std::string name = entryWith(page("v0"));
  auto r = restore(name);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, restoredJSON(name));
  EXPECT_EQ(testsupport::readFile(doc), page("v0"));
  EXPECT_EQ(entryCount(), 2u);
}

TEST_F(VersionsTest, RestoredFileCarriesNoTokenIdentityOrBanner) {
  ASSERT_EQ(save(page("v1")).status, 200);
  std::string name = "2020-05-05-05-05-05-005+0000.html";
  // The entry carries savetoken, documentid and ferncastid attributes and a marked banner block;
  // the restored file must keep only lang and the plain body.
  testsupport::writeFile(
      historyFolder() + "/" + name,
      "<html savetoken=\"tok\" documentid=\"0b5c8f0e-8a4e-4d5e-9a43-6f1f2f9a0c11\" lang=\"en\" "
      "ferncastid=\"old\"><body>v<!--ferncast-banner--><p>read-only</p><!--/ferncast-banner--></body>"
      "</html>");
  ASSERT_EQ(restore(name).status, 200);
  EXPECT_EQ(testsupport::readFile(doc), "<html lang=\"en\"><body>v</body></html>");
}

TEST_F(VersionsTest, RestoreRefusals) {
  ASSERT_EQ(save(page("v1")).status, 200);
  std::string folder = historyFolder();
  std::string truncated = "2020-01-01-00-00-00-000Z.html";
  // The closing tags are missing, so restore refuses it with 400 and a log line.
  testsupport::writeFile(folder + "/" + truncated, "<!doctype html><html><body>cut off");
  std::string good = entryWith(page("v0"));

  auto r = restore(truncated);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorJSON("", "version is not a complete HTML document"));
  EXPECT_NE(site.log().find("Refusing to restore " + truncated +
                            " of notes/doc.html: not a complete HTML document"),
            std::string::npos);

  r = restore("meta.json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorJSON("", "invalid version name"));

  r = restore("2001-01-01-00-00-00-000Z.html");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorJSON("not-found", "version not found"));

  // A bad token changes nothing: the document keeps the v1 content.
  r = restore(good, "not-a-token");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, errorJSON("unauthorized", "invalid token"));
  EXPECT_EQ(testsupport::readFile(doc), page("v1"));

  // The safety copy cannot be made (the history's meta.json cannot be rewritten): nothing is written.
  testsupport::writeFile(doc, page("precious"));
  ASSERT_EQ(::unlink((folder + "/meta.json").c_str()), 0);
  testsupport::makeDirs(folder + "/meta.json/blocked");
  r = restore(good);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorJSON("", "could not create a safety backup"));
  EXPECT_EQ(testsupport::readFile(doc), page("precious"));
  EXPECT_NE(site.log().find("Refusing to restore notes/doc.html: safety backup failed: "), std::string::npos);

  // The current file cannot be read: no safety copy is possible, so nothing is written.
  ASSERT_EQ(::unlink(doc.c_str()), 0);
  // A folder where the document was cannot be read as a file, so restore stops with 500 and leaves
  // the folder.
  ASSERT_EQ(::mkdir(doc.c_str(), 0755), 0);
  r = restore(good);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorJSON("", "current file cannot be read, so no safety backup is possible"));
  EXPECT_TRUE(util::isDirectory(doc));
}

TEST_F(VersionsTest, RestoreOfADocumentNowLeadingIntoTheConfigurationFolder) {
  ASSERT_EQ(save(page("v1")).status, 200);
  std::string name = entryWith(page("v0"));
  std::string secret = site.configDir() + "/secret.html";
  testsupport::writeFile(secret, "<html>secret</html>");
  ASSERT_EQ(::unlink(doc.c_str()), 0);
  // The document path now links into the configuration folder; restore answers 404, copies nothing
  // into the history and leaves both the link and its target as they were.
  ASSERT_EQ(::symlink(secret.c_str(), doc.c_str()), 0);

  // Neither copied into the history (where the page could read it) nor replaced.
  auto r = restore(name);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorJSON("not-found", "not found"));
  EXPECT_FALSE(servertest::contains(servertest::versionContents(site.configDir()), "<html>secret</html>"));
  EXPECT_EQ(testsupport::readFile(secret), "<html>secret</html>");
  struct stat st {};
  ASSERT_EQ(::lstat(doc.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(site.log().find("Refusing to restore " + doc + ": resolves to a protected location"),
            std::string::npos);
}

TEST_F(VersionsTest, RestoreOfALinkedDocumentNeedsATrustedFolder) {
  std::string linked = site.put("shared/linked.html", page("l0"));
  std::string tok = site.open(linked, session::ViaLinked);
  // A trusted root lets the linked document save; revoking it then takes away restore (401) but
  // not reading a version.
  ASSERT_TRUE(site.sessions().InstallTrustedRoot(site.home() + "/shared"));
  ASSERT_EQ(site.post("/_/save/" + tok, page("l1")).status, 200);
  std::string name = entryWith(page("l0"));
  site.sessions().RevokeTrustedRoot(site.home() + "/shared");

  auto r = restore(name, tok);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, errorJSON("unauthorized", "invalid token"));
  EXPECT_EQ(testsupport::readFile(linked), page("l1"));
  // Reading the history stays allowed.
  EXPECT_EQ(site.get("/_/version/" + tok + "/" + name).body, page("l0"));
}

TEST_F(VersionsTest, ListingFailsWhenTheHistoryFolderIsALink) {
  ASSERT_EQ(save(page("v1")).status, 200);
  std::string folder = historyFolder();
  std::string moved = site.home() + "/elsewhere";
  // The history folder is moved and a link put in its place; listing fails with 500 and reading a
  // version through the link gives 404.
  ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), folder.c_str()), 0);

  auto r = site.get("/_/versions/" + token);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorJSON("", "list error"));
  EXPECT_NE(site.log().find("Error listing versions for notes/doc.html: "), std::string::npos);
  EXPECT_EQ(site.get("/_/version/" + token + "/" + servertest::listDir(moved)[0]).status, 404);
}

TEST(VersionRoutes, UnknownTokens) {
  servertest::Site site;
  const std::string answer = errorJSON("unauthorized", "invalid token");
  EXPECT_EQ(site.get("/_/versions/nope").body, answer);
  EXPECT_EQ(site.get("/_/version/nope/2001-01-01-00-00-00-000Z.html").body, answer);
  // Only the status is checked for restore; the two GET routes must give the exact unauthorized
  // body.
  EXPECT_EQ(site.post("/_/restore/nope/2001-01-01-00-00-00-000Z.html", "").status, 401);
}

}  // namespace
