// A version tree changed behind the store's back: links, files and junk where folders and versions
// should be, and meta.json files that are not what they claim. The store refuses or skips them and
// never reads or writes through a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "fixture.hpp"
#include "versions/meta.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::writeFile;
using versionstest::names;
using versionstest::StoreTest;

// Everything below `dir`, names and contents, for before/after comparisons.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& n : names(dir))
    out[n] = util::isDirectory(dir + "/" + n) ? "<dir>" : readFile(dir + "/" + n);
  return out;
}

TEST_F(StoreTest, RefusesABaseFolderThatIsNotAFolder) {
  struct Case {
    const char* kind;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"link", [&] { ASSERT_EQ(::symlink(outside.c_str(), base.c_str()), 0); },
       "\"versions\" is a symlink, not a directory"},
      {"file", [&] { writeFile(base, "x"); }, "\"versions\" is not a directory"},
  };
  const std::string doc = h("doc.html"), key = pathKey(doc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    testsupport::makeDirs(config);
    c.make();
    store = makeStore();
    auto b = store->Backup(key, doc, "x");
    EXPECT_FALSE(b.created);
    ASSERT_FALSE(b.status);
    EXPECT_EQ(b.status.error().text(), c.error);
    EXPECT_EQ(store->List(key, doc).error().text(), c.error);
    EXPECT_EQ(store->Dir().error().text(), c.error);
    EXPECT_FALSE(store->ResolveIdentity(h("a.ferncast"), ""));
    store->PruneAll();
    EXPECT_TRUE(names(outside).empty());
    ASSERT_EQ(::unlink(base.c_str()), 0);
  }
}

TEST_F(StoreTest, RefusesAHistoryFolderReplacedByALinkOrFile) {
  const std::string doc = h("doc.html"), key = pathKey(doc);
  backupOK(key, doc, "mine");
  const std::string folder = folderOf(key), path = base + "/" + folder;
  const std::string entry = listNames(key, doc)[0];

  // The look-alike outside: the same meta.json and an entry of the same name with other bytes.
  writeFile(outside + "/meta.json", readFile(path + "/meta.json"));
  writeFile(outside + "/" + entry, "outside");
  ASSERT_EQ(::rename(path.c_str(), (config + "/moved-away").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
  auto before = snapshot(outside);

  const std::string symlinkError = util::quote(folder) + " is a symlink, not a directory";
  clock.advance(1s);
  EXPECT_EQ(store->Backup(key, doc, "new").status.error().text(), symlinkError);
  EXPECT_EQ(store->List(key, doc).error().text(), symlinkError);
  EXPECT_EQ(store->Read(key, doc, entry).error().text(), symlinkError);
  EXPECT_FALSE(store->SetProvisional(key, doc, true));
  EXPECT_FALSE(store->HasHistory(key, doc));
  clock.advance(61 * 24h);
  store->MaybePrune(key, doc);
  store->PruneAll();
  EXPECT_EQ(snapshot(outside), before);

  // A later start does not take the link for a history: the key gets a folder of its own.
  store = makeStore();
  backupOK(key, doc, "new");
  EXPECT_EQ(listNames(key, doc).size(), 1u);
  EXPECT_TRUE(util::isDirectory(base + "/" + folder + "-2"));
  EXPECT_EQ(snapshot(outside), before);

  // A plain file in the folder's place.
  const std::string other = h("other.html"), otherKey = pathKey(other);
  backupOK(otherKey, other, "x");
  const std::string otherFolder = folderOf(otherKey);
  ASSERT_TRUE(util::removeAll(base + "/" + otherFolder));
  writeFile(base + "/" + otherFolder, "not a folder");
  EXPECT_EQ(store->Backup(otherKey, other, "y").status.error().text(),
            util::quote(otherFolder) + " is not a directory");
  EXPECT_EQ(readFile(base + "/" + otherFolder), "not a folder");
}

TEST_F(StoreTest, SkipsJunkInsideAHistoryFolder) {
  const auto t0 = versionstest::baseTime();
  const std::string doc = h("doc.html"), key = pathKey(doc);
  fill(key, doc, t0, 3);
  const std::string folder = base + "/" + folderOf(key);
  writeFile(outside + "/secret", "secret");
  const std::string linked = versions::entryName(t0 - 2h, 0), sub = versions::entryName(t0 - 3h, 0);
  for (const char* junk : {"notes.txt", "2025-01-31.html", ".ferncast-ver-stale", "meta.json.bak",
                           "2025-01-31-09-05-07-042+0100.html~", "2025-01-31-09-05-07-042+0100-1.html"})
    writeFile(folder + "/" + junk, "junk");
  ASSERT_EQ(::symlink((outside + "/secret").c_str(), (folder + "/" + linked).c_str()), 0);
  testsupport::makeDirs(folder + "/" + sub);
  writeFile(folder + "/" + sub + "/" + versions::entryName(t0 - 4h, 0), "nested");
  auto planted = snapshot(folder);

  auto list = listNames(key, doc);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(store->Read(key, doc, linked).error().text(), "version is not a regular file");
  EXPECT_EQ(store->Read(key, doc, sub).error().text(), "version is not a regular file");

  // The newest entry is what "identical" is measured against; junk does not count.
  backupOK(key, doc, "v2@" + std::to_string(t0.time_since_epoch().count()), false);

  // Pruning 25 old versions deletes versions only.
  fill(key, doc, t0 + 1h, 25);
  clock.set(t0 + 70 * 24h);
  store->MaybePrune(key, doc);
  EXPECT_EQ(listNames(key, doc).size(), 20u);
  auto after = snapshot(folder);
  for (const auto& [name, content] : planted) {
    if (name != "meta.json" && !versions::ParseEntryName(name).has_value()) {
      EXPECT_EQ(after[name], content) << name;
    }
  }
  EXPECT_TRUE(util::pathExists(folder + "/" + linked));
  EXPECT_TRUE(util::isDirectory(folder + "/" + sub));
  EXPECT_EQ(readFile(outside + "/secret"), "secret");
}

// Folders whose meta.json cannot be trusted are not indexed: the key they claim gets a new folder, and
// the planted folder is left as it was.
TEST_F(StoreTest, IgnoresMetaJsonThatIsGarbageOrNotAFile) {
  writeFile(outside + "/meta.json", "{}");
  struct Case {
    const char* what;
    std::function<void(const std::string& meta, const std::string& validJson)> make;
  } cases[] = {
      {"empty", [](const std::string& m, const std::string&) { writeFile(m, ""); }},
      {"garbage", [](const std::string& m, const std::string&) { writeFile(m, "\x01\xff{{"); }},
      {"array", [](const std::string& m, const std::string&) { writeFile(m, "[]"); }},
      {"key of the wrong type",
       [](const std::string& m, const std::string&) { writeFile(m, "{\"key\": 7}"); }},
      {"empty key", [](const std::string& m, const std::string&) { writeFile(m, "{\"key\": \"\"}"); }},
      {"truncated",
       [](const std::string& m, const std::string& v) { writeFile(m, v.substr(0, v.size() - 2)); }},
      {"huge", [](const std::string& m,
                  const std::string& v) { writeFile(m, v + std::string(versions::kMaxMetaSize, ' ')); }},
      {"link",
       [&](const std::string& m, const std::string& v) {
         writeFile(outside + "/meta.json", v);
         ASSERT_EQ(::symlink((outside + "/meta.json").c_str(), m.c_str()), 0);
       }},
      {"folder", [](const std::string& m, const std::string&) { ASSERT_EQ(::mkdir(m.c_str(), 0700), 0); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string doc = h("doc" + std::to_string(++n) + ".html"), key = pathKey(doc);
    backupOK(key, doc, "planted");
    const std::string folder = folderOf(key), path = base + "/" + folder;
    std::string valid = readFile(path + "/meta.json");
    ASSERT_EQ(::unlink((path + "/meta.json").c_str()), 0);
    c.make(path + "/meta.json", valid);
  }
  auto plantedOutside = snapshot(outside);
  store = makeStore();
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string doc = h("doc" + std::to_string(++n) + ".html"), key = pathKey(doc);
    EXPECT_FALSE(store->HasHistory(key, doc));
    backupOK(key, doc, "planted");  // not compared with the planted folder's entry
    EXPECT_EQ(listNames(key, doc).size(), 1u);
    EXPECT_TRUE(util::isDirectory(base + "/" + versions::displayBase(doc, key) + "-2"));
  }
  EXPECT_EQ(snapshot(outside), plantedOutside);
}

// The history folder flips between the real folder and a link to a look-alike outside while the store
// works: whatever each call answers, nothing is read from or written to the outside.
TEST_F(StoreTest, NeverFollowsAFolderSwappedForALink) {
  const std::string doc = h("doc.html"), key = pathKey(doc);
  backupOK(key, doc, "mine");
  const std::string folder = folderOf(key), path = base + "/" + folder, decoy = base + "/decoy";
  const std::string entry = listNames(key, doc)[0];
  writeFile(outside + "/meta.json", readFile(path + "/meta.json"));
  writeFile(outside + "/" + entry, "outside");
  ASSERT_EQ(::symlink(outside.c_str(), decoy.c_str()), 0);
  auto before = snapshot(outside);

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop.load()) ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE);
  });
  for (int i = 0; i < 150; ++i) {
    clock.advance(1ms);
    (void)store->Backup(key, doc, "v" + std::to_string(i));
    if (auto r = store->Read(key, doc, entry)) {
      EXPECT_EQ(*r, "mine");
    }
    (void)store->List(key, doc);
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(snapshot(outside), before);
}

}  // namespace
