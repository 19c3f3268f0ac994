/*
 * Exercises session::Manager together with the session::File records it hands out. Register
 * resolves a document path inside the home folder, returns one shared record per resolved path,
 * and ORs the Via bits of every way the path was reached. Only an opened document installs its
 * folder as an asset root. Roots can also come from GrantReadRoot, GrantCanonicalRoot and
 * InstallTrustedRoot, and each reason is revoked separately. assetRoot and OpenAsset pick the
 * longest covering root. The File tests check the observation, write and receipt bookkeeping and
 * the record's lock.
 */
#include "session/manager.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <thread>

#include "fixture.hpp"

namespace {

using session::Manager;
using session::ViaLinked;
using session::ViaOpened;
using sessiontest::CaseRule;
using sessiontest::HomeTest;

// How many of this process's descriptors name `path`.
int descriptorsOn(const std::string& path) {
  // Counts the entries of /proc/self/fd whose link text equals `path` exactly, so `path` must be
  // the resolved spelling the kernel reports.
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* e = ::readdir(d)) {
    char target[PATH_MAX];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(link.c_str(), target, sizeof target);
    // readlink does not add a terminating NUL, so only `len` bytes are compared. The "." and ".."
    // entries are not links; readlink fails on them and they are skipped.
    if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) ++n;
  }
  ::closedir(d);
  return n;
}

using ManagerTest = HomeTest;

// Registering the same document first through a linked folder and then directly returns the same
// record, and both Via bits accumulate on it.
TEST_F(ManagerTest, RegisteringThroughALinkAndDirectlyGivesOneToken) {
  file("proj/doc.html");
  link("proj", "alias");
  Manager m(home);

  auto first = m.Register(h("alias/doc.html"), ViaLinked);
  ASSERT_TRUE(first) << first.error().text();
  auto f = *first;
  // 43 characters drawn from the URL-safe base64 alphabet, with no padding character.
  EXPECT_EQ(f->Token.size(), 43u);
  EXPECT_EQ(f->Token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The record stores the link-resolved path and its path relative to home, not the spelling that
  // was passed in.
  EXPECT_EQ(f->AbsPath, h("proj/doc.html"));
  EXPECT_EQ(f->RelPath, "proj/doc.html");
  EXPECT_EQ(f->Name, "doc.html");
  EXPECT_EQ(m.Via(h("proj/doc.html")), ViaLinked);
  // Linked documents install no root.
  EXPECT_FALSE(m.assetRoot(h("proj/style.css")));

  // The second registration resolves to the same path, so it returns the existing record, checked
  // by pointer identity, instead of a new one.
  auto second = m.Register(h("proj/doc.html"), ViaOpened);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), f.get());
  EXPECT_EQ(m.Via(h("proj/doc.html")), ViaOpened | ViaLinked);
  // Now that the document has been opened, its folder "proj" serves "style.css" relative to
  // itself, and `opened` marks why the root exists.
  auto root = m.assetRoot(h("proj/style.css"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->root, h("proj"));
  EXPECT_EQ(root->rel, "style.css");
  EXPECT_TRUE(root->opened);

  auto regs = m.Registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].Path, h("proj/doc.html"));
  EXPECT_EQ(regs[0].Via, ViaOpened | ViaLinked);
  EXPECT_EQ(m.Lookup(f->Token), f);
  EXPECT_EQ(m.LookupByPath(h("proj/doc.html")), f);
  // LookupByPath matches only the exact resolved key and does not resolve links.
  EXPECT_EQ(m.LookupByPath(h("alias/doc.html")), nullptr);  // exact registered path only
  // A token with its first character dropped finds nothing, so lookups do not match on prefixes.
  EXPECT_EQ(m.Lookup(f->Token.substr(1)), nullptr);
  EXPECT_EQ(m.Via(h("proj/other.html")), 0);

  file("proj/two.html");
  auto other = m.Register(h("proj/two.html"), ViaOpened);
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->Token, f->Token);
}

// Home itself can never be a root, so an opened document directly in home installs none.
TEST_F(ManagerTest, ADocumentInTheHomeFolderInstallsNoRoot) {
  file("top.html");
  file("sibling.css");
  Manager m(home);
  auto f = m.Register(h("top.html"), ViaOpened);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ((*f)->RelPath, "top.html");
  EXPECT_FALSE(m.assetRoot(h("sibling.css")));
  // With no covering root, OpenAsset still succeeds but holds an empty optional, meaning "not
  // found" rather than a refusal.
  auto asset = m.OpenAsset(h("sibling.css"));
  ASSERT_TRUE(asset);
  EXPECT_FALSE(asset->has_value());
}

TEST_F(ManagerTest, RegisterRefusals) {
  file("a.b/doc.html");
  file(".hidden/doc.html");
  file("a/b/.c/doc.html");
  file("cfg/ferncast/config.html");
  testsupport::writeFile(outside + "/doc.html", "SECRET");
  link(outside + "/doc.html", "out_link.html");
  link("../outside", "out_dir");
  Manager m(home);
  m.SetGuard(sessiontest::configGuard(h("cfg/ferncast")));

  // The embedded NUL follows a valid file name. 27 is the NUL plus the 26 bytes of
  // "/../../../outside/doc.html". The expected message prints the NUL as \x00.
  std::string nulPath = h("a.b/doc.html") + std::string("\0/../../../outside/doc.html", 27);
  struct Row {
    std::string path;
    // In the rows, paths reached through links are reported by their resolved target,
    // outside/doc.html, not by the link name.
    std::string message;  // the whole text, or its beginning when it ends in "…"
  } rows[] = {
      {outside + "/doc.html",
       "path \"" + outside + "/doc.html\" is outside home directory: path is outside home directory"},
      {h("out_link.html"),
       "path \"" + outside + "/doc.html\" is outside home directory: path is outside home directory"},
      {h("out_dir/doc.html"),
       "path \"" + outside + "/doc.html\" is outside home directory: path is outside home directory"},
      {h("a.b/../../outside/doc.html"),
       "path \"" + outside + "/doc.html\" is outside home directory: path is outside home directory"},
      {home, "path \"" + home + "\" is outside home directory: path is outside home directory"},
      {h(".hidden/doc.html"), "path \"" + h(".hidden/doc.html") + "\" contains a hidden component"},
      {h("a/b/.c/doc.html"), "path \"" + h("a/b/.c/doc.html") + "\" contains a hidden component"},
      {h("cfg/ferncast/config.html"),
       "path \"" + h("cfg/ferncast/config.html") + "\" is in a forbidden location"},
      {h("missing.html"), "cannot resolve path \"" + h("missing.html") + "\": lstat " + h("missing.html") +
                              ": No such file or directory"},
      {nulPath, "cannot resolve path \"" + h("a.b/doc.html") + "\\x00/../../../outside/doc.html\": …"},
      {h(std::string(5000, 'n')), "cannot resolve path …"},
  };
  for (const auto& r : rows) {
    auto got = m.Register(r.path, ViaOpened);
    ASSERT_FALSE(got) << r.path.substr(0, 100);
    std::string text = got.error().text();
    // "…" takes 3 bytes in UTF-8, so size() - 3 removes it and only the prefix before it is
    // compared.
    if (r.message.ends_with("…")) {
      EXPECT_EQ(text.substr(0, r.message.size() - 3), r.message.substr(0, r.message.size() - 3));
    } else {
      EXPECT_EQ(text, r.message);
    }
  }
  // The NUL path fails with errno EINVAL, while the hidden path fails as the manager's own
  // RefusedLocation with no errno.
  EXPECT_TRUE(m.Register(nulPath, ViaOpened).error().sysErrno() == EINVAL);
  EXPECT_TRUE(m.Register(h(".hidden/doc.html"), ViaOpened).error().is(util::ErrorKind::RefusedLocation));
  EXPECT_TRUE(m.Registrations().empty());
  // Failed registrations leave no root behind.
  EXPECT_FALSE(m.assetRoot(h("a.b/x")));

  // A folder whose name merely contains a dot is fine.
  EXPECT_TRUE(m.Register(h("a.b/doc.html"), ViaOpened));
}

// One folder can be a root for several reasons at once: read grant, trusted install and opened
// document. It stays a root until every reason is gone.
TEST_F(ManagerTest, RootReasonsAndRevocation) {
  file("proj/doc.html");
  file("proj/a.css", "a");
  Manager m(home);

  ASSERT_TRUE(m.GrantReadRoot(h("proj")));
  ASSERT_TRUE(m.InstallTrustedRoot(h("proj")));
  // The read grant and the trusted install of the same folder share a single open descriptor.
  EXPECT_EQ(descriptorsOn(h("proj")), 1);
  EXPECT_TRUE(m.TrustedCovers(h("proj/a.css")));
  EXPECT_FALSE(m.TrustedCovers(h("proj")));  // strictly inside

  // Revocation keys are exact strings, so the trailing slash matches nothing.
  m.RevokeReadRoot(h("proj/"));  // not the exact key: nothing happens
  m.RevokeReadRoot(h("proj"));
  ASSERT_TRUE(m.assetRoot(h("proj/a.css")));  // still trusted
  EXPECT_TRUE(m.TrustedCovers(h("proj/a.css")));
  m.RevokeTrustedRoot(h("proj"));
  EXPECT_FALSE(m.assetRoot(h("proj/a.css")));
  EXPECT_EQ(descriptorsOn(h("proj")), 0);

  // An opened document's folder stays a root when its grant is withdrawn.
  ASSERT_TRUE(m.Register(h("proj/doc.html"), ViaOpened));
  // Even after its canonical grant and its trusted install are both revoked, the folder of an
  // opened document remains a root, with `opened` set.
  ASSERT_TRUE(m.GrantCanonicalRoot(h("proj")));
  m.RevokeReadRoot(h("proj"));
  m.RevokeTrustedRoot(h("proj"));
  auto root = m.assetRoot(h("proj/a.css"));
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->opened);
  EXPECT_FALSE(m.TrustedCovers(h("proj/a.css")));
}

// Each row calls one of the three root-installing methods through a member pointer and checks the
// full error text.
TEST_F(ManagerTest, RootRefusals) {
  dir("proj");
  dir(".hidden/x");
  dir("cfg/ferncast");
  testsupport::makeDirs(outside + "/sub");
  link("../outside", "out_link");
  Manager m(home);
  m.SetGuard(sessiontest::configGuard(h("cfg/ferncast")));

  // "Outside home" covers home itself and anything whose resolved path leaves it.
  const std::string outsideWrap = " is outside home directory: path is outside home directory";
  struct Row {
    util::Status (Manager::*op)(const std::string&);
    std::string path;
    // GrantReadRoot failures mention lstat, which suggests it resolves the name.
    // GrantCanonicalRoot failures mention open, and its last row shows the opened folder's real
    // location being checked against home, which catches a link above the named folder.
    std::string message;
  } rows[] = {
      {&Manager::GrantReadRoot, outside, "read root \"" + outside + "\"" + outsideWrap},
      {&Manager::GrantReadRoot, h("out_link"), "read root \"" + outside + "\"" + outsideWrap},
      {&Manager::GrantCanonicalRoot, home, "read root \"" + home + "\"" + outsideWrap},
      {&Manager::InstallTrustedRoot, h("proj/../.."), "read root \"" + h("proj/../..") + "\"" + outsideWrap},
      {&Manager::GrantCanonicalRoot, h(".hidden/x"),
       "read root \"" + h(".hidden/x") + "\" contains a hidden component"},
      {&Manager::InstallTrustedRoot, h("cfg/ferncast"),
       "read root \"" + h("cfg/ferncast") + "\" is a forbidden root"},
      {&Manager::GrantReadRoot, h("cfg"), "read root \"" + h("cfg") + "\" is a forbidden root"},
      {&Manager::GrantReadRoot, h("nope"),
       "cannot resolve read root \"" + h("nope") + "\": lstat " + h("nope") + ": No such file or directory"},
      {&Manager::GrantCanonicalRoot, h("nope"),
       "cannot open read root \"" + h("nope") + "\": open " + h("nope") + ": No such file or directory"},
      // Said to be resolved but reaching outside through a link above it: the opened folder is checked.
      {&Manager::GrantCanonicalRoot, h("out_link/sub"),
       "cannot open read root \"" + h("out_link/sub") + "\": open " + h("out_link/sub") +
           ": folder resolves to " + outside + "/sub"},
  };
  for (const auto& r : rows) {
    auto st = (m.*r.op)(r.path);
    ASSERT_FALSE(st) << r.path;
    EXPECT_EQ(st.error().text(), r.message);
  }
  // None of the refused grants installed a root, and a valid grant still succeeds afterwards.
  EXPECT_FALSE(m.assetRoot(outside + "/sub/x"));
  EXPECT_FALSE(m.assetRoot(h("out_link/sub/x")));
  EXPECT_TRUE(m.GrantReadRoot(h("proj")));
}

// CanGrant only checks the path's text: a folder that does not exist yet passes. Home, hidden
// names, paths outside home, the configuration folder and every folder above or below it all fail.
TEST_F(ManagerTest, CanGrant) {
  dir("proj");
  Manager m(home);
  m.SetGuard(sessiontest::configGuard(h("cfg/ferncast")));
  EXPECT_TRUE(m.CanGrant(h("proj")));
  EXPECT_TRUE(m.CanGrant(h("not/yet/there")));  // lexical only
  EXPECT_FALSE(m.CanGrant(home));
  EXPECT_FALSE(m.CanGrant(h("a/.b")));
  EXPECT_FALSE(m.CanGrant(outside));
  EXPECT_FALSE(m.CanGrant(h("cfg")));
  EXPECT_FALSE(m.CanGrant(h("cfg/ferncast/versions")));
}

// When roots nest, the innermost one serves the file, and the relative part is computed from it.
TEST_F(ManagerTest, TheLongestRootServesAndOpensAreRelativeToIt) {
  file("proj/top.css", "outer");
  file("proj/inner/a/x.css", "inner");
  Manager m(home);
  ASSERT_TRUE(m.GrantReadRoot(h("proj")));
  ASSERT_TRUE(m.InstallTrustedRoot(h("proj/inner")));

  auto inner = m.assetRoot(h("proj/inner/a/x.css"));
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->root, h("proj/inner"));
  EXPECT_EQ(inner->rel, "a/x.css");
  // A trusted install is not an opened document, so `opened` is false.
  EXPECT_FALSE(inner->opened);
  auto outer = m.assetRoot(h("proj/top.css"));
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->root, h("proj"));
  EXPECT_EQ(outer->rel, "top.css");
  // The inner root itself lies in the outer one.
  EXPECT_EQ(m.assetRoot(h("proj/inner"))->root, h("proj"));
  // "projX" only shares a prefix with "proj", and roots match on whole path components.
  EXPECT_FALSE(m.assetRoot(h("projX/top.css")));

  auto fd = m.OpenAsset(h("proj/inner/a/x.css"));
  ASSERT_TRUE(fd && fd->has_value());
  EXPECT_EQ(sessiontest::readAll((*fd)->get()), "inner");
}

// The fixture starts with case mattering. The local CaseRule switches to ignoring case mid-test,
// and the same granted root then matches "PROJ". This shows that the rule is applied when the
// lookup happens, not when the root is granted.
TEST_F(ManagerTest, RootsFollowTheLetterCaseRule) {
  file("proj/a.css");
  Manager m(home);
  ASSERT_TRUE(m.GrantReadRoot(h("proj")));
  EXPECT_FALSE(m.assetRoot(h("PROJ/a.css")));
  CaseRule ignore(true);
  auto root = m.assetRoot(h("PROJ/a.css"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->root, h("proj"));
  EXPECT_EQ(root->rel, "a.css");
}

// RevokeAll drops every token, every path key and every root, and closes the root descriptors.
TEST_F(ManagerTest, RevokeAllForgetsEveryTokenAndRoot) {
  file("proj/doc.html");
  file("other/doc.html");
  Manager m(home);
  auto a = m.Register(h("proj/doc.html"), ViaOpened);
  auto b = m.Register(h("other/doc.html"), ViaLinked);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(m.InstallTrustedRoot(h("other")));
  m.RevokeAll();
  EXPECT_EQ(m.Lookup((*a)->Token), nullptr);
  EXPECT_EQ(m.Lookup((*b)->Token), nullptr);
  EXPECT_EQ(m.LookupByPath(h("proj/doc.html")), nullptr);
  EXPECT_TRUE(m.Registrations().empty());
  EXPECT_FALSE(m.assetRoot(h("proj/x")));
  EXPECT_FALSE(m.TrustedCovers(h("other/x")));
  EXPECT_EQ(descriptorsOn(h("proj")) + descriptorsOn(h("other")), 0);
  // A holder keeps a usable record; registering again gives a new token.
  EXPECT_EQ((*a)->Name, "doc.html");
  auto again = m.Register(h("proj/doc.html"), ViaOpened);
  ASSERT_TRUE(again);
  EXPECT_NE((*again)->Token, (*a)->Token);
}

// The test holds the record's lock while calling the accessors, because File is lockable.
TEST(File, ObservationsWritesAndReceipts) {
  session::File f("t", "/h/a.html", "a.html", "a.html");
  std::lock_guard lock(f);
  EXPECT_FALSE(f.Observed());
  // Only the first observation returns true. It seeds both the last server write and the last
  // stable observation, so a later call changes neither.
  EXPECT_TRUE(f.NoteFirstObservation("h1"));
  EXPECT_EQ(f.LastServerWrite(), "h1");
  EXPECT_EQ(f.LastStableObservation(), "h1");
  EXPECT_TRUE(f.Observed());
  EXPECT_FALSE(f.NoteFirstObservation("h2"));
  EXPECT_EQ(f.LastServerWrite(), "h1");

  f.RecordStableObservation("h1");
  EXPECT_FALSE(f.ExternalWriteSinceOwnWrite());
  // A stable observation that differs from the last server write counts as an external write. A
  // later RecordServerWrite clears that and also sets the stable observation.
  f.RecordStableObservation("ext");
  EXPECT_TRUE(f.ExternalWriteSinceOwnWrite());
  EXPECT_EQ(f.LastStableObservation(), "ext");
  EXPECT_EQ(f.LastServerWrite(), "h1");
  f.RecordServerWrite("h3");
  EXPECT_FALSE(f.ExternalWriteSinceOwnWrite());
  EXPECT_EQ(f.LastStableObservation(), "h3");

  EXPECT_FALSE(f.WrittenByThisHost());
  f.NoteWriteByThisHost();
  EXPECT_TRUE(f.WrittenByThisHost());

  // An empty etag never finds a receipt. Recording an empty receipt id for an etag clears that
  // etag's receipt.
  EXPECT_EQ(f.SaveReceiptFor(""), "");
  f.RecordSaveReceipt("save-1", "etag1");
  EXPECT_EQ(f.SaveReceiptFor("etag1"), "save-1");
  EXPECT_EQ(f.SaveReceiptFor("etag2"), "");
  f.RecordSaveReceipt("", "etag1");
  EXPECT_EQ(f.SaveReceiptFor("etag1"), "");

  f.SetHistoryKey("id:one");
  f.SetHistoryKey("id:two");
  // The history key keeps the first value set and ignores later ones.
  EXPECT_EQ(f.HistoryKey(), "id:one");
}

// The second TryLock runs on another thread, so the result shows exclusion between holders without
// relocking on the owning thread.
TEST(File, WriteLockExcludesOtherHolders) {
  session::File f("t", "/h/a.html", "a.html", "a.html");
  f.Lock();
  bool got = true;
  std::thread([&] { got = f.TryLock(); }).join();
  EXPECT_FALSE(got);
  f.Unlock();
  std::thread([&] {
    got = f.TryLock();
    // The thread unlocks after a successful TryLock, so the record is not left held.
    if (got) f.Unlock();
  }).join();
  EXPECT_TRUE(got);
}

}  // namespace
