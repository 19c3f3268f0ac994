// GET /{path...} against a real server: registered documents (token only for navigations, the cookie,
// identity, the first-open snapshot), assets (entity tags, sidecars, SVG), the refusals, and the icons.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "fixture.hpp"
#include "history_files.hpp"
#include "http/content.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

using servertest::Site;

namespace {

// Expected body of a navigation: the document with the token inserted by the same helper the
// server uses.
std::string withToken(const std::string& doc, const std::string& token) {
  return htmlutil::InjectToken(doc, token);
}

// Sets both access and modification time to sec plus nsec; flag 0 follows symlinks. A failed
// ASSERT returns only from this helper.
void setMtime(const std::string& path, int64_t sec, int64_t nsec = 0) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = sec;
  ts[0].tv_nsec = ts[1].tv_nsec = nsec;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Modification time in nanoseconds, the unit the time-based ETag is built from.
int64_t mtimeNs(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Lower-case hex with no prefix or padding, matching the ETag form. For example, 40 << 20 =
// 41943040 gives 2800000.
std::string hex(int64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Restarting the search one past each hit also counts overlapping occurrences.
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// A file of the source tree (this file lies in tests/server/).
std::string sourceFile(const std::string& rel) {
  // The three dirName calls climb from this file to tests/server, then tests, then the root of the
  // tree.
  return util::dirName(util::dirName(util::dirName(__FILE__))) + "/" + rel;
}

const std::string kDoc = "<!doctype html><html lang=\"en\"><body><p>notes</p></body></html>";

}  // namespace

// Only a top-level navigation gets the token: either no Sec-Fetch-Dest header or exactly
// "document". Other destinations, and "Document" with a capital, get the plain bytes. The cookie,
// no-store and type headers come on every answer.
TEST(ServeDocument, TokenOnlyForNavigationsWithCookieAndNoStore) {
  Site site;
  std::string path = site.put("docs/page.html", kDoc);
  std::string token = site.open(path);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool token;
  } cases[] = {
      {{}, true},
      {{{"Sec-Fetch-Dest", "document"}}, true},
      {{{"Sec-Fetch-Dest", "empty"}}, false},
      {{{"Sec-Fetch-Dest", "iframe"}}, false},
      {{{"Sec-Fetch-Dest", "Document"}}, false},
  };
  for (auto& c : cases) {
    auto res = site.get("/docs/page.html", c.headers);
    // The first header's value labels failures.
    std::string label = c.headers.empty() ? "(no fetch metadata)" : c.headers[0].second;
    ASSERT_EQ(res.status, 200) << label;
    EXPECT_EQ(res.body, c.token ? withToken(kDoc, token) : kDoc) << label;
    EXPECT_EQ(res.header("Set-Cookie"), "isAdminOfCurrentResource=true; Path=/; SameSite=Lax") << label;
    EXPECT_EQ(res.header("Cache-Control"), "no-store") << label;
    EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8") << label;
  }
  // The token never reaches the log, whatever was served.
  EXPECT_EQ(site.log().find(token), std::string::npos);
}

TEST(ServeDocument, FirstServingOfAnOpenedDocumentTakesOneProvisionalSnapshot) {
  Site site;
  const std::string doc = "<html><body>draft</body></html>";
  std::string path = site.put("notes/draft.ferncast", doc);
  std::string token = site.open(path);

  // The first GET assigns the identity and takes the snapshot.
  auto first = site.get("/notes/draft.ferncast");
  ASSERT_EQ(first.status, 200);
  // A .ferncast document without an identity is given one, carried in the page but not written back.
  std::string id = htmlutil::ReadFernCastID(first.body);
  // The served body is the disk bytes with the id set and then the token injected, in that order;
  // the file on disk keeps no id.
  ASSERT_TRUE(versions::IsCanonicalUUID(id)) << first.body;
  EXPECT_EQ(first.body, withToken(htmlutil::SetFernCastID(doc, id), token));
  EXPECT_EQ(testsupport::readFile(path), doc);

  auto second = site.get("/notes/draft.ferncast");
  EXPECT_EQ(htmlutil::ReadFernCastID(second.body), id);  // the identity stays for the registration

  // Versions are listed under the key "id:" plus the identity. There is exactly one, and it holds
  // the disk bytes without the id.
  auto entries = site.store().List("id:" + id, path);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(site.store().Read("id:" + id, path, (*entries)[0].Name).value(), doc);
  auto folders = servertest::historyFolders(site.configDir());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_NE(testsupport::readFile(folders[0] + "/meta.json").find("\"provisional\": true"), std::string::npos);

  // The document records what it first saw: the bytes on disk, as the save compares them.
  auto f = site.sessions().Lookup(token);
  // The looked-up entry serves as its own mutex and is held while its recorded hashes are read.
  std::lock_guard lock(*f);
  // Both hashes are of the disk bytes, not of the served page carrying the id and token, so a
  // later save's comparison with the file finds no outside change.
  EXPECT_EQ(f->LastServerWrite(), versions::Hash(doc));
  EXPECT_EQ(f->LastStableObservation(), versions::Hash(doc));
  EXPECT_FALSE(f->ExternalWriteSinceOwnWrite());
}

// Four first GETs run at once. Each snapshot attempt fails and logs one line, so exactly one such
// line shows that one attempt was made, including after the fifth GET.
TEST(ServeDocument, ConcurrentFirstRequestsSnapshotOnce) {
  Site site;
  std::string path = site.put("docs/race.html", kDoc);
  site.open(path);
  // With the store's folder blocked by a file every snapshot attempt fails and is logged, which makes
  // each attempt visible; the page is still served.
  testsupport::writeFile(site.configDir() + "/versions", "not a folder");
  // Each thread writes only its own slot of statuses, and i is captured by value.
  std::vector<std::thread> threads;
  std::vector<int> statuses(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { statuses[i] = site.get("/docs/race.html").status; });
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  EXPECT_EQ(site.get("/docs/race.html").status, 200);
  EXPECT_EQ(count(site.log(), "First-open snapshot failed for docs/race.html: "), 1u) << site.log();
}

// Opening a/opened.html makes a/ a read root. The linked document under it is served but takes no
// snapshot; only the opened one gets a history folder.
TEST(ServeDocument, LinkedOnlyDocumentIsServedWithoutSnapshot) {
  Site site;
  std::string opened = site.put("a/opened.html", kDoc);
  site.open(opened);  // makes a/ a read root
  std::string linked = site.put("a/linked.html", kDoc);
  site.open(linked, session::ViaLinked);
  ASSERT_EQ(site.get("/a/linked.html").status, 200);
  EXPECT_TRUE(servertest::historyFolders(site.configDir()).empty());
  ASSERT_EQ(site.get("/a/opened.html").status, 200);
  EXPECT_EQ(servertest::historyFolders(site.configDir()).size(), 1u);
}

// Any path continuing below a registered name, even one that looks like an image, serves the
// document with its token.
TEST(ServeDocument, PathContinuingAfterTheDocumentNameServesTheDocument) {
  Site site;
  std::string path = site.put("docs/Guide.HTML", kDoc);
  std::string token = site.open(path);
  site.put("docs/Guide.HTML.files/note.txt", "plain note");
  for (std::string target : {"/docs/Guide.HTML/", "/docs/Guide.HTML/chapter/2", "/docs/Guide.HTML/x.png"}) {
    auto res = site.get(target);
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_EQ(res.body, withToken(kDoc, token)) << target;
  }
  // A folder named after the document plus "." is not cut: its files are assets.
  auto asset = site.get("/docs/Guide.HTML.files/note.txt");
  // An asset is served with no-cache, where a document gets no-store.
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.body, "plain note");
  EXPECT_EQ(asset.header("Cache-Control"), "no-cache");
}

TEST(ServeDocument, UnreadableDocumentAndFailedSnapshot) {
  Site site;
  std::string ok = site.put("d/ok.html", kDoc);
  std::string okToken = site.open(ok);
  std::string gone = site.put("d/gone.html", kDoc);
  site.open(gone);
  // The registered name now holds a folder: it resolves and is registered, but cannot be read.
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  // The registered name now resolves to a folder.
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  // A read failure answers a plain 500 and logs the absolute path.
  auto res = site.get("/d/gone.html");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Internal Server Error\n");
  EXPECT_NE(site.log().find("Error reading " + gone + ": "), std::string::npos);

  // Blocking the versions folder makes the snapshot of ok.html fail, yet the page is still served
  // with its token.
  testsupport::writeFile(site.configDir() + "/versions", "not a folder");
  auto served = site.get("/d/ok.html");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, withToken(kDoc, okToken));
  EXPECT_NE(site.log().find("First-open snapshot failed for d/ok.html: "), std::string::npos);
}

TEST(ServeAsset, ContentTagSurvivesATouchAndTimeTagDoesNot) {
  Site site;
  site.open(site.put("media/index.html", kDoc));

  std::string small(1 << 20, '\0');
  // A pattern fills 1 MiB, so the tag is computed from real content.
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<char>(i * 7 + (i >> 9));
  std::string smallPath = site.put("media/blob.bin", small);
  auto a = site.get("/media/blob.bin");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, small);
  // Content tag: "c", the size in hex, "-", then the first 32 hex digits of the sha256. 1 << 20 =
  // 1048576 = 0x100000, hence "c100000".
  std::string cTag = "\"c100000-" + util::sha256Hex(small).substr(0, 32) + "\"";
  EXPECT_EQ(a.header("ETag"), cTag);
  EXPECT_EQ(a.header("Cache-Control"), "no-cache");
  EXPECT_FALSE(a.header("Last-Modified").empty());
  // Changing only the time keeps the content tag, and If-None-Match with that tag answers 304 with
  // no body.
  setMtime(smallPath, 1500000000, 123);
  EXPECT_EQ(site.get("/media/blob.bin").header("ETag"), cTag);
  auto notModified = site.get("/media/blob.bin", {{"If-None-Match", cTag}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_TRUE(notModified.body.empty());

  // A sparse 40 MiB file: the tag comes from the time and size, without reading the file.
  std::string bigPath = site.put("media/big.iso", "");
  // truncate grows the empty file to 40 << 20 = 41943040 bytes (0x2800000) without writing any
  // data.
  ASSERT_EQ(::truncate(bigPath.c_str(), 40 << 20), 0);
  setMtime(bigPath, 1700000000, 5);
  // HEAD avoids transferring 40 MiB, yet Content-Length still gives the full size.
  testsupport::HttpRequest head;
  head.method = "HEAD";
  head.target = "/media/big.iso";
  auto big = testsupport::httpRequest(site.port(), head);
  ASSERT_EQ(big.status, 200);
  // Time tag: "m", the modification time in nanoseconds in hex, "-", then the size in hex.
  EXPECT_EQ(big.header("ETag"), "\"m" + hex(mtimeNs(bigPath)) + "-2800000\"");
  EXPECT_EQ(big.header("Content-Length"), "41943040");
  setMtime(bigPath, 1700000001, 5);
  auto touched = testsupport::httpRequest(site.port(), head);
  // 1700000001 s plus 5 ns is 1700000001000000005 ns; touching the file changes this tag.
  EXPECT_EQ(touched.header("ETag"), "\"m" + hex(1700000001000000005) + "-2800000\"");
}

TEST(ServeAsset, RememberedTagFollowsEveryChangeOfTheFile) {
  Site site;
  site.open(site.put("m/index.html", kDoc));
  std::string path = site.put("m/data.txt", "version one");
  setMtime(path, 1600000000);
  // Tags are remembered only for files whose times have settled; wait until the change time has.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  std::string tag1 = site.get("/m/data.txt").header("ETag");
  EXPECT_EQ(site.get("/m/data.txt").header("ETag"), tag1);
  // Same size, modification time put back: only the change time tells the file changed.
  testsupport::writeFile(path, "version two");
  setMtime(path, 1600000000);
  auto res = site.get("/m/data.txt");
  EXPECT_EQ(res.body, "version two");
  // Size 11 is 0xb, hence "cb".
  EXPECT_EQ(res.header("ETag"), "\"cb-" + util::sha256Hex("version two").substr(0, 32) + "\"");
  EXPECT_NE(res.header("ETag"), tag1);
}

TEST(ServeAsset, EncodedSidecars) {
  Site site;
  site.open(site.put("web/index.html", kDoc));
  // The explicit length 20 keeps the NUL byte: 4 header bytes plus the 16 of "compressed-bytes".
  // 20 is 0x14, hence the "c14" tag.
  const std::string gz("\x1f\x8b\x08\x00compressed-bytes", 20);
  site.put("web/app.js.gz", gz);
  site.put("web/style.css.br", "brotli-bytes");
  site.put("web/blob.gz", "raw-gz");

  // The Range is declined: 200 with the full body and Accept-Ranges none. The type comes from the
  // extension before .gz.
  auto res = site.get("/web/app.js.gz", {{"Range", "bytes=0-3"}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, gz);
  EXPECT_EQ(res.header("Content-Type"), http::mimeTypeByExtension(".js"));
  EXPECT_EQ(res.header("Content-Encoding"), "gzip");
  EXPECT_EQ(res.header("Accept-Ranges"), "none");
  EXPECT_EQ(res.header("Content-Length"), "20");
  EXPECT_EQ(res.header("Cache-Control"), "no-cache");
  std::string tag = res.header("ETag");
  EXPECT_EQ(tag, "\"c14-" + util::sha256Hex(gz).substr(0, 32) + "\"");
  EXPECT_NE(site.log().find("Declining Range on encoded sidecar app.js; serving full representation"),
            std::string::npos);

  // A strong tag, a weak tag, a list containing the tag, and "*" all answer 304; "other" alone
  // answers 200.
  for (const std::string& inm : std::vector<std::string>{tag, "W/" + tag, "\"other\", " + tag, "*"}) {
    auto cached = site.get("/web/app.js.gz", {{"If-None-Match", inm}});
    EXPECT_EQ(cached.status, 304) << inm;
    EXPECT_TRUE(cached.body.empty()) << inm;
  }
  EXPECT_EQ(site.get("/web/app.js.gz", {{"If-None-Match", "\"other\""}}).status, 200);

  testsupport::HttpRequest head;
  head.method = "HEAD";
  head.target = "/web/app.js.gz";
  auto h = testsupport::httpRequest(site.port(), head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Length"), "20");
  EXPECT_TRUE(h.body.empty());

  auto br = site.get("/web/style.css.br");
  EXPECT_EQ(br.header("Content-Encoding"), "br");
  EXPECT_EQ(br.header("Content-Type"), http::mimeTypeByExtension(".css"));
  // With no inner extension the type falls back to octet-stream, yet the gzip encoding is still
  // declared.
  auto raw = site.get("/web/blob.gz");
  EXPECT_EQ(raw.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(raw.header("Content-Encoding"), "gzip");
}

TEST(ServeAsset, SvgIsAlwaysAnAttachment) {
  Site site;
  site.open(site.put("img/index.html", kDoc));
  struct Case {
    std::string name;
    bool attachment;
  } cases[] = {{"logo.svg", true}, {"LOGO.SVG", true}, {"logo.svgz", true}, {"logo.svg.gz", false},
               {"logo.png", false}};
  for (auto& c : cases) {
    site.put("img/" + c.name, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    auto res = site.get("/img/" + c.name);
    ASSERT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.header("Content-Disposition"), c.attachment ? "attachment" : "") << c.name;
    if (c.attachment) {
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff") << c.name;
    }
  }
}

// Every target gets the same plain 404 whatever the reason; only the log tells two of the reasons
// apart.
TEST(ServeAsset, RefusalsAnswerNotFound) {
  Site site;
  std::string docDir = site.home() + "/site";
  site.open(site.put("site/index.html", kDoc));
  site.put("site/.secret/key.txt", "hidden");
  site.put("site/.env", "hidden");
  site.put("site/sub/file.txt", "fine");
  testsupport::writeFile(site.configDir() + "/config.json", "{}");
  // Links into the configuration folder, to a hidden file and out of home, plus a FIFO that is not
  // a regular file.
  ASSERT_EQ(::symlink((site.configDir() + "/config.json").c_str(), (docDir + "/config-link.json").c_str()), 0);
  ASSERT_EQ(::symlink((docDir + "/.secret/key.txt").c_str(), (docDir + "/key-link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/hostname", (docDir + "/outside.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((docDir + "/pipe").c_str(), 0600), 0);

  const char* targets[] = {
      "/",                                         // the home folder itself
      "/site/a%00b.txt",                           // NUL byte
      "/.config/ferncast/config.json",             // the configuration folder
      "/site/config-link.json",                    // a link into the configuration folder
      "/site/.secret/key.txt",                     // hidden element
      "/site/.env",                                // hidden file
      "/site/key-link.txt",                        // a link to a hidden file
      "/site/outside.txt",                         // a link leaving home
      "/site/missing.txt",                         // not found
      "/site/sub",                                 // a folder
      "/site/pipe",                                // not a regular file
  };
  for (const char* t : targets) {
    auto res = site.get(t);
    EXPECT_EQ(res.status, 404) << t;
    EXPECT_EQ(res.body, "Not Found\n") << t;
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << t;
  }
  // A regular file in a visible subfolder next to the refused ones is still served.
  EXPECT_EQ(site.get("/site/sub/file.txt").status, 200);
  std::string log = site.log();
  EXPECT_NE(log.find("Denying request for internal path " + site.configDir() + "/config.json"), std::string::npos);
  // The %00 decodes to a NUL byte, which the log shows escaped as \x00.
  EXPECT_NE(log.find("Invalid path \"site/a\\x00b.txt\": invalid path: "), std::string::npos) << log;
}

// The site's only read root is mine/, so a file under theirs/ answers 403 as problem+json rather
// than 404.
TEST(ServeAsset, FileOutsideEveryReadRootNeedsReadAccess) {
  Site site;
  site.open(site.put("mine/index.html", kDoc));
  site.put("theirs/data.json", "{\"secret\":1}");
  auto res = site.get("/theirs/data.json");
  ASSERT_EQ(res.status, 403);
  const std::string body =
      "{\"type\":\"about:blank\",\"title\":\"Read access required\",\"status\":403,\"detail\":\"This page "
      "requested a file outside its permitted folder; access was not granted.\"}";
  // Pins the body length at 158 bytes.
  EXPECT_EQ(body.size(), 158u);
  EXPECT_EQ(res.body, body);
  EXPECT_EQ(res.header("Content-Type"), "application/problem+json");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.header("X-FernCast-Error"), "read-access-required");
}

// At the root, favicon.ico and favicon.svg are the built-in icons, even though the user has a
// favicon.ico there. Below the root the same name serves the folder's own file.
TEST(ServeFavicon, BuiltInIconsAtTheRootOnly) {
  Site site;
  site.open(site.put("docs/index.html", kDoc));
  site.put("favicon.ico", "a file of the user");
  site.put("docs/favicon.ico", "the folder's own icon");

  auto ico = site.get("/favicon.ico");
  ASSERT_EQ(ico.status, 200);
  EXPECT_EQ(ico.header("Content-Type"), "image/x-icon");
  EXPECT_EQ(ico.body.substr(0, 6), std::string("\0\0\1\0\4\0", 6));  // an icon directory of four images
  EXPECT_EQ(ico.body, testsupport::readFile(sourceFile("src/server/assets/favicon.ico")));
  auto svg = site.get("/favicon.svg");
  ASSERT_EQ(svg.status, 200);
  EXPECT_EQ(svg.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(svg.body, testsupport::readFile(sourceFile("src/server/assets/favicon.svg")));
  for (auto* res : {&ico, &svg}) {
    // Both icons are cached publicly for a day (86400 s) and carry no Last-Modified.
    EXPECT_EQ(res->header("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(res->header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(res->hasHeader("Last-Modified"));
    EXPECT_FALSE(res->hasHeader("Content-Disposition"));
  }
  // Below the root the name is an ordinary file.
  EXPECT_EQ(site.get("/docs/favicon.ico").body, "the folder's own icon");
}
