// The session manager of one site: registers documents under unguessable tokens, keeps the folders a
// page may read files from (read roots) with an open confined handle each, and enforces the path rules:
// everything registered or read lies strictly inside the home folder, has no element beginning with a
// dot below it, and is not forbidden by the guard (the configuration folder and the folders around it).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/confined_dir.hpp"
#include "session/file.hpp"
#include "session/paths.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace session {

struct RegistrationInfo {
  std::string Path;
  Provenance Via = 0;
};

// The read root that serves a path, and the path relative to it.
struct AssetRoot {
  std::string root;
  std::string rel;
  bool opened = false;
};

class Manager {
 public:
  // True means forbidden. It must not call back into this manager (it may run under its lock).
  using Guard = std::function<bool(const std::string&)>;

  // `home` is resolved and cleaned (kept unresolved, cleaned, when resolution fails).
  explicit Manager(const std::string& home);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetGuard(Guard guard);
  const std::string& HomeDir() const { return homeDir_; }

  // Registers the document at `path` (links resolved), or returns its existing registration with the
  // bits of `via` added. ViaOpened also makes the document's folder a read root (reason opened).
  util::Result<std::shared_ptr<File>> Register(const std::string& path, Provenance via);

  std::shared_ptr<File> Lookup(std::string_view token) const;         // null when not found
  std::shared_ptr<File> LookupByPath(const std::string& path) const;  // exact registered path
  Provenance Via(const std::string& path) const;                      // 0 when not registered
  std::vector<RegistrationInfo> Registrations() const;

  // Read roots. A root lives while one of its reasons (opened, granted, trusted) holds.
  util::Status GrantReadRoot(const std::string& path);       // resolves links first
  util::Status GrantCanonicalRoot(const std::string& path);  // already resolved
  util::Status InstallTrustedRoot(const std::string& path);  // already canonical
  void RevokeReadRoot(const std::string& path);
  void RevokeTrustedRoot(const std::string& path);
  // Closes every root and forgets every registration: all tokens stop working.
  void RevokeAll();

  // Some trusted root contains `path` strictly inside it.
  bool TrustedCovers(const std::string& path) const;
  // `path` may become a read root: strictly inside home, no hidden element, not forbidden.
  bool CanGrant(const std::string& path) const;
  // The root with the longest path that contains `path` strictly inside it.
  std::optional<AssetRoot> assetRoot(const std::string& path) const;
  // Opens `path` read-only through its best root's confined handle: nullopt when no root contains it.
  // A hidden element in `path`, or an opened file whose real path is outside home, hidden or forbidden,
  // is refused. `realPathOut`, when given, receives the opened file's real path (clean).
  util::Result<std::optional<util::UniqueFd>> OpenAsset(const std::string& path,
                                                        std::string* realPathOut = nullptr) const;

 private:
  struct readRoot {
    std::string path;
    bool opened = false;
    bool granted = false;
    bool trusted = false;
    platform::ConfinedDir root;
  };
  enum class Reason { opened, granted, trusted };

  util::Status installRootLocked(const std::string& path, Reason reason);
  util::Status installChecked(const std::string& path, Reason reason);
  void dropIfUnusedLocked(std::map<std::string, readRoot>::iterator it);
  const readRoot* bestRootLocked(const std::string& path, std::string* rel) const;

  const std::string homeDir_;

  // Guards every field below. Readers: lookups, listings, coverage tests and asset opens (an open runs
  // under it, so a revocation waits for opens in progress). Writers: registrations, root changes,
  // RevokeAll. In the lock order it comes after the application's lock and takes no other lock while
  // held, except what the guard takes; no dialog, network wait or child process runs under it.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<File>, std::less<>> byToken_;
  std::map<std::string, std::string> byPath_;  // absolute path → token
  std::map<std::string, readRoot> readRoots_;  // folder path → root
  Guard guard_;
};

}  // namespace session
