// Saving through a real server: the answers byte for byte, conditional saves and receipts, the history
// kept around each write, and every refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/etag.hpp"
#include "server/fixture.hpp"
#include "server/history_files.hpp"
#include "util/crypto.hpp"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The stored bytes every SaveTest starts from. A refused or failed save must leave the file equal
// to these, and their tag is what a page that loaded the document sends in If-Match.
const std::string kOld = "<!doctype html><html><body>old</body></html>";

// Builds the exact JSON body of an error answer, trailing newline included, so answers are
// compared byte for byte. An empty code drops the "code" key entirely: errorJSON("", "empty body")
// gives {"error":"empty body","msg":"empty body","ok":false}. The keys stay in alphabetical order.
std::string errorJSON(const std::string& code, const std::string& msg) {
  std::string codePart = code.empty() ? "" : "\"code\":\"" + code + "\",";
  return "{" + codePart + "\"error\":\"" + msg + "\",\"msg\":\"" + msg + "\",\"ok\":false}\n";
}

// Expected success answer. The etag is server::Etag of the bytes the server stored, which can
// differ from the posted body. "saveId" is appended after "ok" only when a receipt is expected,
// keeping the keys in alphabetical order.
std::string savedJSON(const std::string& doc, const std::string& saveID = "") {
  std::string tail = saveID.empty() ? "" : ",\"saveId\":\"" + saveID + "\"";
  return "{\"etag\":\"" + server::Etag(doc) + "\",\"msg\":\"Saved\",\"msgType\":\"success\",\"ok\":true" +
         tail + "}\n";
}

// Expected 412 answer. The etag is that of the bytes currently on disk, so the page learns what to
// retry against; for a deleted file stored is "" and the tag is that of no bytes. changedBy leads
// and saveId trails only when given.
std::string conflictJSON(const std::string& name, const std::string& stored,
                         const std::string& changedBy = "", const std::string& saveID = "") {
  std::string head = changedBy.empty() ? "" : "\"changedBy\":\"" + changedBy + "\",";
  std::string tail = saveID.empty() ? "" : ",\"saveId\":\"" + saveID + "\"";
  return "{" + head + "\"code\":\"conflict\",\"etag\":\"" + server::Etag(stored) + "\",\"msg\":\"" + name +
         " changed since you last loaded it. Your version was not "
         "saved.\",\"msgType\":\"error\",\"ok\":false" +
         tail + "}\n";
}

// Wraps text in a minimal document with an html start tag, which the save requires of every body.
std::string page(const std::string& text) {
  return "<!doctype html><html><body>" + text + "</body></html>";
}

std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// Each test gets a fresh site holding notes/doc.html with kOld, opened once so that token
// authorizes saves to it.
class SaveTest : public ::testing::Test {
 protected:
  // put returns the absolute path, kept in doc; open registers it and returns the token that forms
  // the save URL.
  void SetUp() override {
    doc = site.put("notes/doc.html", kOld);
    token = site.open(doc);
  }
  testsupport::HttpResponse save(const std::string& body, Headers headers = {}) {
    return site.post("/_/save/" + token, body, std::move(headers));
  }
  // Reads the file on disk directly, not through the server.
  std::string stored() const { return testsupport::readFile(doc); }
  // Contents of every version the history holds under the configuration folder, used both to count
  // versions and to check which bytes were kept.
  std::vector<std::string> history() const { return servertest::versionContents(site.configDir()); }

  servertest::Site site;
  std::string doc, token;
};

TEST_F(SaveTest, FirstSaveStoresStrippedMarkupAndKeepsOldAndNewBytes) {
  const std::string body =
      "<html savetoken=\"" + token + "\" ferncasttoken='" + token +
      "' lang=\"en\"><body><!--ferncast-banner--><div>read-only copy</div><!--/ferncast-banner-->new &amp; "
      "<b>bold</b></body></html>";
  // Both token attributes, whatever their quoting, and the whole block between the banner comment
  // markers are stripped; lang and the rest of the markup stay untouched.
  const std::string want = "<html lang=\"en\"><body>new &amp; <b>bold</b></body></html>";

  // A text/html type with a charset is accepted, unlike the JSON types refused in
  // RefusedRequestsWriteNothing; the Save-ID comes back as "saveId".
  auto r = save(body, {{"Save-ID", "s-1"}, {"Content-Type", "text/html; charset=utf-8"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, savedJSON(want, "s-1"));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(stored(), want);
  auto h = history();
  // Two versions: the bytes the first save replaced and the bytes it wrote.
  EXPECT_EQ(h.size(), 2u);
  EXPECT_TRUE(servertest::contains(h, kOld)) << "the bytes replaced by the first save are kept";
  EXPECT_TRUE(servertest::contains(h, want));

  // A later save in the same registration, nothing changed outside: only the new bytes are added.
  auto r2 = save(page("second"));
  // No Save-ID header was sent, so the answer carries no "saveId" key.
  EXPECT_EQ(r2.body, savedJSON(page("second")));
  // Only page("second") is added; kOld is not stored a second time.
  EXPECT_EQ(history().size(), 3u);

  // The log names the path relative to home and the size of the stored, stripped markup
  // (want.size()), not the size of the posted body.
  std::string log = site.log();
  EXPECT_NE(log.find("Saved notes/doc.html (" + std::to_string(want.size()) + " bytes)"), std::string::npos);
  // The token segment of the path is logged as <redacted>, and the next check finds the token
  // nowhere in the log.
  EXPECT_NE(log.find("POST /_/save/<redacted> 200 "), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  // "Stale write" is logged only when the file changed outside the server, as in
  // OutsideEditGivesAWarningAndBothVersionsAreKept; here nothing did.
  EXPECT_EQ(log.find("Stale write"), std::string::npos);
  EXPECT_TRUE(servertest::listDir(site.home() + "/notes") == std::vector<std::string>{"doc.html"})
      << "no temporary file is left beside the document";
}

TEST_F(SaveTest, RefusedRequestsWriteNothing) {
  // 52428801 is one byte over 50 MiB (50 × 1048576 = 52428800). The refusal comes from the
  // declared Content-Length alone; the body is empty.
  const std::string tooLarge = errorJSON("too-large", "body too large (max 50MB)");
  // An empty target means the fixture's own save URL. Each case must leave the stored bytes as
  // kOld.
  struct Case {
    std::string name, target, body;
    Headers headers;
    int status;
    std::string answer;
  } cases[] = {
      {"unknown token",
       "/_/save/not-a-token",
       page("x"),
       {},
       401,
       errorJSON("unauthorized", "invalid token")},
      {"empty body", "", "", {}, 400, errorJSON("", "empty body")},
      {"declared length over 50 MiB", "", "", {{"Content-Length", "52428801"}}, 413, tooLarge},
      {"malformed chunking",
       "",
       "zz\r\nabc\r\n0\r\n\r\n",
       {{"Transfer-Encoding", "chunked"}},
       500,
       errorJSON("", "read error")},
      {"no html start tag", "", "<body>plain</body>", {}, 400, errorJSON("", "body is not an HTML document")},
      {"html tag only inside a comment",
       "",
       "<!-- <html> --><p>x</p>",
       {},
       400,
       errorJSON("", "body is not an HTML document")},
  };
  // Unlike errorJSON, the 415 answer has a "msgType" key and no "error" key.
  const std::string json415 =
      "{\"code\":\"unsupported-type\",\"msg\":\"/_/save takes the document as text, not "
      "JSON.\",\"msgType\":\"error\","
      "\"ok\":false}\n";
  // The cases are copied into a vector so that the JSON content-type cases can be appended.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // The three types show that the refusal ignores letter case, surrounding spaces and parameters
  // such as charset, and also covers a +json suffix type.
  for (std::string type : {"application/json", " Application/JSON ; charset=utf-8", "application/ld+json"})
    all.push_back({"JSON type " + type, "", page("x"), {{"Content-Type", type}}, 415, json415});

  for (auto& c : all) {
    auto r = site.post(c.target.empty() ? "/_/save/" + token : c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
    EXPECT_EQ(stored(), kOld) << c.name;
  }
  // No refused request adds any history, not even a version of kOld.
  EXPECT_TRUE(history().empty());
}

// A document opened through the linked route gets a token, but saving with it answers as for an
// unknown token until a trusted root covers its folder.
TEST_F(SaveTest, LinkedDocumentIsWritableOnlyWhileATrustedFolderCoversIt) {
  std::string linked = site.put("shared/linked.html", kOld);
  std::string tok = site.open(linked, session::ViaLinked);
  auto r = site.post("/_/save/" + tok, page("new"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, errorJSON("unauthorized", "invalid token"));
  EXPECT_EQ(testsupport::readFile(linked), kOld);

  // Installing the root makes the same token valid, and revoking it makes the token invalid again,
  // so trust is judged on each request rather than when the token was issued.
  ASSERT_TRUE(site.sessions().InstallTrustedRoot(site.home() + "/shared"));
  EXPECT_EQ(site.post("/_/save/" + tok, page("new")).status, 200);
  site.sessions().RevokeTrustedRoot(site.home() + "/shared");
  EXPECT_EQ(site.post("/_/save/" + tok, page("newer")).status, 401);
  // Only the save made while the root was trusted reached the disk.
  EXPECT_EQ(testsupport::readFile(linked), page("new"));
}

// After opening, the document is swapped for a symlink into the configuration folder. The save
// resolves the path when it runs and answers 404.
TEST_F(SaveTest, DocumentNowLeadingIntoTheConfigurationFolderIsNotWritten) {
  std::string secret = site.configDir() + "/secret.html";
  testsupport::writeFile(secret, "<html>secret</html>");
  ASSERT_EQ(::unlink(doc.c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), doc.c_str()), 0);

  auto r = save(page("overwrite"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorJSON("not-found", "not found"));
  EXPECT_EQ(testsupport::readFile(secret), "<html>secret</html>");
  struct stat st;
  // lstat inspects the link itself: it is still a link and was not replaced by a regular file.
  ASSERT_EQ(::lstat(doc.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(site.log().find("Refusing to save " + doc + ": resolves to a protected location"),
            std::string::npos);
  // The refusal comes before any history is written.
  EXPECT_TRUE(history().empty());
}

TEST_F(SaveTest, UnreadableStoredFile) {
  // A folder where the document was: it cannot be read, and nothing can be renamed over it.
  ASSERT_EQ(::unlink(doc.c_str()), 0);
  // A folder now sits at the document's path.
  ASSERT_EQ(::mkdir(doc.c_str(), 0755), 0);

  // With If-Match the stored bytes must be read to compare tags, and reading a folder fails, so
  // the answer is 500 "cannot read the stored document".
  auto r = save(page("new"), {{"If-Match", "*"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorJSON("", "cannot read the stored document"));
  EXPECT_NE(site.log().find("Cannot judge a conditional save of notes/doc.html: "), std::string::npos);

  // Without a condition there is nothing to read first; the write itself fails when renaming onto
  // the folder.
  r = save(page("new"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorJSON("", "write error"));
  EXPECT_NE(site.log().find("Error saving " + doc + ": rename to target: "), std::string::npos);
  // The failed rename leaves nothing beside the folder.
  EXPECT_TRUE(servertest::listDir(site.home() + "/notes") == std::vector<std::string>{"doc.html"});
  // The new bytes were kept before the write was tried; the history is never lost on a failed write.
  EXPECT_TRUE(servertest::contains(history(), page("new")));
}

// Each case gets its own document under cond/, named doc<i>.html, so that one case's save cannot
// change the tag another case compares against.
TEST_F(SaveTest, IfMatchForms) {
  // The short tag of kOld; the case "full hash is not the tag" shows that the full sha256 hex is
  // not accepted in its place.
  const std::string tag = server::Etag(kOld);
  struct Case {
    std::string name;
    std::vector<std::string> ifMatch;  // one header per value
    bool saved;
  } cases[] = {
      {"strong", {quoted(tag)}, true},
      {"weak", {"W/" + quoted(tag)}, true},
      {"weak, lower-case prefix", {"w/" + quoted(tag)}, true},
      {"unquoted", {tag}, true},
      {"star on an existing file", {"*"}, true},
      {"list", {"\"0000000000000000\", " + quoted(tag)}, true},
      {"repeated headers are one list", {"\"0000000000000000\"", quoted(tag)}, true},
      {"other tag", {"\"0000000000000000\""}, false},
      {"full hash is not the tag", {quoted(util::sha256Hex(kOld))}, false},
      {"empty quotes", {"\"\""}, false},
      {"tag of the new content", {quoted(server::Etag(page("mine")))}, false},
  };
  // i numbers the documents in case order, so doc7.html belongs to "other tag", the eighth case.
  int i = 0;
  for (auto& c : cases) {
    std::string name = "doc" + std::to_string(i++) + ".html";
    std::string path = site.put("cond/" + name, kOld);
    std::string tok = site.open(path);
    Headers headers;
    for (auto& v : c.ifMatch) headers.push_back({"If-Match", v});
    auto r = site.post("/_/save/" + tok, page("mine"), headers);
    if (c.saved) {
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(r.body, savedJSON(page("mine"))) << c.name;
      EXPECT_EQ(testsupport::readFile(path), page("mine")) << c.name;
    } else {
      EXPECT_EQ(r.status, 412) << c.name;
      // No changedBy and no saveId: the server never wrote these documents, so the refusal is not
      // attributed to a tab.
      EXPECT_EQ(r.body, conflictJSON(name, kOld)) << c.name;
      EXPECT_EQ(r.header("Cache-Control"), "no-store") << c.name;
      EXPECT_EQ(testsupport::readFile(path), kOld) << c.name;
    }
  }
  // doc7.html is the first case expected to be refused.
  EXPECT_NE(site.log().find("Refusing a conditional save of cond/doc7.html: the stored bytes have moved on"),
            std::string::npos);
}

// Both tabs loaded kOld. The server remembers the Save-ID of its own last write and reports it in
// later refusals.
TEST_F(SaveTest, TwoTabsAndALostAnswer) {
  const std::string loaded = quoted(server::Etag(kOld));
  // Tab A saves first.
  auto a = save(page("A"), {{"If-Match", loaded}, {"Save-ID", "tab-a-1"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, savedJSON(page("A"), "tab-a-1"));
  // A's answer was lost and it retries: the refusal carries its own id, so it knows the save went through.
  auto retry = save(page("A"), {{"If-Match", loaded}, {"Save-ID", "tab-a-1"}});
  // Refused although the body equals the stored bytes: the condition names kOld, and the stored
  // bytes are now page("A").
  EXPECT_EQ(retry.status, 412);
  EXPECT_EQ(retry.body, conflictJSON("doc.html", page("A"), "another-tab", "tab-a-1"));
  // Tab B, still on the old bytes, is refused with A's tag and told another tab saved.
  auto b = save(page("B"), {{"If-Match", loaded}, {"Save-ID", "tab-b-1"}});
  EXPECT_EQ(b.status, 412);
  // B gets the same body as A's retry: saveId "tab-a-1" names the save that produced the stored
  // bytes, not B's own id.
  EXPECT_EQ(b.body, conflictJSON("doc.html", page("A"), "another-tab", "tab-a-1"));
  EXPECT_EQ(stored(), page("A"));

  // Another program rewrites the file: the refusal is neither attributed nor carries a receipt.
  testsupport::writeFile(doc, page("outside"));
  // After the outside write, the tag of page("A") no longer matches.
  auto c = save(page("B"), {{"If-Match", quoted(server::Etag(page("A")))}});
  EXPECT_EQ(c.status, 412);
  // Neither changedBy nor saveId, because the server did not write the stored bytes.
  EXPECT_EQ(c.body, conflictJSON("doc.html", page("outside")));
  // With the outside bytes' tag the save goes through (and warns that the file had changed).
  auto d = save(page("B"), {{"If-Match", quoted(server::Etag(page("outside")))}});
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(stored(), page("B"));
}

// If-Match "*" requires an existing file. After the unlink the save is refused with the tag of no
// bytes, and the file is not recreated.
TEST_F(SaveTest, DeletedFile) {
  ASSERT_EQ(::unlink(doc.c_str()), 0);
  auto r = save(page("again"), {{"If-Match", "*"}});
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.body, conflictJSON("doc.html", ""));
  EXPECT_FALSE(util::pathExists(doc));
  // The page may know that the file is gone: the tag of no bytes matches.
  auto empty = save(page("again"), {{"If-Match", quoted(server::Etag(""))}});
  // This save recreates the file, so it is removed again before testing the unconditional save.
  EXPECT_EQ(empty.status, 200);
  ASSERT_EQ(::unlink(doc.c_str()), 0);
  // Without a condition the save recreates the file.
  r = save(page("recreated"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, savedJSON(page("recreated")));
  EXPECT_EQ(stored(), page("recreated"));
}

// After the server's own save, another writer replaces the file. The next save still succeeds, but
// with msgType "warning".
TEST_F(SaveTest, OutsideEditGivesAWarningAndBothVersionsAreKept) {
  ASSERT_EQ(save(page("mine")).status, 200);
  testsupport::writeFile(doc, page("edited elsewhere"));

  auto r = save(page("mine again"), {{"Save-ID", "x"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"etag\":\"" + server::Etag(page("mine again")) +
                "\",\"msg\":\"doc.html had been changed outside this tab. Your version was saved; the "
                "previous one is in Backups.\",\"msgType\":\"warning\",\"ok\":true,\"saveId\":\"x\"}\n");
  auto h = history();
  EXPECT_TRUE(servertest::contains(h, page("edited elsewhere")));
  EXPECT_TRUE(servertest::contains(h, page("mine again")));
  // Four versions: kOld and page("mine") from the first save, then page("edited elsewhere") and
  // page("mine again") from the second.
  EXPECT_EQ(h.size(), 4u);
  EXPECT_NE(site.log().find("Stale write: notes/doc.html changed on disk since this server last wrote it"),
            std::string::npos);

  // The warning is given once: the file is this program's own write again.
  EXPECT_EQ(save(page("third")).body, savedJSON(page("third")));
}

// The 128-byte id and the 129-byte id are tried in turn on the same document. The longer id is
// neither echoed nor remembered.
TEST_F(SaveTest, SaveIDIsRememberedUpTo128Bytes) {
  for (size_t len : {size_t(128), size_t(129)}) {
    std::string id(len, 'i');
    std::string content = page("len " + std::to_string(len));
    auto r = save(content, {{"Save-ID", id}});
    ASSERT_EQ(r.status, 200);
    // Ids up to 128 bytes are echoed; a 129-byte id is dropped, so the answer has no "saveId" key.
    std::string echoed = len <= 128 ? id : "";
    EXPECT_EQ(r.body, savedJSON(content, echoed)) << len;
    // The receipt shows in a refusal of a stale retry: none at all for the overlong id.
    auto retry = save(page("retry"), {{"If-Match", "\"0000000000000000\""}, {"Save-ID", id}});
    // For 129 the refusal still names another tab but carries no receipt, because the last write's
    // id was not kept.
    EXPECT_EQ(retry.body, conflictJSON("doc.html", content, "another-tab", echoed)) << len;
  }
}

// Serving the document gives it one history folder whose meta.json is marked provisional. The
// first save clears the mark and writes into that same folder rather than making a new one.
TEST(SaveIdentity, FirstSaveClearsTheProvisionalMark) {
  servertest::Site site;
  std::string path = site.put("Plan.ferncast", "<html><body>plan</body></html>");
  std::string tok = site.open(path);
  // This GET takes the first-open snapshot and creates the folder.
  auto served = site.get("/Plan.ferncast");
  ASSERT_EQ(served.status, 200);
  auto folders = servertest::historyFolders(site.configDir());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_NE(testsupport::readFile(folders[0] + "/meta.json").find("\"provisional\": true"),
            std::string::npos);

  ASSERT_EQ(site.post("/_/save/" + tok, "<html><body>plan v2</body></html>").status, 200);
  EXPECT_EQ(testsupport::readFile(folders[0] + "/meta.json").find("provisional"), std::string::npos);
  EXPECT_EQ(servertest::historyFolders(site.configDir()).size(), 1u)
      << "the save uses the served identity's history";
}

}  // namespace
