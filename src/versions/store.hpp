// The version store: one folder per document below the store's base folder, holding a complete copy of
// the document per version (named by the time it was taken) and a meta.json naming the document. The
// store gives documents that carry a stable identity a key that survives renames and moves, lists,
// reads and prunes versions, and opens its whole tree through directory descriptors, one name at a
// time and without following links, so that links or swapped folders planted in the tree are refused
// rather than followed.
//
// On disk, below the base folder (0700):
//   <history folder>/              one per history key (0700)
//   <history folder>/meta.json     {"name", "absPath", "key", "updatedAt", "provisional" when true}
//   <history folder>/<entry name>  one version (0600), see ParseEntryName
//   <history folder>/.ferncast-ver-<hex>  a temporary file while a version or meta.json is published
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"
#include "versions/names.hpp"

namespace versions {

// A version read is refused above this size.
inline constexpr int64_t kMaxVersionSize = 52428800;
// Pruning always keeps this many newest entries, and older ones while they are younger than kRetention.
inline constexpr size_t kKeepNewest = 20;
inline constexpr std::chrono::hours kRetention{24 * 60};
// A provisional history not marked for this long is deleted by the start-up sweep.
inline constexpr std::chrono::hours kProvisionalLifetime{24 * 7};
// A history is pruned at most this often by MaybePrune.
inline constexpr std::chrono::hours kPruneInterval{1};

// One version. Ordered by Time, equal times by Seq.
struct Entry {
  std::string Name;
  util::SystemTime Time;
  int Offset = 0;  // the UTC offset written in the name, seconds east; 0 means UTC
  int64_t Seq = 0;
  int64_t Size = 0;  // bytes; 0 when the listing could not tell
};

struct BackupResult {
  bool created = false;  // a new entry exists (also when rewriting meta.json failed afterwards)
  util::Status status;   // the failure, if any
};

struct ResolvedIdentity {
  std::string id;     // lower-case UUID
  bool made = false;  // made up by this call
};

class Store {
 public:
  using Clock = std::function<util::SystemTime()>;
  // Makes a new document identity (the markup utilities' GenerateFernCastID).
  using IDGenerator = std::function<util::Result<std::string>()>;

  // `folder` is the base folder (normally "versions" in the configuration folder); its parent is taken
  // with links resolved when possible. Nothing is created on disk. `now` defaults to the system clock.
  Store(const std::string& folder, IDGenerator generateID, Clock now = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The base folder, created (with missing parents, 0700) when needed.
  util::Result<std::string> Dir();
  // The base folder, without touching the disk.
  const std::string& BaseDir() const { return baseDir_; }
  // True when the cleaned `path` lies strictly inside the base folder (letter case as the path rules
  // of the session module decide).
  bool Contains(std::string_view path) const;

  // Keeps `content` as a new version of the document unless it equals the newest one. An existing
  // entry is never overwritten.
  BackupResult Backup(const std::string& key, const std::string& absPath, std::string_view content);
  // The versions, newest first; empty (no failure) when there is no history.
  util::Result<std::vector<Entry>> List(const std::string& key, const std::string& absPath);
  // One version's bytes; `name` must be a version name.
  util::Result<std::string> Read(const std::string& key, const std::string& absPath, const std::string& name);
  // The history exists and has at least one entry.
  bool HasHistory(const std::string& key, const std::string& absPath);
  // Which identity the ".ferncast" document at `absPath` uses, given the identity attribute its markup
  // carries (may be empty or invalid).
  util::Result<ResolvedIdentity> ResolveIdentity(const std::string& absPath, std::string_view attr);
  // Marks the history as provisional (identity made up here, never saved) or clears the mark.
  util::Status SetProvisional(const std::string& key, const std::string& absPath, bool flag);
  // Prunes the history unless it was pruned less than kPruneInterval ago. Never fails.
  void MaybePrune(const std::string& key, const std::string& absPath);
  // The start-up sweep: deletes provisional histories older than kProvisionalLifetime and prunes all
  // others. Never fails.
  void PruneAll();

  // Test-only: publish versions by renaming the temporary file, as on a file system without hard links.
  void forceRenameFallbackForTesting(bool on);

 private:
  struct history {
    std::string folder;  // empty until the history has a folder
    std::string absPath;
  };
  // An open history folder.
  struct historyRef {
    std::string folder;
    util::UniqueFd fd;
  };
  enum class claim { fresh, heldElsewhere, moved };

  // Every member function below runs with mu_ held.
  util::SystemTime clock() const;
  util::Result<util::UniqueFd> openVersionsRoot(bool create);
  util::Status load(int baseFd);
  util::Result<historyRef> openHistory(int baseFd, const std::string& key, const std::string& absPath,
                                       bool create);
  util::Result<std::string> freeFolder(int baseFd, const std::string& base) const;
  util::Status writeMeta(int histFd, const std::string& key, const std::string& absPath, bool syncFolder);
  util::Result<std::vector<Entry>> listEntries(int histFd) const;
  void pruneDir(int histFd, util::SystemTime now) const;
  claim claimLocked(int baseFd, const std::string& key, const std::string& path);
  util::Result<bool> sameAsNewest(int histFd, const Entry& newest, std::string_view content) const;

  // Fixed at construction; read without the lock.
  std::string parentDir_;
  std::string leaf_;
  std::string baseDir_;
  IDGenerator generateID_;
  Clock now_;

  // The store's one lock. It guards the fields below and serialises every operation but BaseDir and
  // Contains, including their file work. In the program's lock order it comes after a document File's
  // write lock; nothing is called out while it is held.
  std::mutex mu_;
  std::map<std::string, history> index_;  // by history key; loaded once from the meta.json files
  bool loaded_ = false;
  std::map<std::string, util::SystemTime> lastPrune_;  // by history key
  bool hardLinks_ = true;
};

}  // namespace versions
