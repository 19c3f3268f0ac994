/*
 * Keeps the version histories of documents under one folder: a root holding one history folder per
 * key, each with a meta.json record and version files named by entryName. An in-memory index_ maps
 * keys to a folder and a path; load fills it once from the meta.json files, and openHistory,
 * claimLocked and PruneAll update it as folders are created, renamed after a moved document,
 * claimed or removed. The public operations other than Contains take mu_, and most reopen the root
 * through openVersionsRoot and work on descriptors from there. Backup stores content as a
 * temporary file, publishes it under the first free entry name by hard link or no-replace rename,
 * then rewrites meta.json; MaybePrune and PruneAll drop old entries and stale provisional
 * histories.
 */
#include "versions/store.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/confined_dir.hpp"
#include "session/paths.hpp"
#include "util/text.hpp"
#include "versions/dirfd_ops.hpp"
#include "versions/meta.hpp"

namespace versions {

namespace {

// Tries per publication: hard links first, then (where links fail) renames of the temporary file.
constexpr int64_t kPublishAttempts = 1000;
// Block size when comparing a stored version with new content.
constexpr size_t kCompareBlock = 1 << 20;

// Kind NotExist is what List tests to report an absent history as an empty list.
util::Unexpected noHistory() {
  return util::fail("no version history for this file", util::ErrorKind::NotExist);
}

bool samePath(std::string_view a, std::string_view b) {
  return session::EqualOrUnder(a, b) && session::EqualOrUnder(b, a);
}

// The listing says the name is not a folder (links included); DT_UNKNOWN leaves it to the open.
bool knownNotDir(const DirEntry& e) {
  return e.type != DT_UNKNOWN && e.type != DT_DIR;
}

// Ascending by instant, then sequence, then name, so the newest entry ends up last; names with the
// same instant and sequence written in different offsets (…+0100 and …Z) still get a fixed order.
bool entryBefore(const Entry& a, const Entry& b) {
  if (a.Time != b.Time) return a.Time < b.Time;
  if (a.Seq != b.Seq) return a.Seq < b.Seq;
  return a.Name < b.Name;
}

// Removes the temporary file on every way out unless it was renamed into place.
struct TempGuard {
  int dirfd;
  std::string name;
  bool keep = false;
  // After a hard-link publication the temporary is a second name of the new version and is removed
  // here. Only a rename consumes it, and that sets `keep`. Unlink errors are ignored.
  ~TempGuard() {
    if (!keep) ::unlinkat(dirfd, name.c_str(), 0);
  }
};

}  // namespace

// Only the parent is resolved through symlinks; the leaf stays as given, so openVerifiedChild can
// refuse a link there. When resolution fails, the cleaned parent is used unchanged.
Store::Store(const std::string& folder, IDGenerator generateID, Clock now)
    : generateID_(std::move(generateID)), now_(std::move(now)) {
  std::string clean = util::cleanPath(folder);
  std::string parent = util::dirName(clean);
  auto resolved = util::resolveSymlinks(parent);
  parentDir_ = resolved ? util::cleanPath(*resolved) : parent;
  leaf_ = util::baseName(clean);
  baseDir_ = util::joinPath(parentDir_, leaf_);
}

util::SystemTime Store::clock() const {
  return now_ ? now_() : util::now();
}

void Store::forceRenameFallbackForTesting(bool on) {
  std::lock_guard lock(mu_);
  hardLinks_ = !on;
}

bool Store::Contains(std::string_view path) const {
  return session::ContainWithinHome(baseDir_, path).has_value();
}

util::Result<std::string> Store::Dir() {
  std::lock_guard lock(mu_);
  auto base = openVersionsRoot(true);
  if (!base) return util::fail(base.error());
  return baseDir_;
}

util::Result<util::UniqueFd> Store::openVersionsRoot(bool create) {
  // The parent is made (0700, with its ancestors) only when `create` is set and the parent is
  // missing; any other open error is returned.
  auto parent = platform::ConfinedDir::open(parentDir_);
  if (!parent) {
    if (!create || !parent.error().is(util::ErrorKind::NotExist)) return util::fail(parent.error());
    if (auto made = util::mkdirAll(parentDir_, 0700); !made) return util::fail(made.error());
    parent = platform::ConfinedDir::open(parentDir_);
    if (!parent) return util::fail(parent.error());
  }
  bool created = false;
  auto base = openVerifiedChild(parent->fd(), leaf_, create, &created);
  // The parent is flushed only when this call made the leaf, so that the new name survives a power
  // failure; a flush failure does not fail the open.
  if (base && created) (void)syncDir(parent->fd());
  return base;
}

util::Status Store::load(int baseFd) {
  // Runs once per Store, and later index changes live only in memory. A listing failure returns
  // before loaded_ is set, so the next call tries again.
  if (loaded_) return {};
  auto names = listDir(baseFd);
  if (!names) return util::fail(names.error());
  for (const auto& e : *names) {
    if (knownNotDir(e)) continue;
    auto dir = openVerifiedChild(baseFd, e.name, false);
    if (!dir) continue;
    auto meta = readMeta(dir->get());
    // Folders whose meta.json is missing, unreadable or keyless are left out; when two folders
    // carry one key, the later one in listing order wins.
    if (!meta || meta->key.empty()) continue;
    index_[meta->key] = history{e.name, meta->absPath};
  }
  loaded_ = true;
  return {};
}

util::Result<std::string> Store::freeFolder(int baseFd, const std::string& base) const {
  std::set<std::string> used;
  for (const auto& [key, h] : index_)
    if (!h.folder.empty()) used.insert(h.folder);
  for (int n = 1; n <= 10000; ++n) {
    std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
    if (used.count(name)) continue;
    auto st = statAt(baseFd, name);
    // Only ENOENT counts as free, so a name that exists or cannot be looked at is passed over. The
    // names tried are base, base-2, … up to base-10000.
    if (!st && st.error().sysErrno() == ENOENT) return name;
  }
  return util::fail("cannot find a free history folder name");
}

util::Status Store::writeMeta(int histFd, const std::string& key, const std::string& absPath,
                              bool syncFolder) {
  // Always writes provisional as false, so every call here clears a provisional mark; updatedAt
  // comes from the injected clock.
  Meta m{util::baseName(absPath), absPath, key, util::formatRfc3339(clock()), false};
  return atomicPublishBytes(histFd, kMetaName, encodeMeta(m), syncFolder);
}

util::Result<Store::historyRef> Store::openHistory(int baseFd, const std::string& key,
                                                   const std::string& absPath, bool create) {
  if (auto l = load(baseFd); !l) return util::fail(l.error());
  std::string base = displayBase(absPath, key);
  auto it = index_.find(key);
  // An index entry with an empty folder, a claim that claimLocked recorded before any backup,
  // takes the creation path below.
  if (it != index_.end() && !it->second.folder.empty()) {
    std::string folder = it->second.folder;
    if (!matchesBase(folder, base)) {
      // The document was moved or renamed: follow it with the folder name, keeping the old name when
      // the rename fails.
      auto target = freeFolder(baseFd, base);
      // This also runs for callers with `create` false, so List, Read and pruning may rename a
      // folder. The no-replace rename fails rather than overwrite another folder, and the old name
      // is then kept.
      if (target && renameNoReplaceAt(baseFd, folder, baseFd, *target)) folder = *target;
    }
    it->second = history{folder, absPath};
    auto dir = openVerifiedChild(baseFd, folder, create);
    if (!dir) {
      if (!create && dir.error().is(util::ErrorKind::NotExist)) return noHistory();
      return util::fail(dir.error());
    }
    // An existing history's meta.json is rewritten by the caller (Backup), once, when it is done.
    return historyRef{folder, std::move(*dir)};
  }
  if (!create) return noHistory();
  auto folder = freeFolder(baseFd, base);
  if (!folder) return util::fail(folder.error());
  bool created = false;
  auto dir = openVerifiedChild(baseFd, *folder, true, &created);
  if (!dir) return util::fail(dir.error());
  // The base folder is flushed so that the new folder's name is durable before meta.json is
  // published inside it.
  if (created) (void)syncDir(baseFd);
  // A folder without meta.json is not found again after a restart: make the name durable too.
  if (auto w = writeMeta(dir->get(), key, absPath, true); !w) return util::fail(w.error());
  index_[key] = history{*folder, absPath};
  return historyRef{*folder, std::move(*dir)};
}

util::Result<std::vector<Entry>> Store::listEntries(int histFd) const {
  auto names = listDir(histFd);
  if (!names) return util::fail(names.error());
  std::vector<Entry> out;
  for (const auto& e : *names) {
    auto stamp = ParseEntryName(e.name);
    if (!stamp) continue;
    int64_t size = 0;
    // lstat decides when it works, skipping links and other non-regular objects. When it fails,
    // the listing type decides and the size stays 0.
    if (auto st = statAt(histFd, e.name)) {
      if (!S_ISREG(st->st_mode)) continue;
      size = static_cast<int64_t>(st->st_size);
    } else if (e.type != DT_UNKNOWN && e.type != DT_REG) {
      continue;
    }
    out.push_back(Entry{e.name, stamp->time, stamp->offset, stamp->seq, size});
  }
  std::sort(out.begin(), out.end(), entryBefore);
  return out;
}

util::Result<bool> Store::sameAsNewest(int histFd, const Entry& newest, std::string_view content) const {
  // Equal bytes have equal sizes: most new content is told apart without reading anything.
  if (newest.Size != 0 && static_cast<uint64_t>(newest.Size) != content.size()) return false;
  // A recorded size of 0 (empty, or lstat failed) skips the shortcut above; the fstat below checks
  // the real size.
  auto fd = openRegularAt(histFd, newest.Name);
  if (!fd) return util::fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return util::failErrno("stat", newest.Name, errno);
  if (static_cast<uint64_t>(st.st_size) != content.size()) return false;
  // One byte more than the content shows a file that grew after fstat as extra bytes. It also
  // keeps the buffer non-empty for empty content, where the first read returns 0 and off == 0
  // matches.
  std::string buf(std::min(kCompareBlock, content.size() + 1), '\0');
  size_t off = 0;
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::failErrno("read", newest.Name, errno);
    }
    if (n == 0) return off == content.size();
    auto got = static_cast<size_t>(n);
    if (got > content.size() - off || std::memcmp(buf.data(), content.data() + off, got) != 0) return false;
    off += got;
  }
}

BackupResult Store::Backup(const std::string& key, const std::string& absPath, std::string_view content) {
  std::lock_guard lock(mu_);
  auto base = openVersionsRoot(true);
  if (!base) return {false, util::fail(base.error())};
  auto hist = openHistory(base->get(), key, absPath, true);
  if (!hist) return {false, util::fail(hist.error())};
  int dir = hist->fd.get();
  // Every backup rewrites meta.json (so any backup clears a provisional mark), also when it writes no
  // entry or fails part way; it is written once, last, so a new entry costs one rewrite, not two.
  auto failed = [&](util::Status st) -> BackupResult {
    (void)writeMeta(dir, key, absPath, false);
    return {false, std::move(st)};
  };
  auto entries = listEntries(dir);
  if (!entries) return failed(util::fail(entries.error()));

  const Entry* newest = entries->empty() ? nullptr : &entries->back();
  if (newest) {
    auto same = sameAsNewest(dir, *newest, content);
    // Identical content writes no entry but still refreshes meta.json. A failed comparison is not
    // an error: the content is then stored as a new entry.
    if (same && *same) return {false, writeMeta(dir, key, absPath, false)};
  }

  auto t = std::chrono::floor<std::chrono::milliseconds>(clock());
  int64_t seq = 0;
  // Worked: a newest entry at 10:00:00.500 with seq 0 and a clock reading 10:00:00.500 or earlier
  // give t = 10:00:00.500 and seq 1, a name ending in "-01.html".
  if (newest && newest->Time >= t) {
    // The clock stands still or went back: continue after the newest entry.
    t = std::chrono::floor<std::chrono::milliseconds>(newest->Time);
    seq = newest->Seq + 1;
  }

  std::string tmpName = tempName();
  if (auto w = writeTempAt(dir, tmpName, content); !w) return failed(w);
  TempGuard tmp{dir, tmpName};

  auto published = [&]() -> BackupResult {
    // The version must survive a power failure: flush the folder that now names it.
    auto synced = syncDir(dir);
    auto meta = writeMeta(dir, key, absPath, false);
    // The version counts as written even when the folder flush or meta.json fails; the status then
    // carries the flush error first, else the meta error.
    return {true, !synced ? synced : meta};
  };

  util::Error lastFailure("no free version name");
  int64_t n = seq;
  if (hardLinks_) {
    for (int64_t i = 0; i < kPublishAttempts && n <= kMaxEntrySeq; ++i) {
      auto linked = linkAt(dir, tmp.name, entryName(t, n));
      if (linked) return published();
      lastFailure = linked.error();
      // Only EEXIST moves on to the next sequence number. Any other link failure drops to the
      // rename loop, which starts again at the same n.
      if (linked.error().sysErrno() != EEXIST) break;
      ++n;
    }
  }
  // No hard links here (or every name taken): rename the temporary file onto the first free name.
  for (int64_t i = 0; i < kPublishAttempts && n <= kMaxEntrySeq; ++i, ++n) {
    auto renamed = renameNoReplaceAt(dir, tmp.name, dir, entryName(t, n));
    if (renamed) {
      // The temporary has become the entry, so the guard must not remove it.
      tmp.keep = true;
      return published();
    }
    if (renamed.error().sysErrno() != EEXIST)
      return failed(util::fail(util::wrap("cannot publish version", renamed.error())));
    if (!hardLinks_) lastFailure = renamed.error();
  }
  return failed(util::fail(util::wrap("cannot publish version", lastFailure)));
}

util::Result<std::vector<Entry>> Store::List(const std::string& key, const std::string& absPath) {
  std::lock_guard lock(mu_);
  auto base = openVersionsRoot(false);
  if (!base) {
    // A missing root or history gives an empty list, not an error.
    if (base.error().is(util::ErrorKind::NotExist)) return std::vector<Entry>{};
    return util::fail(base.error());
  }
  auto hist = openHistory(base->get(), key, absPath, false);
  if (!hist) {
    if (hist.error().is(util::ErrorKind::NotExist)) return std::vector<Entry>{};
    return util::fail(hist.error());
  }
  auto entries = listEntries(hist->fd.get());
  if (!entries) return util::fail(entries.error());
  std::reverse(entries->begin(), entries->end());
  return entries;
}

util::Result<std::string> Store::Read(const std::string& key, const std::string& absPath,
                                      const std::string& name) {
  // The name is checked before any file access, so only version-shaped names, which cannot hold
  // "/", reach the folder.
  if (auto stamp = ParseEntryName(name); !stamp) return util::fail(stamp.error());
  std::lock_guard lock(mu_);
  auto base = openVersionsRoot(false);
  if (!base) return util::fail(base.error());
  auto hist = openHistory(base->get(), key, absPath, false);
  if (!hist) return util::fail(hist.error());
  int dir = hist->fd.get();
  auto notRegular = [] { return util::fail("version is not a regular file", util::ErrorKind::Invalid); };
  auto tooLarge = [] {
    return util::fail(fmt::format("version is larger than {} bytes", kMaxVersionSize),
                      util::ErrorKind::TooLarge);
  };
  auto st = statAt(dir, name);
  if (!st) return util::fail(st.error());
  if (!S_ISREG(st->st_mode)) return notRegular();
  auto fd = openRegularAt(dir, name);
  if (!fd) {
    // Swapped for a link, folder or FIFO since the look.
    if (fd.error().is(util::ErrorKind::Invalid) || fd.error().sysErrno() == ELOOP) return notRegular();
    return util::fail(fd.error());
  }
  struct stat opened;
  if (::fstat(fd->get(), &opened) != 0) return util::failErrno("stat", name, errno);
  if (opened.st_size > kMaxVersionSize) return tooLarge();
  std::string out;
  out.resize(static_cast<size_t>(opened.st_size));
  size_t off = 0;
  for (;;) {
    // One byte of room past the limit shows a file that grew while it was read.
    if (off == out.size()) out.resize(std::min<size_t>(out.size() + 65536, kMaxVersionSize + 1));
    ssize_t n = ::read(fd->get(), out.data() + off, out.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::failErrno("read", name, errno);
    }
    if (n == 0) break;
    off += static_cast<size_t>(n);
    if (off > static_cast<size_t>(kMaxVersionSize)) return tooLarge();
  }
  out.resize(off);
  return out;
}

bool Store::HasHistory(const std::string& key, const std::string& absPath) {
  std::lock_guard lock(mu_);
  auto base = openVersionsRoot(false);
  if (!base) return false;
  auto hist = openHistory(base->get(), key, absPath, false);
  if (!hist) return false;
  auto entries = listEntries(hist->fd.get());
  return entries && !entries->empty();
}

// The caller holds mu_ and has loaded the index. An unknown key is recorded with no folder yet,
// and an entry with no path or the same path is taken over; both count as fresh.
Store::claim Store::claimLocked(int baseFd, const std::string& key, const std::string& path) {
  auto it = index_.find(key);
  if (it == index_.end()) {
    index_[key] = history{"", path};
    return claim::fresh;
  }
  history& h = it->second;
  if (h.absPath.empty() || samePath(h.absPath, path)) {
    h.absPath = path;
    return claim::fresh;
  }
  // Another path holds the key. While a file is there (or nobody can tell), this is a copy.
  struct stat st;
  // The holder counts as gone only when stat fails with ENOENT or ENOTDIR; a path with a NUL byte
  // cannot be tested and counts as present.
  if (h.absPath.find('\0') != std::string::npos || ::stat(h.absPath.c_str(), &st) == 0 ||
      (errno != ENOENT && errno != ENOTDIR))
    return claim::heldElsewhere;
  h.absPath = path;
  if (!h.folder.empty()) {
    // An existing folder's meta.json is pointed at the new path; a failure here is ignored, and
    // the index already holds the new path.
    if (auto dir = openVerifiedChild(baseFd, h.folder, false)) (void)writeMeta(dir->get(), key, path, false);
  }
  return claim::moved;
}

util::Result<ResolvedIdentity> Store::ResolveIdentity(const std::string& absPath, std::string_view attr) {
  // A new identity is drawn before the lock is taken, so that nothing is called out while it is held;
  // it is used only when neither the index nor the attribute gives one.
  auto fresh = generateID_ ? generateID_() : util::Result<std::string>(util::fail("no identity generator"));
  std::lock_guard lock(mu_);
  auto base = openVersionsRoot(true);
  if (!base) return util::fail(base.error());
  if (auto l = load(base->get()); !l) return util::fail(l.error());
  // A path that already holds an id key keeps that identity, whatever the attribute says; path
  // keys are passed over.
  for (const auto& [key, h] : index_) {
    if (h.absPath.empty() || !samePath(h.absPath, absPath)) continue;
    if (auto id = IDFromKey(key)) return ResolvedIdentity{*id, false};
  }
  if (IsCanonicalUUID(attr)) {
    std::string id = util::asciiLower(attr);
    // The attribute's id is used unless another existing file holds it; the document is then a
    // copy and gets a newly generated identity.
    if (claimLocked(base->get(), "id:" + id, absPath) != claim::heldElsewhere)
      return ResolvedIdentity{id, false};
  }
  if (!fresh) return util::fail(fresh.error());
  std::string id = util::asciiLower(*fresh);
  claimLocked(base->get(), "id:" + id, absPath);
  return ResolvedIdentity{id, true};
}

util::Status Store::SetProvisional(const std::string& key, const std::string& absPath, bool flag) {
  std::lock_guard lock(mu_);
  auto base = openVersionsRoot(false);
  if (!base) return util::fail(base.error());
  auto hist = openHistory(base->get(), key, absPath, false);
  if (!hist) return util::fail(hist.error());
  auto meta = readMeta(hist->fd.get());
  if (!meta) return util::fail(meta.error());
  // Read-modify-write keeps the other members; updatedAt is refreshed, and PruneAll measures
  // kProvisionalLifetime from it.
  meta->provisional = flag;
  meta->updatedAt = util::formatRfc3339(clock());
  return atomicPublishBytes(hist->fd.get(), kMetaName, encodeMeta(*meta), false);
}

void Store::pruneDir(int histFd, util::SystemTime now) const {
  auto entries = listEntries(histFd);
  if (!entries || entries->size() <= kKeepNewest) return;
  auto cutoff = now - kRetention;
  // Only entries older than the kKeepNewest newest are candidates, and of those only the ones at
  // or before now - kRetention are removed; unlink errors are ignored.
  for (size_t i = 0; i + kKeepNewest < entries->size(); ++i) {
    const Entry& e = (*entries)[i];
    if (e.Time <= cutoff) (void)unlinkAt(histFd, e.Name);
  }
}

void Store::MaybePrune(const std::string& key, const std::string& absPath) {
  std::lock_guard lock(mu_);
  auto now = clock();
  // Pruning is limited per key by kPruneInterval. The stamp is set only after the history has
  // opened, so a missing history is tried again on the next call.
  if (auto it = lastPrune_.find(key); it != lastPrune_.end() && now - it->second < kPruneInterval) return;
  auto base = openVersionsRoot(false);
  if (!base) return;
  auto hist = openHistory(base->get(), key, absPath, false);
  if (!hist) return;
  lastPrune_[key] = now;
  pruneDir(hist->fd.get(), now);
}

void Store::PruneAll() {
  std::lock_guard lock(mu_);
  auto base = openVersionsRoot(false);
  if (!base) return;
  int baseFd = base->get();
  if (!load(baseFd)) return;
  auto now = clock();
  auto names = listDir(baseFd);
  if (!names) return;
  for (const auto& e : *names) {
    if (knownNotDir(e)) continue;
    auto dir = openVerifiedChild(baseFd, e.name, false);
    if (!dir) continue;
    auto meta = readMeta(dir->get());
    if (meta && meta->provisional) {
      auto at = parseRfc3339(meta->updatedAt);
      // An updatedAt that does not parse keeps the folder, which is then pruned like any other.
      if (at && now - *at > kProvisionalLifetime) {
        dir->reset();
        if (removeTreeAt(baseFd, e.name)) {
          auto it = index_.find(meta->key);
          // The index entry goes only if it still names this folder, since the key may have moved
          // to another one.
          if (it != index_.end() && it->second.folder == e.name) index_.erase(it);
        }
        continue;
      }
    }
    pruneDir(dir->get(), now);
    if (meta && !meta->key.empty()) lastPrune_[meta->key] = now;
  }
}

}  // namespace versions
