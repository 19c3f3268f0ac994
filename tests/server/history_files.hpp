// What the version store holds on disk, read straight from its folders: the tests check the history
// through the files themselves rather than through the store's own listing.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "util/fs.hpp"
#include "versions/names.hpp"

namespace servertest {

inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The history folders below the store's base folder.
inline std::vector<std::string> historyFolders(const std::string& configDir) {
  std::vector<std::string> out;
  std::string base = configDir + "/versions";
  for (auto& n : listDir(base))
    if (n[0] != '.' && util::isDirectory(base + "/" + n)) out.push_back(base + "/" + n);
  return out;
}

// Entry name → bytes, for every version of every history.
inline std::map<std::string, std::string> versionFiles(const std::string& configDir) {
  std::map<std::string, std::string> out;
  for (auto& folder : historyFolders(configDir))
    for (auto& n : listDir(folder))
      if (versions::ParseEntryName(n)) out[n] = testsupport::readFile(folder + "/" + n);
  return out;
}

// Just the bytes of every version.
inline std::vector<std::string> versionContents(const std::string& configDir) {
  std::vector<std::string> out;
  for (auto& [name, bytes] : versionFiles(configDir)) out.push_back(bytes);
  return out;
}

inline bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace servertest
