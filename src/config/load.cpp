// Loading config.json: read, decode (setting a damaged file aside), then upgrade older forms in a fixed
// order: promote the legacy trusted list, remove duplicate trusted folders, backfill identities, clean
// the helper registry, cap the remembered ports.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <utility>

#include "config/config.hpp"
#include "config/internal.hpp"
#include "util/fs.hpp"
#include "util/json_reader.hpp"
#include "util/time.hpp"

namespace config {

namespace {

using internal::FileData;

// A real config.json stays far below this; a larger file is treated as damaged rather than parsed into
// a tree that could exhaust memory.
constexpr size_t kMaxFileBytes = 16u << 20;

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string identityOf(const IdentityFunc& identity, const std::string& path) {
  return identity ? identity(path) : std::string();
}

void writeStderr(const std::string& line) {
  (void)util::writeAll(STDERR_FILENO, line);
}

// Renames the damaged file to "<path>.corrupt-<unix seconds>" and says so on standard error.
void setAside(const std::string& path, const util::Error& cause) {
  std::string aside = fmt::format("{}.corrupt-{}", path, util::unixSeconds(util::now()));
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    auto err = util::Error::fromErrno("rename", path, errno);
    writeStderr(fmt::format(
        "[ferncast] config.json is corrupt ({}) and could not be set aside ({}), using defaults\n",
        cause.text(), err.text()));
    return;
  }
  writeStderr(
      fmt::format("[ferncast] config.json is corrupt ({}); saved it as {} and starting from defaults\n",
                  cause.text(), aside));
}

// Appends the legacy read-only trusted paths that name existing folders not yet in the list.
bool promoteLegacy(FileData& d, const IdentityFunc& identity) {
  if (d.legacyTrusted.empty()) return false;
  std::set<std::string> known;
  for (const auto& f : d.trustedFolders) known.insert(f.Path);
  for (const auto& path : d.legacyTrusted) {
    if (known.count(path) || !isFolder(path)) continue;
    d.trustedFolders.push_back(TrustedFolder{path, identityOf(identity, path)});
    known.insert(path);
  }
  d.legacyTrusted.clear();
  return true;
}

// Keeps the first entry of each group naming one folder: the same path text, or two paths that can both
// be examined and lead to the same device and inode.
void removeDuplicateTrusted(FileData& d) {
  std::set<std::string> keptPaths;
  std::set<std::pair<dev_t, ino_t>> keptObjects;
  std::vector<TrustedFolder> kept;
  for (auto& f : d.trustedFolders) {
    if (keptPaths.count(f.Path)) continue;
    struct stat st;
    std::optional<std::pair<dev_t, ino_t>> object;
    if (::stat(f.Path.c_str(), &st) == 0) object = std::make_pair(st.st_dev, st.st_ino);
    if (object && keptObjects.count(*object)) continue;
    keptPaths.insert(f.Path);
    if (object) keptObjects.insert(*object);
    kept.push_back(std::move(f));
  }
  d.trustedFolders = std::move(kept);
}

bool backfillIdentities(FileData& d, const IdentityFunc& identity) {
  bool pinned = false;
  for (auto& f : d.trustedFolders) {
    if (!f.Identity.empty() || !isFolder(f.Path)) continue;
    std::string id = identityOf(identity, f.Path);
    if (id.empty()) continue;
    f.Identity = std::move(id);
    pinned = true;
  }
  return pinned;
}

// Evicts remembered ports beyond the cap: ports of trusted folders never; of the rest, those whose folder
// is gone first, then present ones, each group in byte order of the path.
void capSitePorts(FileData& d) {
  if (d.sitePorts.size() <= kMaxSitePorts) return;
  std::set<std::string> trusted;
  for (const auto& f : d.trustedFolders) trusted.insert(f.Path);
  std::vector<std::string> missing, present;
  for (const auto& [path, port] : d.sitePorts) {
    if (trusted.count(path)) continue;
    (isFolder(path) ? present : missing).push_back(path);
  }
  for (const auto* group : {&missing, &present})
    for (const auto& path : *group) {
      if (d.sitePorts.size() <= kMaxSitePorts) return;
      d.sitePorts.erase(path);
    }
}

}  // namespace

util::Result<Loaded> Config::Load(const IdentityFunc& identity) {
  auto dir = Dir();
  if (!dir) return util::fail(dir.error());
  return LoadFrom(util::dirName(*dir), identity);
}

util::Result<Loaded> Config::LoadFrom(const std::string& base, const IdentityFunc& identity) {
  Loaded out{std::make_unique<Config>(base), LoadResult{}};
  std::string path = util::joinPath(util::joinPath(base, "ferncast"), "config.json");

  auto text = util::readFile(path, kMaxFileBytes);
  if (!text) {
    if (text.error().sysErrno() == ENOENT) return out;
    if (!text.error().is(util::ErrorKind::TooLarge)) return util::fail(text.error());
    setAside(path,
             util::Error(fmt::format("larger than {} bytes", kMaxFileBytes), util::ErrorKind::TooLarge));
    return out;
  }

  FileData data;
  auto tree = util::parseJson(*text);
  util::Status decoded = tree ? internal::decodeFile(*tree, data) : util::Status(util::fail(tree.error()));
  if (!decoded) {
    setAside(path, decoded.error());
    return out;
  }
  out.result.HadAppMode = internal::decodeAppMode(*tree);

  out.result.PromotedLegacy = promoteLegacy(data, identity);
  removeDuplicateTrusted(data);
  out.result.PinnedIdentities = backfillIdentities(data, identity);
  auto dropped = internal::normalizeHelpers(data.helperPrograms, data.helperDecisions);
  out.result.DroppedHelperPrograms = dropped.programs;
  out.result.DroppedHelperDecisions = dropped.decisions;
  capSitePorts(data);

  Config& cfg = *out.cfg;
  std::lock_guard lock(cfg.mu_);
  cfg.startOnLogin_ = data.startOnLogin;
  cfg.sitePorts_ = std::move(data.sitePorts);
  cfg.trustedFolders_ = std::move(data.trustedFolders);
  cfg.legacyTrusted_ = std::move(data.legacyTrusted);
  cfg.helperPrograms_ = std::move(data.helperPrograms);
  cfg.helperDecisions_ = std::move(data.helperDecisions);
  return out;
}

}  // namespace config
