/*
 * Turns request paths into file paths inside the home folder and into their logged forms; the
 * three functions share no state and may be called in any order.
 */
#include "server/paths.hpp"

#include "session/paths.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace server {

util::Result<std::string> ValidatePath(std::string_view urlPath, const std::string& home) {
  if (util::startsWith(urlPath, "/") || urlPath.find('\0') != std::string_view::npos)
    return util::fail("invalid path: " + util::quote(urlPath), util::ErrorKind::Invalid);
  std::string joined = util::joinPath(home, urlPath);
  auto inside = session::ContainWithinHome(home, joined);
  if (!inside) return util::fail("path escapes home directory: " + util::quote(urlPath), util::ErrorKind::RefusedLocation);
  return *inside;
}

std::string extractFilePath(std::string_view path) {
  std::string lower = util::asciiLower(path);
  // Matching is case-insensitive, with .ferncast tried first, and the cut keeps the original
  // spelling, so a/Doc.HTML/x gives a/Doc.HTML. Only an extension's first occurrence is tried, and
  // it must end the path or a segment, so a/b.html.bak/c comes back whole.
  for (std::string_view ext : {std::string_view(".ferncast"), std::string_view(".html")}) {
    auto pos = lower.find(ext);
    if (pos == std::string::npos) continue;
    size_t end = pos + ext.size();
    if (end == path.size() || path[end] == '/') return std::string(path.substr(0, end));
  }
  return std::string(path);
}

std::string redactPath(std::string_view path) {
  static const std::string_view kPrefixes[] = {"/_/save/",     "/_/read/",    "/_/meta/",
                                               "/_/versions/", "/_/version/", "/_/restore/",
                                               "/_/workspace-request/"};
  for (auto prefix : kPrefixes)
    if (util::startsWith(path, prefix)) return std::string(prefix) + "<redacted>";
  return std::string(path);
}

}  // namespace server
