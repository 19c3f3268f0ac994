// Which folders may be trusted, and in which spelling they are stored. Pure path logic over the home
// folder and the file system; the tables of personal folders are computed afresh at every call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace trust {

struct Policy {
  std::string Home;                               // the home folder, links resolved
  std::function<bool(const std::string&)> Guard;  // true: the program's own folder or one around it

  // The folder's canonical path: links resolved, cleaned, in its on-disk letter case, strictly inside
  // Home, not hidden, not forbidden by Guard.
  util::Result<std::string> Canonical(const std::string& path) const;
  // A page may not lead the user to trust this folder: it is a personal folder, lies inside one or
  // contains one.
  bool RefuseSteered(const std::string& path) const;
  // A page may not have this folder trusted: a personal or redirected folder, Documents/GitHub, or an
  // ancestor of one of them.
  bool RefuseOwnFolder(const std::string& path) const;
  // One of the user's main personal folders (or a sync root's redirected one) itself.
  bool IsPersonal(const std::string& path) const;
};

// Exposed for tests: the personal-folder lists as the refusal tests see them.
struct PersonalFolders {
  std::vector<std::string> personal;   // personal folders and sync roots, every form
  std::vector<std::string> syncRoots;  // sync roots, every form
  // personal, then Desktop, Documents and Pictures joined to every sync root
  std::vector<std::string> withRedirected() const;
};
PersonalFolders personalFolders(const std::string& home);

// Exposed for tests: the spelling Canonical keeps, given the resolved path and the real path of the
// opened folder (empty when it could not be read).
std::string chooseSpelling(const std::string& resolved, const std::string& real);

}  // namespace trust
