// A version store in a temporary configuration folder, with a settable clock and predictable
// identities, plus helpers that look at the tree on disk directly.
#pragma once

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/paths.hpp"
#include "support/support.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "versions/names.hpp"
#include "versions/store.hpp"

namespace versionstest {

using namespace std::chrono_literals;

// 2025-01-31T08:05:07.042Z
inline util::SystemTime baseTime() {
  // A fixed instant in milliseconds since the epoch, converted to whatever duration SystemTime
  // uses.
  return util::SystemTime(std::chrono::duration_cast<util::SystemTime::duration>(1738310707042ms));
}

// Guarded by a mutex so tests can set or advance the time while store code on other threads reads
// it.
class FakeClock {
 public:
  util::SystemTime now() const {
    std::lock_guard lock(mu_);
    return t_;
  }
  void set(util::SystemTime t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }
  void advance(util::SystemTime::duration d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }

 private:
  mutable std::mutex mu_;
  util::SystemTime t_ = baseTime();
};

// Canonical UUIDs 00000000-0000-4000-8000-000000000001, ...2, ...
class CountingIDs {
 public:
  util::Result<std::string> next() {
    // Setting failing makes every later call fail without using a number, so the IDs that follow
    // continue the sequence.
    if (failing) return util::fail("random source down");
    // The counter is incremented before use, so the first ID ends in 000000000001. The value is
    // zero-padded to twelve hex digits.
    return fmt::format("00000000-0000-4000-8000-{:012x}", ++n_);
  }
  std::atomic<bool> failing{false};

 private:
  std::atomic<uint64_t> n_{0};
};

// Sorted, with . and .. left out. A folder that cannot be opened gives an empty list.
inline std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::string> entryNames(const std::vector<versions::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Name);
  return out;
}

// t/config is the configuration folder, t/home holds documents, t/outside what the store must never
// touch.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    // Forced before any path is built, and put back to the unforced rule in the destructor.
    session::forceCaseRuleForTesting(false);
    testsupport::makeDirs(t.sub("home"));
    testsupport::makeDirs(t.sub("outside"));
    home = *util::resolveSymlinks(t.sub("home"));
    outside = *util::resolveSymlinks(t.sub("outside"));
    // config is only a path here. This constructor creates home and outside, but neither config
    // nor base.
    config = *util::resolveSymlinks(t.path()) + "/config";
    base = config + "/versions";
    store = makeStore();
  }
  ~StoreTest() override { session::forceCaseRuleForTesting(std::nullopt); }

  std::unique_ptr<versions::Store> makeStore() {
    // The lambdas capture this, so the store must not outlive the fixture's ids and clock.
    return std::make_unique<versions::Store>(
        base, [this] { return ids.next(); }, [this] { return clock.now(); });
  }

  std::string h(const std::string& rel) const { return home + "/" + rel; }
  static std::string pathKey(const std::string& absPath) { return versions::Key(absPath, "", nullptr); }

  // The history folder whose meta.json names `key`, or "" (read straight from disk; links skipped).
  std::string folderOf(const std::string& key) const {
    for (const auto& n : names(base)) {
      struct stat st;
      if (::lstat((base + "/" + n).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      std::string meta = testsupport::readFile(base + "/" + n + "/meta.json");
      // This matches the exact text "key": "<key>", so it relies on the spacing used when
      // meta.json is written.
      if (meta.find("\"key\": \"" + key + "\"") != std::string::npos) return n;
    }
    return "";
  }

  std::vector<std::string> listNames(const std::string& key, const std::string& path) {
    auto l = store->List(key, path);
    EXPECT_TRUE(l) << (l ? "" : l.error().text());
    return l ? entryNames(*l) : std::vector<std::string>{};
  }

  void backupOK(const std::string& key, const std::string& path, const std::string& content,
                bool created = true) {
    auto r = store->Backup(key, path, content);
    // An ASSERT inside a helper returns only from the helper, so the calling test goes on unless
    // it checks for a fatal failure.
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_EQ(r.created, created);
  }

  // `count` versions of `doc` one minute apart from `from`, each with new content. Leaves the clock at
  // the last one.
  void fill(const std::string& key, const std::string& doc, util::SystemTime from, int count) {
    for (int i = 0; i < count; ++i) {
      clock.set(from + std::chrono::minutes(i));
      // The content includes the index and the start time's tick count, so every version differs
      // from the one before it and from versions made by fills with another start.
      backupOK(key, doc, fmt::format("v{}@{}", i, from.time_since_epoch().count()));
    }
  }

  testsupport::TempDir t;
  std::string home, outside, config, base;
  FakeClock clock;
  CountingIDs ids;
  // Declared last, so it is destroyed first, while the ids and clock its callbacks use still
  // exist.
  std::unique_ptr<versions::Store> store;
};

}  // namespace versionstest
