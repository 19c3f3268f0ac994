// Sites and routing in-process: which site serves a document, remembered ports, bad paths, and the
// URL the browser is given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "app/assets.hpp"
#include "app_fixture.hpp"
#include "http/server.hpp"
#include "platform/identity.hpp"

using namespace apptest;
using namespace std::chrono_literals;

// Both documents sit under home/notes. The first open anchors a site at its own folder, notes. The
// second, one level deeper in notes/img, is covered by that root, so it reuses the same port and
// no second site starts. URL paths are relative to home, so the notes prefix stays in them.
TEST(Sites, DocumentsOfOneFolderShareTheSiteWhoseOpenedRootCoversThem) {
  App t;
  std::string a = t.open(t.put("notes/a.html"));
  std::string b = t.open(t.put("notes/img/b.html"));
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(portOf(a), portOf(b));
  EXPECT_EQ(pathOf(a), "/notes/a.html");
  EXPECT_EQ(pathOf(b), "/notes/img/b.html");
  EXPECT_EQ(t.siteCount(), 1u);
  // The log names the site root as the folder of the first opened document, not home, and shows
  // that the site listens on the loopback address only.
  EXPECT_TRUE(t.logged(fmt::format("Site started for {}/notes on 127.0.0.1:{}", t.home(), portOf(a))));

  // Opening it again re-launches the browser at the same address.
  EXPECT_EQ(t.open(t.home() + "/notes/a.html"), a);
  // A repeat open starts no site. It returns the same URL and only re-launches the browser.
  EXPECT_TRUE(t.logged("File already open, re-launching window: " + t.home() + "/notes/a.html"));
  // Three launches: two first opens plus the re-launch. opened() records every launch, repeats
  // included.
  EXPECT_EQ(t.opened().size(), 3u);

  // A sibling folder is not covered: it gets a site of its own, and the port is remembered per folder.
  std::string c = t.open(t.put("other/c.html"));
  // other is a sibling of notes, not beneath it, so the notes root does not cover it and it gets a
  // new port.
  EXPECT_NE(portOf(c), portOf(a));
  // Ports are remembered under the site's root folder path, not under any document's path.
  EXPECT_EQ(t.a().rt.cfg->SitePort(t.home() + "/notes"), portOf(a));
  EXPECT_EQ(t.a().rt.cfg->SitePort(t.home() + "/other"), portOf(c));

  // b is served by the site that was started for a. The page body must carry the savetoken= text.
  auto r = get(portOf(b), pathOf(b));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("savetoken="), std::string::npos);
}

// A document directly in home anchors no shared site. Each one gets its own port, and home never
// gets a remembered port.
TEST(Sites, DocumentsDirectlyInHomeGetAFreshSiteAndNoRememberedPort) {
  App t;
  std::string a = t.open(t.put("first.html"));
  std::string b = t.open(t.put("second.html"));
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(portOf(a), portOf(b));
  EXPECT_EQ(pathOf(a), "/first.html");
  // The port list stays empty even after two sites have started.
  EXPECT_TRUE(t.a().rt.cfg->SitePortList().empty());
  EXPECT_EQ(get(portOf(b), "/second.html").status, 200);
}

TEST(Sites, ARememberedPortHeldByAnotherProgramIsReplacedByAFreeOne) {
  App t;
  // Binding port 0 lets the kernel choose a free loopback port. The holder keeps it bound for the
  // whole test, so it is busy when the app tries it.
  auto holder = http::listenLoopback(0).value();
  int taken = http::localPort(holder.get()).value();
  std::string folder = t.home() + "/busy";
  // The busy port is pre-recorded for busy, the folder the document will be opened from, so the
  // app tries it first.
  t.a().rt.cfg->RememberSitePort(folder, taken);

  std::string url = t.open(t.put("busy/doc.html"));
  ASSERT_FALSE(url.empty());
  EXPECT_NE(portOf(url), taken);
  EXPECT_TRUE(t.logged(fmt::format("Remembered port {} for {} is taken, picking another", taken, folder)));
  // The replacement port overwrites the stale entry in memory.
  EXPECT_EQ(t.a().rt.cfg->SitePort(folder), portOf(url));
  // The replacement is also written to config.json on disk. The check is a plain substring search
  // for the port's digits.
  EXPECT_NE(testsupport::readFile(t.configDir() + "/config.json").find(std::to_string(portOf(url))), std::string::npos);
  EXPECT_EQ(get(portOf(url), "/busy/doc.html").status, 200);
}

// Each of eight rounds uses a fresh folder and opens two of its documents from two threads at
// once. The race must still end with both documents in one site, never one site per thread.
TEST(Sites, ConcurrentOpensOfOneFolderEndInOneSite) {
  App t;
  for (int round = 0; round < 8; ++round) {
    std::string dir = "race" + std::to_string(round);
    std::string a = t.put(dir + "/a.html"), b = t.put(dir + "/b.html");
    std::thread ta([&] { t.a().openFile(a); });
    std::thread tb([&] { t.a().openFile(b); });
    ta.join();
    tb.join();
    // sites is read under the app's mutex so that no open still in progress can change it during
    // the scan.
    std::lock_guard lk(t.a().mu);
    std::shared_ptr<app::site> owner;
    int withA = 0, withB = 0;
    for (auto& s : t.a().sites) {
      // The comma operator both counts the match and records which site holds a.
      if (s->sessions->LookupByPath(a)) ++withA, owner = s;
      if (s->sessions->LookupByPath(b)) ++withB;
    }
    ASSERT_EQ(withA, 1) << round;
    ASSERT_EQ(withB, 1) << round;
    // Exactly one site each is not enough: the site holding a must also be the one holding b.
    EXPECT_TRUE(owner->sessions->LookupByPath(b)) << "round " << round << ": two sites for one folder";
  }
  // One site per round's folder: eight rounds give eight sites.
  EXPECT_EQ(t.siteCount(), 8u);
  auto urls = t.opened();
  // Two launches per round over eight rounds gives 16, so no open was lost in the race.
  ASSERT_EQ(urls.size(), 16u);
  for (auto& u : urls) EXPECT_EQ(get(portOf(u), pathOf(u)).status, 200) << u;
}

TEST(Sites, PathsFromOutsideAreRefusedOrServedAtAnEncodedURL) {
  App t;
  testsupport::TempDir outside;
  testsupport::writeFile(outside.path() + "/x.html", "<html></html>");
  // Creating real.html also creates docs, which the symlinks and the fifo below need as their
  // parent folder.
  t.put("docs/real.html");
  ::symlink((outside.path() + "/x.html").c_str(), (t.home() + "/docs/escape.html").c_str());
  ::symlink((t.home() + "/docs/real.html").c_str(), (t.home() + "/docs/alias.html").c_str());
  ::mkfifo((t.home() + "/docs/pipe.html").c_str(), 0600);
  t.put(".hidden/h.html");
  t.put(".config/ferncast/inside.html");
  // Refusal messages print the symlink-resolved path, and the temporary folder may itself sit
  // behind a link. The expected text is therefore built from the resolved form.
  std::string resolvedOutside = util::resolveSymlinks(outside.path()).value();

  struct Case {
    std::string path;  // as typed (absolute, or relative to the current folder)
    std::string logLine;
  } refused[] = {
      {t.home() + "/docs/missing.html", "File not found: " + t.home() + "/docs/missing.html"},
      {t.home() + "/docs", "Refusing to open " + t.home() + "/docs: not a regular file"},
      {t.home() + "/docs/pipe.html", "Refusing to open " + t.home() + "/docs/pipe.html: not a regular file"},
      {t.home() + "/docs/escape.html", "Refusing file outside home: " + resolvedOutside + "/x.html"},
      {outside.path() + "/x.html", "Refusing file outside home: " + resolvedOutside + "/x.html"},
      {t.home() + "/.hidden/h.html",
       "Error registering file: path \"" + t.home() + "/.hidden/h.html\" contains a hidden component"},
      {t.home() + "/.config/ferncast/inside.html",
       "Error registering file: path \"" + t.home() + "/.config/ferncast/inside.html\" contains a hidden component"},
  };
  // Every refused path yields an empty URL and a specific log line. The whole log is printed when
  // a line is missing.
  for (auto& c : refused) {
    EXPECT_EQ(t.open(c.path), "") << c.path;
    EXPECT_TRUE(t.logged(c.logLine)) << c.logLine << "\n" << t.log();
  }
  // Notices arrive asynchronously, so the count is polled for up to five seconds. Seven refusals
  // must yield exactly two notices, and the first is the outside-home one, which names only the
  // base name x.html.
  EXPECT_TRUE(testsupport::eventually([&] { return t.notices().size() == 2; }, 5s));
  EXPECT_EQ(t.notices()[0].first, "Fern Cast can't open this file");
  EXPECT_EQ(t.notices()[0].second,
            "x.html is outside your home folder. Fern Cast only opens files inside " + t.home() + ".");

  // A link inside home is served at its target's address.
  std::string alias = t.open(t.home() + "/docs/alias.html");
  // The link's own name never appears: the URL carries the path of real.html, the link's target.
  EXPECT_EQ(pathOf(alias), "/docs/real.html");

  // Each name is paired with its expected URL path. A space becomes %20, % becomes %25, # becomes
  // %23 and ? becomes %3F. Each UTF-8 byte of é, ü and ï becomes its own %XX.
  struct Named {
    std::string rel;
    std::string urlPath;
  } named[] = {
      {"my docs/a b.html", "/my%20docs/a%20b.html"},
      {"pct/100%.html", "/pct/100%25.html"},
      {"hash/#1.html", "/hash/%231.html"},
      {"query/why?.html", "/query/why%3F.html"},
      {"intl/café ünï.html", "/intl/caf%C3%A9%20%C3%BCn%C3%AF.html"},
  };
  for (auto& n : named) {
    // The body embeds the relative name, so the fetch below can prove the right file came back for
    // the encoded URL.
    std::string url = t.open(t.put(n.rel, "<html><body>" + n.rel + "</body></html>"));
    EXPECT_EQ(pathOf(url), n.urlPath) << n.rel;
    auto r = get(portOf(url), pathOf(url));
    EXPECT_EQ(r.status, 200) << n.rel;
    EXPECT_NE(r.body.find(n.rel), std::string::npos) << n.rel;
  }

  // A relative name is taken against the current folder.
  ASSERT_EQ(::chdir((t.home() + "/my docs").c_str()), 0);
  // "a b.html" has no leading slash, so it resolves against the working folder just set.
  EXPECT_EQ(pathOf(t.open("a b.html")), "/my%20docs/a%20b.html");
  // The working folder is moved out of the temporary home again, so nothing later resolves against
  // it.
  ASSERT_EQ(::chdir("/"), 0);
}

// Only segment contents are escaped; the / separators stay. A backslash becomes %5C while ; and &
// pass through. Each byte of the two non-ASCII characters is encoded with uppercase hex.
TEST(Sites, FileURLEncodesEachSegment) {
  EXPECT_EQ(app::fileURL(8080, "a/b c/d.html"), "http://127.0.0.1:8080/a/b%20c/d.html");
  EXPECT_EQ(app::fileURL(1, "x/a\\b;c&d.html"), "http://127.0.0.1:1/x/a%5Cb;c&d.html");
  EXPECT_EQ(app::fileURL(2, "名前.ferncast"), "http://127.0.0.1:2/%E5%90%8D%E5%89%8D.ferncast");
}

TEST(Sites, TheExampleIsWrittenOnceAndNeverOverwrittenAndTheBackupsFolderOpens) {
  App t;
  t.a().openExample();
  std::string path = t.home() + "/ferncast/examples/welcome.ferncast";
  std::string written = testsupport::readFile(path);
  EXPECT_EQ(written, std::string(app::welcomeDocument()));
  EXPECT_NE(written.find("<title>Welcome to Fern Cast</title>"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, with the file-type bits masked off.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(t.opened().size(), 1u);
  EXPECT_EQ(pathOf(t.opened()[0]), "/ferncast/examples/welcome.ferncast");

  testsupport::writeFile(path, "<html><body>mine</body></html>");
  // A second call finds the file already there. It leaves the user's edit untouched but still
  // opens it, so the count goes to two.
  t.a().openExample();
  EXPECT_EQ(testsupport::readFile(path), "<html><body>mine</body></html>");
  EXPECT_EQ(t.opened().size(), 2u);

  // The backups folder opens with the same handler, created when missing.
  t.a().openBackups();
  ASSERT_EQ(t.opened().size(), 3u);
  // The backups entry is a plain folder path, not an http URL, and it lives under the config
  // folder.
  EXPECT_EQ(t.opened()[2], t.configDir() + "/versions");
  EXPECT_TRUE(util::isDirectory(t.configDir() + "/versions"));
}

// Both outer and inner are trusted. The inner folder also has a remembered port. At start, only
// the outermost trusted folder gets a site, and the nested folder's port is held with a recovery
// page instead of serving documents.
TEST(Sites, TrustedFoldersGetTheirSiteAtStartAndTheOutermostServesNestedOnes) {
  App t;
  std::string outer = t.home() + "/proj", inner = t.home() + "/proj/sub";
  t.put("proj/sub/doc.html");
  t.put("proj/notes.txt", "plain notes");
  t.trust(outer, platform::DirIdentity(outer));
  t.trust(inner, platform::DirIdentity(inner));
  auto holder = http::listenLoopback(0).value();
  int innerPort = http::localPort(holder.get()).value();
  // Replacing the holder with an empty descriptor closes the listener, so the port is free for the
  // app to hold.
  holder = util::UniqueFd();  // free again, to be parked
  t.a().rt.cfg->RememberSitePort(inner, innerPort);

  t.a().startSites();
  // One site, for outer. Inner is nested inside it, so it gets no site of its own.
  ASSERT_EQ(t.siteCount(), 1u);
  int outerPort = t.a().sites[0]->port;
  EXPECT_TRUE(t.logged(fmt::format("Trusted folder {} listening on 127.0.0.1:{}", outer, outerPort)));
  EXPECT_TRUE(t.logged(fmt::format("Holding remembered port {} for {} (recovery page)", innerPort, inner)));
  EXPECT_EQ(t.a().rt.cfg->SitePort(outer), outerPort);

  // The trusted root arrives with the first connection.
  EXPECT_FALSE(t.a().sites[0]->sessions->TrustedCovers(outer + "/notes.txt"));
  auto asset = get(outerPort, "/proj/notes.txt");
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.body, "plain notes") << asset.raw;
  EXPECT_TRUE(t.a().sites[0]->sessions->TrustedCovers(outer + "/notes.txt"));

  // A document in the nested folder is served by the outer folder's site; the parked port stays.
  std::string url = t.open(inner + "/doc.html");
  EXPECT_EQ(portOf(url), outerPort);
  // The held port answers, but it does not serve documents: the nested document is 404 there.
  EXPECT_EQ(get(innerPort, "/proj/sub/doc.html").status, 404);
  EXPECT_TRUE(t.a().routeTrusted(inner + "/doc.html").has_value());
  EXPECT_TRUE(t.a().trustedCovers(inner + "/other.html"));
  EXPECT_TRUE(t.a().trustedLive(inner + "/other.html"));
  // A folder that is not trusted is neither live nor routed as trusted, even once a file exists in
  // it.
  EXPECT_FALSE(t.a().trustedLive(t.home() + "/elsewhere/x.html"));
  EXPECT_FALSE(t.a().routeTrusted(t.put("elsewhere/x.html")).has_value());
}

TEST(Sites, TrustedFoldersThatAreMissingOrReplacedGetNoSite) {
  App t;
  std::string gone = t.home() + "/gone", replaced = t.home() + "/replaced";
  testsupport::makeDirs(replaced);
  // Recorded for the folder that stood here before (another device and inode).
  std::string oldIdentity = "1:ffffffffffffff7f";
  ASSERT_NE(platform::DirIdentity(replaced), oldIdentity);
  // gone is never created, so it takes the missing branch whatever identity is recorded.
  t.trust(gone, "1:00");
  t.trust(replaced, oldIdentity);
  t.a().rt.cfg->RememberSitePort(replaced, 1);  // handled: its port stays unbound, never parked

  t.a().startSites();
  EXPECT_EQ(t.siteCount(), 0u);
  EXPECT_TRUE(t.logged("Trusted folder " + gone + " is missing; leaving its port unbound"));
  EXPECT_TRUE(t.logged("Trusted folder " + replaced + " failed its identity check; leaving its port unbound"));
  // Neither folder passed its checks, so the port recorded for replaced is never held.
  EXPECT_EQ(t.log().find("Holding remembered port"), std::string::npos);

  // Its documents are routed like those of any folder: anchored at their own folder, not trusted.
  std::string url = t.open(t.put("replaced/deep/doc.html"));
  ASSERT_FALSE(url.empty());
  std::lock_guard lk(t.a().mu);
  ASSERT_EQ(t.a().sites.size(), 1u);
  // The site is anchored at deep, the document's own folder, not at the trusted root replaced, and
  // it is not marked trusted.
  EXPECT_EQ(t.a().sites[0]->anchor, replaced + "/deep");
  EXPECT_FALSE(t.a().sites[0]->trusted.load());
}
