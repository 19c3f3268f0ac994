// Per-user desktop integration: the .ferncast file type, "Open With" for HTML files, and the login
// item, in their XDG forms. Every operation is idempotent (an unchanged file is not rewritten and no
// database tool runs) and the removal undoes exactly what registration wrote, leaving other programs'
// entries alone.
//
// Files involved, below the XDG base folders:
//   <data>/applications/ferncast.desktop        the application entry (Exec="<exe>" %f)
//   <data>/mime/packages/ferncast-ferncast.xml  application/x-ferncast for *.ferncast
//   <config>/mimeapps.list                      default for application/x-ferncast, "Open With"
//                                               for it and for text/html (never text/html's default)
//   <config>/autostart/ferncast.desktop         the login item
// The desktop entries carry X-Ferncast-Managed=true; only entries with it are ever removed.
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

// The desktop entry, the shared-mime-info package for *.ferncast (then update-mime-database, when
// installed), the default for that type (unless the user chose another program) and the "Open With"
// association for text/html. `exe` must be an absolute path. Reports the first failure after trying
// every step.
util::Status registerFileTypes(const std::string& exe);
util::Status registerFileTypes(const XdgPaths& paths, const std::string& exe);
// Removes what registerFileTypes wrote; a step that finds nothing to remove succeeds. Reports the
// first failure after trying every step.
util::Status unregisterFileTypes();
util::Status unregisterFileTypes(const XdgPaths& paths);
// Writes (enabled; `exe` must be absolute) or removes (disabled; `exe` unused) the autostart entry.
// Removing succeeds when there is no entry, and leaves an entry without our marker alone.
util::Status SetLoginItem(bool enabled, const std::string& exe);
util::Status SetLoginItem(const XdgPaths& paths, bool enabled, const std::string& exe);

}  // namespace platform
