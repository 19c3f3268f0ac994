/*
 * Registers documents under random tokens and keeps folder handles ("read roots") through which
 * assets are opened. Each registration and each root passes the same checks in order: links
 * resolved, strictly inside home, no hidden element, then the guard under the exclusive lock. A
 * document's token is found through byToken_, and its path through byPath_, which maps to the
 * token, so the two maps are always filled and cleared together. A root stays open while at least
 * one of its reason flags is set. Asset opens go through the longest matching root and check the
 * file's real path again afterwards.
 */
#include "session/manager.hpp"

#include <fmt/format.h>

#include <mutex>

#include "platform/realpath.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace session {

namespace {

// 32 random bytes encode to 43 URL-safe base64 characters without padding.
constexpr size_t kTokenBytes = 32;

util::Error outsideHome() {
  return util::Error("path is outside home directory", util::ErrorKind::RefusedLocation);
}

util::Error refused(std::string message) {
  return util::Error(std::move(message), util::ErrorKind::RefusedLocation);
}

// Two paths are the same when each is equal to or under the other, which means they are equal
// after cleaning and, where case is ignored, after folding.
bool samePath(const std::string& a, const std::string& b) {
  return EqualOrUnder(a, b) && EqualOrUnder(b, a);
}

// When the home folder cannot be resolved, its cleaned spelling is kept so the manager can still
// be built.
std::string resolvedHome(const std::string& home) {
  auto r = platform::resolveLinks(home);
  return r ? *r : util::cleanPath(home);
}

util::Result<std::string> newToken() {
  auto bytes = util::randomBytes(kTokenBytes);
  if (!bytes) return util::fail(util::wrap("cannot generate token", bytes.error()));
  return util::base64UrlEncode(*bytes);
}

}  // namespace

Manager::Manager(const std::string& home) : homeDir_(resolvedHome(home)) {}

void Manager::SetGuard(Guard guard) {
  std::unique_lock lock(mu_);
  guard_ = std::move(guard);
}

// The checks that need no shared state run before the lock is taken; only the guard and the map
// changes run under it.
util::Result<std::shared_ptr<File>> Manager::Register(const std::string& path, Provenance via) {
  auto resolved = platform::resolveLinks(path);
  if (!resolved)
    return util::fail(util::wrap(fmt::format("cannot resolve path {}", util::quote(path)), resolved.error()));
  auto canonical = ContainWithinHome(homeDir_, *resolved);
  if (!canonical)
    return util::fail(util::wrap(fmt::format("path {} is outside home directory", util::quote(*resolved)),
                                 util::ErrorKind::RefusedLocation, outsideHome()));
  if (HasHiddenComponent(homeDir_, *canonical))
    return util::fail(refused(fmt::format("path {} contains a hidden component", util::quote(*canonical))));

  std::unique_lock lock(mu_);
  if (guard_ && guard_(*canonical))
    return util::fail(refused(fmt::format("path {} is in a forbidden location", util::quote(*canonical))));

  std::string folder = util::dirName(*canonical);
  // A path already registered keeps its token, and `via` bits are only ever added: a document
  // first linked (2) and then opened (1) ends with 3.
  if (auto it = byPath_.find(*canonical); it != byPath_.end()) {
    auto& file = byToken_.at(it->second);
    file->via_ |= via;
    // The folder passed the document's own checks; a folder that cannot be opened only means its
    // other files stay unreadable.
    if (via & ViaOpened) (void)installRootLocked(folder, Reason::opened);
    return file;
  }

  // A token is drawn only for a new registration, so a failing random source leaves existing
  // registrations usable.
  auto token = newToken();
  if (!token) return util::fail(token.error());
  auto rel = relativePath(homeDir_, *canonical);
  if (!rel)
    return util::fail(
        util::wrap("cannot compute relative path",
                   util::Error(fmt::format("can't make {} relative to {}", *canonical, homeDir_))));
  auto file = std::make_shared<File>(*token, *canonical, *rel, util::baseName(*canonical));
  file->via_ = via;
  // Both maps are filled together, so byToken_.at on a token found in byPath_ cannot miss.
  byToken_.emplace(*token, file);
  byPath_.emplace(*canonical, *token);
  if (via & ViaOpened) (void)installRootLocked(folder, Reason::opened);
  return file;
}

// The transparent comparator of byToken_ lets a string_view token be looked up without building a
// string.
std::shared_ptr<File> Manager::Lookup(std::string_view token) const {
  std::shared_lock lock(mu_);
  auto it = byToken_.find(token);
  return it == byToken_.end() ? nullptr : it->second;
}

std::shared_ptr<File> Manager::LookupByPath(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return nullptr;
  return byToken_.at(it->second);
}

Provenance Manager::Via(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return 0;
  return byToken_.at(it->second)->via_;
}

std::vector<RegistrationInfo> Manager::Registrations() const {
  std::shared_lock lock(mu_);
  std::vector<RegistrationInfo> out;
  out.reserve(byToken_.size());
  for (const auto& [token, file] : byToken_) out.push_back(RegistrationInfo{file->AbsPath, file->via_});
  return out;
}

// The home folder itself is never installed as a root; asking for it succeeds and changes nothing.
// An existing root only gains the new reason, so a folder is opened once however many reasons it
// collects.
util::Status Manager::installRootLocked(const std::string& path, Reason reason) {
  if (samePath(path, homeDir_)) return {};
  auto it = readRoots_.find(path);
  if (it == readRoots_.end()) {
    auto dir = platform::ConfinedDir::open(path);
    if (!dir) return util::fail(dir.error());
    // The path was checked before the folder was opened. Should a link have been swapped in above it
    // since, the handle would sit somewhere else: accept it only where the checked path leads.
    auto real = platform::realPath(dir->fd());
    if (!real) return util::fail(real.error());
    // The real path of the opened handle must name the checked folder, or the handle is dropped
    // and the call is refused.
    if (!samePath(util::cleanPath(*real), path))
      return util::fail(refused(fmt::format("open {}: folder resolves to {}", path, *real)));
    readRoot root;
    root.path = path;
    root.root = std::move(*dir);
    it = readRoots_.emplace(path, std::move(root)).first;
  }
  switch (reason) {
    case Reason::opened:
      it->second.opened = true;
      break;
    case Reason::granted:
      it->second.granted = true;
      break;
    case Reason::trusted:
      it->second.trusted = true;
      break;
  }
  return {};
}

// Unlike Register, no links are resolved here, so a caller passes a path that is already
// canonical; GrantReadRoot resolves it first.
util::Status Manager::installChecked(const std::string& path, Reason reason) {
  auto within = ContainWithinHome(homeDir_, path);
  if (!within)
    return util::fail(util::wrap(fmt::format("read root {} is outside home directory", util::quote(path)),
                                 util::ErrorKind::RefusedLocation, outsideHome()));
  if (HasHiddenComponent(homeDir_, *within))
    return util::fail(refused(fmt::format("read root {} contains a hidden component", util::quote(*within))));
  std::unique_lock lock(mu_);
  if (guard_ && guard_(*within))
    return util::fail(refused(fmt::format("read root {} is a forbidden root", util::quote(*within))));
  if (auto st = installRootLocked(*within, reason); !st)
    return util::fail(util::wrap(fmt::format("cannot open read root {}", util::quote(*within)), st.error()));
  return {};
}

util::Status Manager::GrantReadRoot(const std::string& path) {
  auto resolved = platform::resolveLinks(path);
  if (!resolved)
    return util::fail(
        util::wrap(fmt::format("cannot resolve read root {}", util::quote(path)), resolved.error()));
  return GrantCanonicalRoot(*resolved);
}

util::Status Manager::GrantCanonicalRoot(const std::string& path) {
  return installChecked(path, Reason::granted);
}

util::Status Manager::InstallTrustedRoot(const std::string& path) {
  return installChecked(path, Reason::trusted);
}

// Example: a root that is both opened and granted survives RevokeReadRoot because opened still
// holds; only a root with no flag left is erased.
void Manager::dropIfUnusedLocked(std::map<std::string, readRoot>::iterator it) {
  if (!it->second.opened && !it->second.granted && !it->second.trusted)
    readRoots_.erase(it);  // closes the handle
}

void Manager::RevokeReadRoot(const std::string& path) {
  std::unique_lock lock(mu_);
  auto it = readRoots_.find(path);
  if (it == readRoots_.end()) return;
  it->second.granted = false;
  dropIfUnusedLocked(it);
}

void Manager::RevokeTrustedRoot(const std::string& path) {
  std::unique_lock lock(mu_);
  auto it = readRoots_.find(path);
  if (it == readRoots_.end()) return;
  it->second.trusted = false;
  dropIfUnusedLocked(it);
}

// File objects still held elsewhere live on, but no token or path can find them any more.
void Manager::RevokeAll() {
  std::unique_lock lock(mu_);
  readRoots_.clear();
  byToken_.clear();
  byPath_.clear();
}

// ContainWithinHome serves as a general containment test here, so a path equal to a trusted root
// is not covered; only paths strictly inside it are.
bool Manager::TrustedCovers(const std::string& path) const {
  std::shared_lock lock(mu_);
  for (const auto& [key, root] : readRoots_)
    if (root.trusted && ContainWithinHome(root.path, path)) return true;
  return false;
}

// The guard is copied out under the shared lock and called after it is released.
bool Manager::CanGrant(const std::string& path) const {
  auto within = ContainWithinHome(homeDir_, path);
  if (!within || HasHiddenComponent(homeDir_, *within)) return false;
  Guard guard;
  {
    std::shared_lock lock(mu_);
    guard = guard_;
  }
  return !(guard && guard(*within));
}

// The longest containing root wins; on equal length, the first in map order is kept. Example: with
// roots "/h" and "/h/docs", "/h/docs/img/a.png" picks "/h/docs" and sets `rel` to "img/a.png",
// having dropped the cleaned root and its separator.
const Manager::readRoot* Manager::bestRootLocked(const std::string& path, std::string* rel) const {
  const readRoot* best = nullptr;
  for (const auto& [key, root] : readRoots_) {
    auto within = ContainWithinHome(root.path, path);
    if (!within || (best && root.path.size() <= best->path.size())) continue;
    best = &root;
    *rel = within->substr(util::cleanPath(root.path).size() + 1);
  }
  return best;
}

std::optional<AssetRoot> Manager::assetRoot(const std::string& path) const {
  std::shared_lock lock(mu_);
  std::string rel;
  const readRoot* root = bestRootLocked(path, &rel);
  if (!root) return std::nullopt;
  return AssetRoot{root->path, rel, root->opened};
}

// The requested path is checked for hidden elements before any root is used, and the open runs
// under the shared lock, so a revocation waits for it.
util::Result<std::optional<util::UniqueFd>> Manager::OpenAsset(const std::string& path,
                                                               std::string* realPathOut) const {
  if (HasHiddenComponent(homeDir_, path))
    return util::fail(refused(fmt::format("path {} contains a hidden component", util::quote(path))));
  util::UniqueFd fd;
  Guard guard;
  {
    std::shared_lock lock(mu_);
    std::string rel;
    const readRoot* root = bestRootLocked(path, &rel);
    // No root containing the path counts as success with no handle, so callers can tell "not
    // served from a root" from a failed open.
    if (!root) return std::optional<util::UniqueFd>();
    auto opened = root->root.openRead(rel);
    if (!opened) return util::fail(opened.error());
    fd = std::move(*opened);
    guard = guard_;
  }
  // The open stayed inside the root; the file it reached must still obey the home-folder rules (a link
  // inside the root may lead to a hidden folder inside it), and the guard runs outside the lock.
  auto real = platform::realPath(fd.get());
  if (!real) return util::fail(real.error());
  std::string clean = util::cleanPath(*real);
  auto within = ContainWithinHome(homeDir_, clean);
  // The checks run on the real path of the opened file, because a link inside a root may lead out
  // of home, into a hidden folder or into a guarded one.
  if (!within || HasHiddenComponent(homeDir_, *within) || (guard && guard(*within)))
    return util::fail(refused(fmt::format("asset {} resolves to a refused location", util::quote(path))));
  if (realPathOut) *realPathOut = std::move(clean);
  return std::optional<util::UniqueFd>(std::move(fd));
}

}  // namespace session
