/*
 * Decides which folders a page may lead the user to trust, and the spelling a trusted folder is
 * stored in. personalFolders joins a fixed name table to Home and adds any home entry whose
 * lower-cased name begins with the sync-root prefix, keeping each path both as written and
 * link-resolved. The three refusal tests rebuild these lists at every call and compare them with
 * ASCII letter case folded. Canonical resolves links, takes the on-disk spelling when it names the
 * same path, then checks containment in Home, hidden elements and Guard in that order; each of
 * those three checks fails with RefusedLocation.
 */
#include "trust/policy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <set>

#include "platform/realpath.hpp"
#include "session/paths.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace trust {

namespace {

// Joined to Home whether or not they exist, and recorded in lower case so the directory scan does
// not add them a second time; only the last entry matches the sync-root prefix.
const char* const kPersonalNames[] = {"Desktop",   "Documents", "Downloads", "Library", "Movies",
                                      "Music",     "Pictures",  "Public",    "Dropbox", "Google Drive",
                                      "Nextcloud", "Sync",      "Box",       "OneDrive"};
// A folder whose lower-cased name begins with this is a sync root ("OneDrive - Company" too).
constexpr std::string_view kSyncRootPrefix = "onedrive";
// withRedirected joins each of these to every sync root.
const char* const kRedirectedNames[] = {"Desktop", "Documents", "Pictures"};
// A relative path; RefuseOwnFolder joins it to Home.
constexpr std::string_view kOwnWorkFolder = "Documents/GitHub";

// `lowered` must already be lower case because the prefix test is exact: "onedrive - work"
// matches, "my onedrive" does not.
bool isSyncRootName(std::string_view lowered) {
  return util::startsWith(lowered, kSyncRootPrefix);
}

// The path itself, then its link-resolved, cleaned form when that exists and differs.
void addForms(std::vector<std::string>& out, const std::string& path) {
  // The written form is kept even when link resolution fails, so the lists can hold folders that
  // do not exist.
  out.push_back(path);
  if (auto r = platform::resolveLinks(path); r && *r != path) out.push_back(*r);
}

// Lowering both sides makes this comparison ignore ASCII case whatever the process-wide rule says:
// "/h/DOCUMENTS/x" is under "/h/Documents".
bool equalOrUnderFold(const std::string& a, const std::string& b) {
  return session::EqualOrUnder(util::asciiLower(a), util::asciiLower(b));
}

bool sameObject(const std::string& a, const std::string& b) {
  // An embedded NUL would cut the path short at the system call, so it counts as no match.
  if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos) return false;
  struct stat sa, sb;
  // stat follows links, so a link that points at a personal folder matches that folder; any stat
  // failure means no match.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The real path of the opened folder, or empty.
std::string openedRealPath(const std::string& path) {
  // O_PATH opens the folder without needing read permission, only so its real path can be asked of
  // the descriptor.
  util::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return "";
  auto real = platform::realPath(fd.get());
  return real ? *real : "";
}

}  // namespace

// Order is the personal list first, then each sync root's redirected folders.
std::vector<std::string> PersonalFolders::withRedirected() const {
  std::vector<std::string> out = personal;
  for (const auto& root : syncRoots)
    for (const char* name : kRedirectedNames) out.push_back(util::joinPath(root, name));
  return out;
}

PersonalFolders personalFolders(const std::string& home) {
  PersonalFolders out;
  std::set<std::string> remembered;
  for (const char* name : kPersonalNames) {
    std::string lowered = util::asciiLower(name);
    remembered.insert(lowered);
    std::string path = util::joinPath(home, name);
    addForms(out.personal, path);
    if (isSyncRootName(lowered)) addForms(out.syncRoots, path);
  }
  // The fixed table is already in place, so a NUL in Home or an unreadable Home still yields those
  // entries.
  if (home.find('\0') != std::string::npos) return out;
  DIR* dir = ::opendir(home.c_str());
  if (!dir) return out;
  std::vector<std::string> names;
  // Names are collected first so the directory stream is closed before any link resolution runs.
  while (auto* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  for (const auto& name : names) {
    std::string lowered = util::asciiLower(name);
    // A spelling such as "ONEDRIVE" is skipped because its lower-cased form is in the table;
    // "OneDrive - Work" goes into both lists.
    if (remembered.count(lowered) || !isSyncRootName(lowered)) continue;
    std::string path = util::joinPath(home, name);
    addForms(out.personal, path);
    addForms(out.syncRoots, path);
  }
  return out;
}

std::string chooseSpelling(const std::string& resolved, const std::string& real) {
  if (real.empty()) return resolved;
  std::string clean = util::cleanPath(real);
  // Mutual EqualOrUnder means the two paths are equal under the letter-case rule. With resolved
  // "/h/docs" and real "/h/Docs", a case-ignoring rule returns "/h/Docs"; a case-keeping rule
  // returns "/h/docs".
  if (session::EqualOrUnder(clean, resolved) && session::EqualOrUnder(resolved, clean)) return clean;
  return resolved;
}

util::Result<std::string> Policy::Canonical(const std::string& path) const {
  auto resolved = platform::resolveLinks(path);
  if (!resolved) return util::fail(util::wrap("cannot resolve folder", resolved.error()));
  // An empty real path, when the folder cannot be opened, keeps the resolved spelling.
  std::string spelled = chooseSpelling(*resolved, openedRealPath(*resolved));
  auto within = session::ContainWithinHome(Home, spelled);
  if (!within)
    return util::fail(util::Error(fmt::format("{} is outside your home folder", spelled),
                                  util::ErrorKind::RefusedLocation));
  // Runs on the home-relative spelling that containment returned, so hidden elements above Home
  // are not considered.
  if (session::HasHiddenComponent(Home, *within))
    return util::fail(
        util::Error(fmt::format("{} is a hidden folder", *within), util::ErrorKind::RefusedLocation));
  if (Guard && Guard(*within))
    return util::fail(util::Error(fmt::format("{} is used by Fern Cast and can't be trusted", *within),
                                  util::ErrorKind::RefusedLocation));
  return *within;
}

bool Policy::RefuseSteered(const std::string& path) const {
  for (const auto& entry : personalFolders(Home).personal)
    if (equalOrUnderFold(path, entry) || equalOrUnderFold(entry, path)) return true;
  return false;
}

bool Policy::RefuseOwnFolder(const std::string& path) const {
  auto entries = personalFolders(Home).withRedirected();
  addForms(entries, util::joinPath(Home, kOwnWorkFolder));
  for (const auto& entry : entries)
    if (equalOrUnderFold(entry, path) || sameObject(path, entry)) return true;
  return false;
}

bool Policy::IsPersonal(const std::string& path) const {
  for (const auto& entry : personalFolders(Home).withRedirected())
    if (equalOrUnderFold(path, entry) && equalOrUnderFold(entry, path)) return true;
  return false;
}

}  // namespace trust
