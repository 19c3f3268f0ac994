/*
 * Tests how the version store writes, names, lists and reads document histories on disk. The
 * StoreTest fixture supplies a settable clock, an identity generator and separate home, base and
 * outside folders. backupOK takes the key, the document path, the content and whether an entry
 * should be written, and folderOf finds a key's folder. The tests check file modes, sequence
 * numbers when the clock repeats or goes back, and that nothing already at a chosen name is
 * replaced. They also check the meta.json layout and provisional mark, and that .ferncast
 * identities follow a moved file but not a copy.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fixture.hpp"
#include "util/crypto.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::writeFile;
using versionstest::names;
using versionstest::StoreTest;

// lstat reports the mode of a link itself, not its target. The mask keeps the permission and
// special bits and drops the file-type bits.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Looks for leftover files carrying the temporary-file prefix that ReadRefusesNonVersions also
// passes to Read.
bool hasTemp(const std::string& dir) {
  for (const auto& n : names(dir))
    if (util::startsWith(n, ".ferncast-ver-")) return true;
  return false;
}

// The name the store gives a version taken at the fixture's clock.
std::string nameAt(util::SystemTime t, int64_t seq = 0) {
  return versions::entryName(t, seq);
}

TEST_F(StoreTest, BackupKeepsEachNewStateOnce) {
  const std::string doc = h("doc.html"), key = pathKey(doc);
  EXPECT_FALSE(store->HasHistory(key, doc));
  backupOK(key, doc, "one");
  backupOK(key, doc, "one", false);  // identical to the newest: nothing written
  clock.advance(1s);
  backupOK(key, doc, "two");
  clock.advance(1s);
  backupOK(key, doc, "one");  // equal to an older entry but not to the newest
  EXPECT_TRUE(store->HasHistory(key, doc));

  auto list = store->List(key, doc);
  ASSERT_TRUE(list);
  // List is newest first: index 0 is the last backup, taken at clock.now(), and index 2 is the
  // first, taken at baseTime. Size is the byte count, 3 for "two".
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, nameAt(clock.now()));
  EXPECT_EQ((*list)[2].Name, nameAt(versionstest::baseTime()));
  EXPECT_EQ((*list)[1].Size, 3);
  auto second = store->Read(key, doc, (*list)[1].Name);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "two");

  std::string folder = base + "/" + folderOf(key);
  // The base folder and each history folder are 0700, and each entry is 0600.
  EXPECT_EQ(modeOf(base), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder + "/" + (*list)[0].Name), 0600u);
  EXPECT_FALSE(hasTemp(folder));
}

// When the millisecond repeats, or the clock goes back before the newest entry, the store reuses
// the newest entry's time with the next sequence. a, b and c become t0 with sequences 0, 1 and 2,
// and d becomes t0 with sequence 3.
TEST_F(StoreTest, SequenceWhenTheClockStandsStillOrGoesBack) {
  const std::string doc = h("doc.html"), key = pathKey(doc);
  const auto t0 = versionstest::baseTime();
  backupOK(key, doc, "a");
  backupOK(key, doc, "b");  // same millisecond
  clock.advance(300us);     // still the same millisecond
  backupOK(key, doc, "c");
  clock.set(t0 - 1h);  // set back
  backupOK(key, doc, "d");
  clock.set(t0 + 1s);
  backupOK(key, doc, "e");
  EXPECT_EQ(listNames(key, doc), (std::vector<std::string>{nameAt(t0 + 1s), nameAt(t0, 3), nameAt(t0, 2),
                                                           nameAt(t0, 1), nameAt(t0)}));
  // The backup taken after the clock was set back is filed under t0 with sequence 3, not under t0
  // minus one hour.
  EXPECT_EQ(*store->Read(key, doc, nameAt(t0, 3)), "d");
}

// Something already holding the next name is never replaced: the version takes the next sequence
// number, with hard links and with the rename fallback alike.
TEST_F(StoreTest, NeverOverwritesAnExistingName) {
  // The link squatter points here; the content check at the end shows nothing was written through
  // the link.
  writeFile(outside + "/target", "outside");
  struct Squatter {
    const char* kind;
    std::function<void(const std::string&)> make;
  } squatters[] = {
      {"link",
       [&](const std::string& p) { ASSERT_EQ(::symlink((outside + "/target").c_str(), p.c_str()), 0); }},
      {"dangling link", [&](const std::string& p) { ASSERT_EQ(::symlink("nowhere", p.c_str()), 0); }},
      {"folder", [&](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      {"fifo", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  int n = 0;
  // Each squatter kind runs once with hard links and once with the forced rename fallback, each
  // time on its own document so the histories stay apart.
  for (bool fallback : {false, true}) {
    store->forceRenameFallbackForTesting(fallback);
    for (const auto& s : squatters) {
      SCOPED_TRACE(std::string(s.kind) + (fallback ? " (rename)" : " (link)"));
      const std::string doc = h("doc" + std::to_string(++n) + ".html"), key = pathKey(doc);
      clock.advance(1s);
      backupOK(key, doc, "first");
      clock.advance(1s);
      std::string folder = base + "/" + folderOf(key);
      // The squatter sits at exactly the name the next backup would take, clock.now() with
      // sequence 0, so the store has to move on to sequence 1.
      s.make(folder + "/" + nameAt(clock.now()));
      backupOK(key, doc, "second");
      auto list = listNames(key, doc);
      // Two entries are listed because the squatter is not a regular file and so is not listed.
      ASSERT_EQ(list.size(), 2u);
      EXPECT_EQ(list[0], nameAt(clock.now(), 1));
      EXPECT_EQ(*store->Read(key, doc, list[0]), "second");
      EXPECT_FALSE(hasTemp(folder));
    }
  }
  EXPECT_EQ(readFile(outside + "/target"), "outside");
}

TEST_F(StoreTest, MetaJsonFormAndProvisionalMark) {
  const std::string doc = h("my <notes>.html"), key = pathKey(doc);
  backupOK(key, doc, "x");
  std::string meta = base + "/" + folderOf(key) + "/meta.json";
  // Keys come in the fixed order name, absPath, key, updatedAt with two-space indents. updatedAt
  // is UTC to the whole second, so baseTime's .042 is dropped.
  const std::string plain = "{\n  \"name\": \"my \\u003cnotes\\u003e.html\",\n  \"absPath\": \"" + home +
                            "/my \\u003cnotes\\u003e.html\",\n  \"key\": \"" + key +
                            "\",\n  \"updatedAt\": \"2025-01-31T08:05:07Z\"\n}";
  EXPECT_EQ(readFile(meta), plain);

  clock.advance(1h);
  ASSERT_TRUE(store->SetProvisional(key, doc, true));
  std::string marked = readFile(meta);
  // Marking rewrites updatedAt to the current clock, an hour later, and puts provisional after it.
  EXPECT_NE(marked.find("\"updatedAt\": \"2025-01-31T09:05:07Z\",\n  \"provisional\": true\n}"),
            std::string::npos)
      << marked;
  // Unmarking removes the field instead of writing false.
  ASSERT_TRUE(store->SetProvisional(key, doc, false));
  EXPECT_EQ(readFile(meta).find("provisional"), std::string::npos);

  // Any backup clears the mark, even one that writes no entry.
  ASSERT_TRUE(store->SetProvisional(key, doc, true));
  backupOK(key, doc, "x", false);
  EXPECT_EQ(readFile(meta).find("provisional"), std::string::npos);
  EXPECT_FALSE(hasTemp(util::dirName(meta)));

  // No history: nothing to mark. Unreadable meta.json: the failure is returned.
  EXPECT_EQ(store->SetProvisional(pathKey(h("none.html")), h("none.html"), true).error().text(),
            "no version history for this file");
  // A key of the wrong type makes meta.json unusable, so SetProvisional fails instead of rewriting
  // the file.
  writeFile(meta, "{\"key\": 5}");
  EXPECT_FALSE(store->SetProvisional(key, doc, true));
}

TEST_F(StoreTest, ListAndReadWithoutHistory) {
  const std::string doc = h("doc.html"), key = pathKey(doc);
  // A key with no history lists as empty, not as an error.
  auto empty = store->List(key, doc);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(util::pathExists(config));  // looking creates nothing

  auto r = store->Read(key, doc, nameAt(clock.now()));
  ASSERT_FALSE(r);
  // Another document's backup makes the base folder exist, so the check below covers a present
  // base that has no folder for this key.
  backupOK(pathKey(h("other.html")), h("other.html"), "x");
  EXPECT_TRUE(store->List(key, doc)->empty());
  EXPECT_EQ(store->Read(key, doc, nameAt(clock.now())).error().text(), "no version history for this file");
}

TEST_F(StoreTest, ReadRefusesNonVersions) {
  const std::string doc = h("doc.html"), key = pathKey(doc);
  backupOK(key, doc, "x");
  std::string folder = base + "/" + folderOf(key);
  writeFile(outside + "/secret", "secret");

  // Names are checked before any file is touched. Traversal, the temporary prefix, a missing
  // extension and subpaths all fail with the parse error.
  for (const char* n : {"meta.json", "../meta.json", "..", "", ".ferncast-ver-1",
                        "2025-01-31-09-05-07-042+0100", "sub/2025-01-31-09-05-07-042+0100.html"})
    EXPECT_EQ(store->Read(key, doc, n).error().text(), "invalid version name") << n;

  // Valid names backed by files that are not regular or are too large. Each is one second further
  // back, so none of them collides with the real entry.
  struct Planted {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string error;
  } planted[] = {
      {nameAt(clock.now() - 1s),
       [&](const std::string& p) { ASSERT_EQ(::symlink((outside + "/secret").c_str(), p.c_str()), 0); },
       "version is not a regular file"},
      {nameAt(clock.now() - 2s), [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "version is not a regular file"},
      {nameAt(clock.now() - 3s), [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "version is not a regular file"},
      {nameAt(clock.now() - 4s),
       [](const std::string& p) {
         writeFile(p, "");
         // truncate grows an empty file to one byte over the limit without writing that many
         // bytes.
         ASSERT_EQ(::truncate(p.c_str(), versions::kMaxVersionSize + 1), 0);
       },
       "version is larger than 52428800 bytes"},
  };
  for (const auto& p : planted) {
    p.make(folder + "/" + p.name);
    auto r = store->Read(key, doc, p.name);
    ASSERT_FALSE(r) << p.name;
    EXPECT_EQ(r.error().text(), p.error);
  }
  // Exactly at the limit is fine.
  std::string atLimit = nameAt(clock.now() - 5s);
  writeFile(folder + "/" + atLimit, "");
  ASSERT_EQ(::truncate((folder + "/" + atLimit).c_str(), versions::kMaxVersionSize), 0);
  auto big = store->Read(key, doc, atLimit);
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->size(), static_cast<size_t>(versions::kMaxVersionSize));

  // The listing shows the regular files only.
  EXPECT_EQ(listNames(key, doc),
            (std::vector<std::string>{nameAt(clock.now()), nameAt(clock.now() - 4s), atLimit}));
}

TEST_F(StoreTest, FolderNamesFollowTheDocumentAndAvoidCollisions) {
  const std::string odd = h("\xe6\x97\xa5\xe6\x9c\xac.html"), oddKey = pathKey(odd);
  backupOK(oddKey, odd, "x");
  // A stem with nothing usable falls back to "file" plus the key's hash prefix.
  EXPECT_EQ(folderOf(oddKey), "file-" + util::sha256Hex(oddKey).substr(0, 8));

  // A folder already holding the name (another key's, or anything) pushes the new one to "-2", "-3".
  const std::string doc = h("notes.html"), key = pathKey(doc);
  std::string want = versions::displayBase(doc, key);
  testsupport::makeDirs(base + "/" + want);
  writeFile(base + "/" + want + "-2", "a file");
  // The folder at want and the plain file at want-2 both count as taken, so the first free suffix
  // is 3.
  backupOK(key, doc, "x");
  EXPECT_EQ(folderOf(key), want + "-3");
}

TEST_F(StoreTest, MovedFerncastKeepsItsHistory) {
  // A .ferncast key comes from the identity, not the path, so moving the file keeps both the key
  // and the history.
  const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", key = "id:" + id;
  const std::string a = h("a.ferncast"), b = h("sub/b.ferncast");
  writeFile(a, "doc");
  auto r = store->ResolveIdentity(a, id);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, id);
  // made is false because the given attribute was claimed and no new identity was generated.
  EXPECT_FALSE(r->made);
  backupOK(key, a, "v1");

  // Moved on disk to another folder and name.
  testsupport::makeDirs(h("sub"));
  ASSERT_EQ(::rename(a.c_str(), b.c_str()), 0);
  r = store->ResolveIdentity(b, util::asciiLower(id));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, id);
  EXPECT_FALSE(r->made);
  // Resolving after the move records the new path in meta.json right away, but the folder keeps
  // its old name until the next access.
  std::string oldFolder = folderOf(key);
  EXPECT_EQ(oldFolder, versions::displayBase(a, key));
  EXPECT_NE(readFile(base + "/" + oldFolder + "/meta.json").find("\"absPath\": \"" + b + "\""),
            std::string::npos);

  // The next access moves the folder to the new name's base; the history stays whole.
  auto list = store->List(key, b);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(folderOf(key), versions::displayBase(b, key));
  EXPECT_EQ(*store->Read(key, b, (*list)[0].Name), "v1");

  // A later start finds it again by its meta.json.
  store = makeStore();
  r = store->ResolveIdentity(b, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, id);
  EXPECT_EQ(listNames(key, b).size(), 1u);
}

TEST_F(StoreTest, CopiedFerncastGetsItsOwnIdentity) {
  const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
  const std::string a = h("a.ferncast"), copy = h("copy of a.ferncast");
  writeFile(a, "doc");
  writeFile(copy, "doc");
  ASSERT_TRUE(store->ResolveIdentity(a, id));
  backupOK("id:" + id, a, "v1");

  // The first path to claim an identity keeps it, so the copy gets a fresh one from the fixture's
  // generator and made is true.
  auto r = store->ResolveIdentity(copy, id);
  ASSERT_TRUE(r);
  EXPECT_NE(r->id, id);
  EXPECT_TRUE(util::startsWith(r->id, "00000000-0000-4000-8000-")) << r->id;
  EXPECT_TRUE(r->made);
  // Asked again, each path keeps the identity it got.
  EXPECT_EQ(store->ResolveIdentity(copy, id)->id, r->id);
  EXPECT_FALSE(store->ResolveIdentity(copy, id)->made);
  EXPECT_EQ(store->ResolveIdentity(a, "")->id, id);
  // The copy's new identity starts with an empty history, and v1 stays with the original.
  EXPECT_TRUE(store->List("id:" + r->id, copy)->empty());

  // No usable attribute: a new identity; when the generator fails, so does the call.
  auto none = store->ResolveIdentity(h("fresh.ferncast"), "not-a-uuid");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->made);
  // With the generator failing, its error text comes back from ResolveIdentity unchanged.
  ids.failing = true;
  EXPECT_EQ(store->ResolveIdentity(h("other.ferncast"), "").error().text(), "random source down");
  // The generator is not needed when the attribute can be claimed.
  EXPECT_TRUE(store->ResolveIdentity(h("third.ferncast"), "11111111-2222-4333-8444-555555555555"));
}

TEST_F(StoreTest, MovedHtmlStartsANewHistory) {
  const std::string a = h("a.html"), b = h("sub/a.html");
  backupOK(pathKey(a), a, "v1");
  // HTML documents are keyed by their path, so the moved file has a new key and an empty history,
  // while the old history stays under the old path.
  EXPECT_NE(pathKey(a), pathKey(b));
  EXPECT_TRUE(store->List(pathKey(b), b)->empty());
  EXPECT_EQ(listNames(pathKey(a), a).size(), 1u);
}

}  // namespace
