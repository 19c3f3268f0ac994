// Concurrent use of one manager: registrations, lookups, grants, revocations, asset opens and RevokeAll
// from several threads at once (this program also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fixture.hpp"

namespace {

using session::Manager;

using ManagerConcurrency = sessiontest::HomeTest;

// Three registering threads, one granting and revoking roots, one opening assets, one calling
// RevokeAll every 20 ms, and two writers of one File run for 400 ms. Any inconsistency a thread
// sees is counted in wrong, which must stay zero.
TEST_F(ManagerConcurrency, MixedOperationsStayConsistent) {
  constexpr int kDocs = 6;
  for (int i = 0; i < kDocs; ++i) file("p" + std::to_string(i) + "/doc.html", "doc" + std::to_string(i));
  file("shared/a.css", "a");
  Manager m(home);
  m.SetGuard(sessiontest::configGuard(h("cfg/ferncast")));

  std::atomic<bool> stop{false};
  std::atomic<int> registered{0}, opened{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; !stop.load(); ++round) {
        std::string path = h("p" + std::to_string((round + w) % kDocs) + "/doc.html");
        // Alternating rounds register as opened and as linked, so both kinds mix on the same
        // paths.
        auto f = m.Register(path, round % 2 ? session::ViaOpened : session::ViaLinked);
        if (!f) {
          ++wrong;
          continue;
        }
        ++registered;
        if ((*f)->AbsPath != path) ++wrong;
        // Either still registered under the same token or dropped by a RevokeAll meanwhile.
        auto back = m.Lookup((*f)->Token);
        // Lookup may find nothing after a RevokeAll, but if it finds something it must be the same
        // File.
        if (back && back != *f) ++wrong;
        (void)m.Via(path);
        (void)m.Registrations();
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      (void)m.GrantReadRoot(h("shared"));
      (void)m.InstallTrustedRoot(h("shared"));
      m.RevokeReadRoot(h("shared"));
      (void)m.TrustedCovers(h("shared/a.css"));
      m.RevokeTrustedRoot(h("shared"));
      (void)m.CanGrant(h("shared"));
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      auto fd = m.OpenAsset(h("shared/a.css"));
      // Only opens that produced a descriptor count, and each must read "a".
      if (fd && fd->has_value()) {
        ++opened;
        if (sessiontest::readAll((*fd)->get()) != "a") ++wrong;
      }
      (void)m.assetRoot(h("p0/x.css"));
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      m.RevokeAll();
    }
  });
  // Writers of one document's observation fields, each under its write lock.
  auto doc = m.Register(h("p0/doc.html"), session::ViaOpened);
  ASSERT_TRUE(doc);
  std::shared_ptr<session::File> f = *doc;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        // Both fields are written only while holding the File's own lock, the rule the test checks
        // under ThreadSanitizer.
        std::lock_guard lock(*f);
        f->RecordStableObservation(std::to_string(w * 10000 + i));
        f->SetHistoryKey("path:" + std::to_string(w));
      }
    });
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(registered.load(), 0);
  EXPECT_GT(opened.load(), 0);
  std::lock_guard lock(*f);
  // After stable observations and no own write, the test expects the file to report an external
  // write.
  EXPECT_TRUE(f->ExternalWriteSinceOwnWrite());
}

}  // namespace
