// Per-user desktop integration: the .ferncast file type, "Open With" for HTML files, and the login
// item, in their XDG forms. Every operation is idempotent (an unchanged file is not rewritten) and the
// removal undoes exactly what registration wrote, leaving other programs' entries alone.
#pragma once

#include <string>

#include "util/error.hpp"

namespace platform {

// The folders the operations write into.
struct XdgPaths {
  std::string dataHome;    // $XDG_DATA_HOME, else ~/.local/share
  std::string configHome;  // $XDG_CONFIG_HOME, else ~/.config
};

// From the environment; an unset, empty or relative variable falls back to the default.
util::Result<XdgPaths> xdgPaths();

// The desktop entry, the shared-mime-info package for *.ferncast, the default for that type (unless
// the user chose another program) and the "Open With" association for text/html. Reports the first
// failure after trying every step.
util::Status registerFileTypes(const std::string& exe);
util::Status registerFileTypes(const XdgPaths& paths, const std::string& exe);
util::Status unregisterFileTypes();
util::Status unregisterFileTypes(const XdgPaths& paths);
// Writes or removes the autostart entry.
util::Status SetLoginItem(bool enabled, const std::string& exe);
util::Status SetLoginItem(const XdgPaths& paths, bool enabled, const std::string& exe);

}  // namespace platform
