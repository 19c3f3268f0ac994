/*
 * Decides whether path comparisons ignore letter case, by probing the home folder once or by a
 * test override, and applies that rule in path equality, containment and relative paths.
 * HasHiddenComponent builds on relativePath, and the manager's path rules build on
 * ContainWithinHome and EqualOrUnder.
 */
#include "session/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace session {

namespace {

// -1: no override; 0: case matters; 1: case ignored.
std::atomic<int> caseOverride{-1};

// Only ASCII letters are swapped; all other bytes stay as they are.
std::string swapCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string folded(std::string_view s) {
  return caseIgnored() ? util::asciiLower(s) : std::string(s);
}

// The elements of a cleaned path; "." and "/" have none.
std::vector<std::string_view> elements(std::string_view clean) {
  std::vector<std::string_view> out;
  for (auto e : util::split(clean, '/'))
    if (!e.empty() && e != ".") out.push_back(e);
  return out;
}

}  // namespace

// Any failure to create, inspect or find the probe defaults to treating case as ignored, the
// stricter reading for prefix tests.
bool probeCaseIgnored(const std::string& home) {
  if (home.empty() || home.find('\0') != std::string::npos) return true;
  std::string probe;
  // A name that is already taken leads to another random name, up to 16 tries; any other open
  // error ends the probe.
  for (int attempt = 0; attempt < 16 && probe.empty(); ++attempt) {
    auto rnd = util::randomBytes(8);
    if (!rnd) return true;
    std::string name = ".ferncast-CaseProbe-";
    // Digits have no case, so the swapped name differs from the probe only in the letters of the
    // fixed prefix.
    for (unsigned char c : *rnd) name += static_cast<char>('0' + c % 10);
    std::string full = util::joinPath(home, name);
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      probe = full;
    } else if (errno != EEXIST) {
      return true;
    }
  }
  if (probe.empty()) return true;
  // The destructor removes the probe file on every return after it was created.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{probe};

  struct stat original, swapped;
  if (::lstat(probe.c_str(), &original) != 0) return true;
  std::string other = util::joinPath(home, swapCase(util::baseName(probe)));
  // The swapped name missing (ENOENT) means case matters; another error falls back to ignoring
  // case.
  if (::lstat(other.c_str(), &swapped) != 0) return errno != ENOENT;
  // Both names reaching the same device and inode means the file system folds case.
  return original.st_dev == swapped.st_dev && original.st_ino == swapped.st_ino;
}

// The override is read on every call; the probe runs only once, and later calls reuse its answer.
bool caseIgnored() {
  int forced = caseOverride.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  static std::once_flag once;
  static bool ignored = true;
  std::call_once(once, [] {
    auto home = util::homeDir();
    ignored = home ? probeCaseIgnored(*home) : true;
  });
  return ignored;
}

void forceCaseRuleForTesting(std::optional<bool> ignoreCase) {
  caseOverride.store(ignoreCase ? (*ignoreCase ? 1 : 0) : -1, std::memory_order_relaxed);
}

// The separator is appended so "/a/bc" is not taken as under "/a/b".
bool EqualOrUnder(std::string_view path, std::string_view root) {
  std::string p = folded(util::cleanPath(path));
  std::string r = folded(util::cleanPath(root));
  if (p == r) return true;
  // "/" already ends with the separator; every absolute path lies below it.
  if (r.back() != '/') r += '/';
  return util::startsWith(p, r);
}

// The result keeps home's own spelling: with case ignored, home "/Home/u" and path
// "/home/U/Doc.txt" give "/Home/u/Doc.txt".
std::optional<std::string> ContainWithinHome(std::string_view home, std::string_view path) {
  std::string prefix = util::cleanPath(home) + "/";
  std::string p = util::cleanPath(path);
  // Strictly longer: the home folder itself (cleaned, it loses any trailing '/') is not inside.
  if (p.size() <= prefix.size()) return std::nullopt;
  std::string_view head(p.data(), prefix.size());
  bool same = caseIgnored() ? util::asciiEqualFold(head, prefix) : head == prefix;
  if (!same) return std::nullopt;
  return prefix + p.substr(prefix.size());
}

bool SamePathComponent(std::string_view a, std::string_view b) {
  return caseIgnored() ? util::asciiEqualFold(a, b) : a == b;
}

// Example: base "/h/a/b" and path "/h/a/c/d" share two elements, giving "../c/d"; identical paths
// give ".". Paths that are not both absolute or both relative have no relation.
std::optional<std::string> relativePath(std::string_view base, std::string_view path) {
  std::string b = util::cleanPath(base);
  std::string p = util::cleanPath(path);
  if (util::isAbsolute(b) != util::isAbsolute(p)) return std::nullopt;
  auto be = elements(b);
  auto pe = elements(p);
  size_t common = 0;
  while (common < be.size() && common < pe.size() && SamePathComponent(be[common], pe[common])) ++common;
  std::string out;
  for (size_t i = common; i < be.size(); ++i) {
    // Climbing out of a ".." of the base would need to know the folder above the starting point.
    if (be[i] == "..") return std::nullopt;
    out += out.empty() ? ".." : "/..";
  }
  for (size_t i = common; i < pe.size(); ++i) {
    if (!out.empty()) out += '/';
    out += pe[i];
  }
  return out.empty() ? std::string(".") : out;
}

// A path outside home yields a relative path starting with "..", whose first element begins with a
// dot, so it also counts as hidden; a path that cannot be related counts as hidden too.
bool HasHiddenComponent(std::string_view home, std::string_view path) {
  auto rel = relativePath(home, path);
  if (!rel) return true;
  for (auto e : util::split(*rel, '/'))
    if (!e.empty() && e.front() == '.') return true;
  return false;
}

}  // namespace session
