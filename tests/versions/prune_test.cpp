#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fixture.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::writeFile;
using versionstest::names;
using versionstest::StoreTest;

constexpr auto kDay = 24h;

std::chrono::milliseconds kRetentionMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(versions::kRetention);
}

TEST_F(StoreTest, RetentionKeepsTheNewestTwentyAndTheYoung) {
  const auto t0 = versionstest::baseTime();
  const auto now = t0 + 61 * kDay;
  struct Case {
    int old, young;
    size_t remaining;
  } cases[] = {{25, 0, 20}, {10, 15, 20}, {3, 30, 30}, {0, 25, 25}, {20, 0, 20}, {5, 0, 5}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.old << " old, " << c.young << " young");
    const std::string doc = h("doc" + std::to_string(++n) + ".html"), key = pathKey(doc);
    fill(key, doc, t0, c.old);
    fill(key, doc, t0 + 30 * kDay, c.young);
    auto before = listNames(key, doc);
    clock.set(now);
    store->MaybePrune(key, doc);
    auto after = listNames(key, doc);
    ASSERT_EQ(after.size(), c.remaining);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin()));  // the newest ones
  }
}

TEST_F(StoreTest, RetentionCutOffIsSixtyDaysToTheMillisecond) {
  const auto t0 = versionstest::baseTime();
  for (auto age : {kRetentionMs(), kRetentionMs() - 1ms}) {
    const std::string doc = h("doc" + std::to_string(age.count()) + ".html"), key = pathKey(doc);
    fill(key, doc, t0, 21);
    clock.set(t0 + age);  // the oldest entry is exactly `age` old
    store->MaybePrune(key, doc);
    EXPECT_EQ(listNames(key, doc).size(), age == kRetentionMs() ? 20u : 21u) << age.count();
  }
}

TEST_F(StoreTest, MaybePruneRunsAtMostHourly) {
  const auto t0 = versionstest::baseTime();
  const std::string doc = h("doc.html"), key = pathKey(doc);
  fill(key, doc, t0, 25);
  clock.set(t0 + 61 * kDay);
  store->MaybePrune(key, doc);
  ASSERT_EQ(listNames(key, doc).size(), 20u);

  // Older versions appear (copied in by hand): left alone until an hour has passed.
  std::string folder = base + "/" + folderOf(key);
  for (int i = 1; i <= 3; ++i)
    writeFile(folder + "/" + versions::entryName(t0 - std::chrono::hours(i), 0), "old");
  clock.advance(59min);
  store->MaybePrune(key, doc);
  EXPECT_EQ(listNames(key, doc).size(), 23u);
  clock.advance(1min);
  store->MaybePrune(key, doc);
  EXPECT_EQ(listNames(key, doc).size(), 20u);

  // No history: nothing happens, nothing is created.
  store->MaybePrune(pathKey(h("none.html")), h("none.html"));
  EXPECT_EQ(folderOf(pathKey(h("none.html"))), "");
}

TEST_F(StoreTest, PruneAllSweepsAbandonedProvisionalHistories) {
  const auto t0 = versionstest::baseTime();
  const std::string stale = h("stale.ferncast"), recent = h("recent.ferncast"), kept = h("kept.html"),
                    garbled = h("garbled.html");
  const std::string staleKey = "id:00000000-0000-4000-8000-0000000000a1",
                    recentKey = "id:00000000-0000-4000-8000-0000000000a2";
  backupOK(staleKey, stale, "s");
  ASSERT_TRUE(store->SetProvisional(staleKey, stale, true));
  fill(pathKey(kept), kept, t0 - 70 * kDay, 25);
  fill(pathKey(garbled), garbled, t0 - 70 * kDay, 25);
  writeFile(base + "/" + folderOf(pathKey(garbled)) + "/meta.json", "garbage");
  std::string garbledFolder = base + "/" + versions::displayBase(garbled, pathKey(garbled));
  clock.set(t0 + 2 * kDay);
  backupOK(recentKey, recent, "r");
  ASSERT_TRUE(store->SetProvisional(recentKey, recent, true));
  std::string staleFolder = folderOf(staleKey);
  // Whatever else lies in the stale folder goes with it; what links inside point to stays.
  writeFile(outside + "/kept-outside", "o");
  testsupport::makeDirs(base + "/" + staleFolder + "/nested/deeper");
  ASSERT_EQ(
      ::symlink((outside + "/kept-outside").c_str(), (base + "/" + staleFolder + "/nested/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (base + "/" + staleFolder + "/dirlink").c_str()), 0);

  // Beside them: the live-sync sequence file, and a link to a folder outside that looks like a stale
  // provisional history full of old versions.
  writeFile(base + "/.livesync-seq", "42");
  writeFile(outside + "/meta.json", readFile(base + "/" + staleFolder + "/meta.json"));
  for (int i = 0; i < 25; ++i)
    writeFile(outside + "/" + versions::entryName(t0 + std::chrono::minutes(i), 0), "o");
  ASSERT_EQ(::symlink(outside.c_str(), (base + "/linked-00000000").c_str()), 0);
  auto outsideBefore = names(outside);

  clock.set(t0 + 8 * kDay + 1s);
  store = makeStore();  // a fresh start, as the sweep runs
  store->PruneAll();

  EXPECT_FALSE(util::pathExists(base + "/" + staleFolder));
  EXPECT_FALSE(store->HasHistory(staleKey, stale));
  EXPECT_TRUE(store->HasHistory(recentKey, recent));
  EXPECT_EQ(listNames(pathKey(kept), kept).size(), 20u);
  EXPECT_EQ(names(garbledFolder).size(), 21u);  // pruned although its meta.json is garbage
  EXPECT_EQ(readFile(base + "/.livesync-seq"), "42");
  EXPECT_EQ(names(outside), outsideBefore);

  // The swept key starts over in a folder of its own base name.
  backupOK(staleKey, stale, "again");
  EXPECT_EQ(folderOf(staleKey), staleFolder);

  // The sweep counts as the pruned histories' hourly prune.
  std::string keptFolder = base + "/" + folderOf(pathKey(kept));
  writeFile(keptFolder + "/" + versions::entryName(t0 - 1h, 0), "old");
  store->MaybePrune(pathKey(kept), kept);
  EXPECT_EQ(listNames(pathKey(kept), kept).size(), 21u);
}

}  // namespace
