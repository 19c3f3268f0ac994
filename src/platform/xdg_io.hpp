// File and tool operations shared by the XDG integration: read, replace only when different, remove,
// and run a database tool such as update-mime-database.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace platform::xdg {

// The content of a regular file, or nullopt when nothing is at `path`. Anything else at the path
// (a folder, a device) and files over `maxBytes` are errors. A symbolic link is followed.
util::Result<std::optional<std::string>> readIfExists(const std::string& path, size_t maxBytes);

// Replaces the file with `content` through a temporary file in the same folder and a rename, unless
// it already holds exactly that. Returns whether it wrote. An existing file keeps its permission bits
// (new files get `mode`), and a symbolic link at `path` keeps pointing at the file it names: the file
// it points to is the one replaced.
util::Result<bool> replaceIfChanged(const std::string& path, const std::string& content, mode_t mode);

// Removes the file; returns false when there was none.
util::Result<bool> removeFile(const std::string& path);

bool isSymlink(const std::string& path);

// Runs a program found on PATH with the given arguments, its standard streams on /dev/null, and waits
// for it. Returns false, without error, when no such program is installed; a failed run is an error.
util::Result<bool> runTool(const std::vector<std::string>& argv);

}  // namespace platform::xdg
