// GET /_/meta, /_/meta/{token} and /_/read/{token} against a real server: exact answers, member
// order, identity and receipt rules, and the failure answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.hpp"
#include "server/etag.hpp"
#include "util/text.hpp"

using servertest::Site;

namespace {

void setMtime(const std::string& path, int64_t sec) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = sec;
  ts[0].tv_nsec = ts[1].tv_nsec = 999999999;  // the answer keeps whole seconds
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// The value of a string member as the answer writes it (no escapes in the values these tests use).
std::string member(const std::string& json, const std::string& name) {
  std::string key = "\"" + name + "\":\"";
  auto p = json.find(key);
  if (p == std::string::npos) return "<absent>";
  p += key.size();
  return json.substr(p, json.find('"', p) - p);
}

const std::string kCapabilities = "\"spec\":1,\"extensions\":[\"conditional\",\"receipts\",\"sync\",\"upload\",\"wire\"]";

}  // namespace

TEST(HostMeta, ExactAnswer) {
  Site site;
  auto res = site.get("/_/meta");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"spec\":1,\"extensions\":[\"conditional\",\"receipts\",\"sync\",\"upload\",\"wire\"]}\n");
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
}

TEST(DocumentMeta, ExactAnswerInDeclarationOrder) {
  Site site;
  const std::string doc = "<html><body>R&amp;D</body></html>";
  std::string path = site.put("work/2024/r&d.html", doc);
  setMtime(path, 1714979289);  // 2024-05-06T07:08:09Z
  std::string token = site.open(path);

  auto res = site.get("/_/meta/" + token);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  // "&" is written as \u0026 like every JSON answer; the relative path uses "/" at every level.
  std::string fileFields = "\"path\":\"work/2024/r\\u0026d.html\",\"absolutePath\":\"" + site.home() +
                           "/work/2024/r\\u0026d.html\",\"name\":\"r\\u0026d.html\",\"size\":" +
                           std::to_string(doc.size()) + ",\"lastModified\":\"2024-05-06T07:08:09Z\"";
  EXPECT_EQ(res.body, "{" + kCapabilities + "," + fileFields + ",\"document\":{\"etag\":\"" + server::Etag(doc) +
                          "\",\"wireBudgetMs\":300000,\"upload\":{\"allowed\":true,\"maxBytes\":26214400}," +
                          fileFields + "}}\n");
}

TEST(DocumentMeta, IdentityFromHistoryKeyElseFromTheBytes) {
  Site site;
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string name, doc;
    bool serveFirst;
    std::string want;  // "" when neither member may appear
  } cases[] = {
      // A path-keyed document reports whatever its attribute says, unvalidated; the legacy name too.
      {"a.html", "<html documentid=\"not-a-uuid\"><body></body></html>", true, "not-a-uuid"},
      {"b.html", "<html ferncastid='legacy-7'><body></body></html>", false, "legacy-7"},
      {"c.html", "<html><body></body></html>", true, ""},
      // A .ferncast document keeps the identity its attribute carries, lower-cased as its key holds it.
      {"d.ferncast", "<html documentid=\"0F8FAD5B-D9CB-469F-A165-70867728950E\"><body></body></html>", true, uuid},
  };
  for (auto& c : cases) {
    std::string path = site.put("ids/" + c.name, c.doc);
    std::string token = site.open(path);
    if (c.serveFirst) {
      ASSERT_EQ(site.get("/ids/" + c.name).status, 200) << c.name;
    }
    auto res = site.get("/_/meta/" + token);
    ASSERT_EQ(res.status, 200) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(res.body.find("documentid"), std::string::npos) << c.name;
      EXPECT_EQ(res.body.find("ferncastid"), std::string::npos) << c.name;
    } else {
      std::string pair = "\"documentid\":\"" + c.want + "\",\"ferncastid\":\"" + c.want + "\"";
      // Once at the top level (before "document") and once inside it.
      auto first = res.body.find(pair);
      ASSERT_NE(first, std::string::npos) << res.body;
      EXPECT_LT(first, res.body.find("\"document\":{")) << c.name;
      EXPECT_NE(res.body.find(pair + "}}\n"), std::string::npos) << res.body;
    }
  }

  // A .ferncast document given an identity when first served reports it although the file lacks it.
  std::string path = site.put("ids/new.ferncast", "<html><body></body></html>");
  std::string token = site.open(path);
  std::string id = htmlutil::ReadFernCastID(site.get("/ids/new.ferncast").body);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(member(site.get("/_/meta/" + token).body, "documentid"), id);
}

TEST(DocumentMeta, SaveReceiptOnlyWhileTheBytesAreTheSavedOnes) {
  Site site;
  std::string path = site.put("r/doc.html", "<html><body>one</body></html>");
  std::string token = site.open(path);
  ASSERT_EQ(site.get("/r/doc.html").status, 200);
  EXPECT_EQ(site.get("/_/meta/" + token).body.find("saveId"), std::string::npos);

  const std::string saved = "<html><body>two</body></html>";
  auto save = site.post("/_/save/" + token, saved, {{"Content-Type", "text/html"}, {"Save-ID", "tab-1:42"}});
  ASSERT_EQ(save.status, 200) << save.body;
  auto meta = site.get("/_/meta/" + token).body;
  EXPECT_EQ(member(meta, "etag"), server::Etag(saved));
  // Right after the entity tag's neighbours: wireBudgetMs, then saveId, then upload.
  EXPECT_NE(meta.find("\"wireBudgetMs\":300000,\"saveId\":\"tab-1:42\",\"upload\":"), std::string::npos) << meta;

  testsupport::writeFile(path, "<html><body>edited elsewhere</body></html>");
  EXPECT_EQ(site.get("/_/meta/" + token).body.find("saveId"), std::string::npos);
}

TEST(RawRead, BytesAsStored) {
  Site site;
  const std::string doc = "<html lang=\"en\"><body>as stored</body></html>";
  std::string path = site.put("n/plain.ferncast", doc);
  std::string token = site.open(path);
  auto page = site.get("/n/plain.ferncast");
  ASSERT_NE(page.body.find("savetoken="), std::string::npos);
  ASSERT_NE(page.body.find("documentid="), std::string::npos);

  auto res = site.get("/_/read/" + token);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, doc);
  EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  EXPECT_FALSE(res.hasHeader("Set-Cookie"));
}

TEST(MetaAndRead, FailureAnswers) {
  Site site;
  const std::string notFound = "{\"code\":\"not-found\",\"error\":\"not found\",\"msg\":\"not found\",\"ok\":false}\n";
  EXPECT_EQ(site.get("/_/meta/unknown").body,
            "{\"code\":\"unauthorized\",\"error\":\"invalid token\",\"msg\":\"invalid token\",\"ok\":false}\n");
  EXPECT_EQ(site.get("/_/meta/unknown").status, 401);
  EXPECT_EQ(site.get("/_/read/unknown").status, 401);

  // The registered name turned into a link into the configuration folder.
  std::string secret = site.configDir() + "/config.json";
  testsupport::writeFile(secret, "{\"secret\":true}");
  std::string linked = site.put("f/linked.html", "<html></html>");
  std::string linkedToken = site.open(linked);
  ASSERT_EQ(::unlink(linked.c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), linked.c_str()), 0);
  for (std::string route : {"/_/meta/", "/_/read/"}) {
    auto res = site.get(route + linkedToken);
    EXPECT_EQ(res.status, 404) << route;
    EXPECT_EQ(res.body, notFound) << route;
  }
  EXPECT_NE(site.log().find("Refusing meta for " + linked + ": resolves to a protected location"), std::string::npos);
  EXPECT_NE(site.log().find("Refusing to read " + linked + ": resolves to a protected location"), std::string::npos);

  // Removed: cannot be opened.
  std::string removed = site.put("f/removed.html", "<html></html>");
  std::string removedToken = site.open(removed);
  ASSERT_EQ(::unlink(removed.c_str()), 0);
  auto stat = site.get("/_/meta/" + removedToken);
  EXPECT_EQ(stat.status, 500);
  EXPECT_EQ(stat.body, "{\"error\":\"stat error\",\"msg\":\"stat error\",\"ok\":false}\n");
  auto read = site.get("/_/read/" + removedToken);
  EXPECT_EQ(read.status, 500);
  EXPECT_EQ(read.body, "{\"error\":\"read error\",\"msg\":\"read error\",\"ok\":false}\n");

  // A folder in its place: opens, but cannot be read.
  std::string folder = site.put("f/folder.html", "<html></html>");
  std::string folderToken = site.open(folder);
  ASSERT_EQ(::unlink(folder.c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  for (std::string route : {"/_/meta/", "/_/read/"}) {
    auto res = site.get(route + folderToken);
    EXPECT_EQ(res.status, 500) << route;
    EXPECT_EQ(res.body, "{\"error\":\"read error\",\"msg\":\"read error\",\"ok\":false}\n") << route;
  }
  EXPECT_NE(site.log().find("Error reading " + folder + " for meta: "), std::string::npos);
}
