// Where the configuration lives, and the Config accessors for trusted folders, remembered site ports
// and the start-on-login setting. None of these touches the disk; callers save when they want a change
// kept.
#include "config/config.hpp"

#include <cstdlib>
#include <utility>

#include "util/fs.hpp"

namespace config {

// A relative XDG_CONFIG_HOME is ignored. For example, "/x" gives /x/ferncast, while "cfg" falls
// back to ~/.config/ferncast.
util::Result<std::string> Dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && util::isAbsolute(xdg))
    return util::joinPath(xdg, "ferncast");
  auto home = util::homeDir();
  if (!home) return util::fail(util::wrap("cannot determine config directory", home.error()));
  return util::joinPath(util::joinPath(*home, ".config"), "ferncast");
}

util::Result<std::string> Path() {
  auto dir = Dir();
  if (!dir) return util::fail(dir.error());
  return util::joinPath(*dir, "config.json");
}

util::Status EnsureDir() {
  auto dir = Dir();
  if (!dir) return util::fail(dir.error());
  return util::mkdirAll(*dir, 0755);
}

Config::Config(std::string baseDir) : baseDir_(std::move(baseDir)) {}

// Paths are compared as exact strings: a duplicate returns false and leaves the existing entry and
// its identity unchanged. New entries go last, which fixes the order that startSites walks.
bool Config::AddTrustedFolder(const std::string& path, const std::string& identity) {
  std::lock_guard lock(mu_);
  for (const auto& f : trustedFolders_)
    if (f.Path == path) return false;
  trustedFolders_.push_back(TrustedFolder{path, identity});
  return true;
}

// Returns the removed entry with its identity, or nullopt when no entry has the path.
std::optional<TrustedFolder> Config::RemoveTrustedFolder(const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = trustedFolders_.begin(); it != trustedFolders_.end(); ++it) {
    if (it->Path != path) continue;
    TrustedFolder removed = std::move(*it);
    trustedFolders_.erase(it);
    return removed;
  }
  return std::nullopt;
}

// Only the first matching entry changes; AddTrustedFolder keeps paths unique.
std::optional<std::string> Config::SetTrustedIdentity(const std::string& path, const std::string& identity) {
  std::lock_guard lock(mu_);
  for (auto& f : trustedFolders_) {
    if (f.Path != path) continue;
    std::string previous = std::exchange(f.Identity, identity);
    return previous;
  }
  return std::nullopt;
}

// A copy is returned, so callers iterate without holding mu_.
std::vector<TrustedFolder> Config::TrustedFolderList() const {
  std::lock_guard lock(mu_);
  return trustedFolders_;
}

// 0 stands for no remembered port, and callers treat it that way.
int Config::SitePort(const std::string& anchor) const {
  std::lock_guard lock(mu_);
  auto it = sitePorts_.find(anchor);
  return it == sitePorts_.end() ? 0 : it->second;
}

// Inserts the port or overwrites the existing one.
void Config::RememberSitePort(const std::string& anchor, int port) {
  std::lock_guard lock(mu_);
  sitePorts_[anchor] = port;
}

// Returns the removed port, or 0 when none was remembered.
int Config::ForgetSitePort(const std::string& anchor) {
  std::lock_guard lock(mu_);
  auto it = sitePorts_.find(anchor);
  if (it == sitePorts_.end()) return 0;
  int previous = it->second;
  sitePorts_.erase(it);
  return previous;
}

// The copy is ordered by anchor path, as std::map keeps it.
std::map<std::string, int> Config::SitePortList() const {
  std::lock_guard lock(mu_);
  return sitePorts_;
}

bool Config::StartOnLoginEnabled() const {
  std::lock_guard lock(mu_);
  return startOnLogin_;
}

void Config::SetStartOnLogin(bool on) {
  std::lock_guard lock(mu_);
  startOnLogin_ = on;
}

}  // namespace config
