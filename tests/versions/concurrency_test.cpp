// One store shared by many tasks, as the sites, the disk watcher and the start-up sweep share it.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"

namespace {

using versionstest::StoreTest;

TEST_F(StoreTest, ConcurrentBackupsListsReadsAndPrunes) {
  // The real clock: many backups land in the same millisecond and must take sequence numbers.
  versions::Store shared(base, [this] { return ids.next(); });
  const std::string doc = h("shared.ferncast"), key = "id:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
  constexpr int kWriters = 4, kPerWriter = 12;

  std::atomic<int> writersLeft{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string own = h("own" + std::to_string(w) + ".html");
      for (int i = 0; i < kPerWriter; ++i) {
        std::string content = "writer " + std::to_string(w) + " state " + std::to_string(i);
        auto r = shared.Backup(key, doc, content);
        EXPECT_TRUE(r.status && r.created) << (r.status ? "" : r.status.error().text());
        EXPECT_TRUE(shared.Backup(pathKey(own), own, content).status);
      }
      --writersLeft;
    });
  }
  threads.emplace_back([&] {
    while (writersLeft > 0) {
      auto list = shared.List(key, doc);
      EXPECT_TRUE(list);
      if (list && !list->empty()) {
        EXPECT_TRUE(shared.Read(key, doc, list->back().Name));
      }
      (void)shared.HasHistory(key, doc);
    }
  });
  threads.emplace_back([&] {
    while (writersLeft > 0) {
      shared.MaybePrune(key, doc);
      shared.PruneAll();
      (void)shared.SetProvisional(key, doc, false);
      EXPECT_TRUE(shared.ResolveIdentity(doc, "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"));
      EXPECT_TRUE(shared.Contains(shared.BaseDir() + "/x"));
    }
  });
  for (auto& t : threads) t.join();

  // Every state was kept exactly once, under a name of its own (all are young: pruning keeps them).
  auto list = shared.List(key, doc);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), static_cast<size_t>(kWriters * kPerWriter));
  std::set<std::string> contents, entryNames;
  for (const auto& e : *list) {
    entryNames.insert(e.Name);
    contents.insert(*shared.Read(key, doc, e.Name));
  }
  EXPECT_EQ(entryNames.size(), list->size());
  EXPECT_EQ(contents.size(), list->size());
  for (int w = 0; w < kWriters; ++w)
    EXPECT_EQ(
        shared.List(pathKey(h("own" + std::to_string(w) + ".html")), h("own" + std::to_string(w) + ".html"))
            ->size(),
        static_cast<size_t>(kPerWriter));
}

}  // namespace
