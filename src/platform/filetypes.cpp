/*
 * Registers the program with the desktop as the handler for its own MIME type and for HTML, and
 * manages its autostart entry, all under the user's XDG data and config folders. registerFileTypes
 * writes the desktop entry and the MIME package, rebuilds the MIME database when needed, claims
 * the type in mimeapps.list, and refreshes the desktop database only when the entry changed.
 * unregisterFileTypes undoes the same steps and removes only desktop entries that carry the
 * managed marker. Both run every step through FirstError, so one failure does not stop the rest
 * and the first error is the one returned.
 */
#include "platform/filetypes.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>

#include "platform/desktop_entry.hpp"
#include "platform/mimeapps.hpp"
#include "platform/xdg_io.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace platform {

namespace {

constexpr char kDesktopId[] = "ferncast.desktop";
constexpr char kMimeType[] = "application/x-ferncast";
constexpr char kGlob[] = "*.ferncast";
constexpr char kHtmlType[] = "text/html";
constexpr char kMimePackage[] = "ferncast-ferncast.xml";

// Our own files are small; mimeapps.list is shared, and one far larger than any real one is refused
// rather than rewritten.
constexpr size_t kMaxOwnFile = 1 << 20;
// mimeapps.list may hold other applications' lines, so it gets a larger cap than the files written
// here.
constexpr size_t kMaxMimeAppsList = 4 << 20;
constexpr size_t kMaxGlobsFile = 16 << 20;

// Every path is derived from the two base folders by layoutOf, so registering and unregistering
// always touch the same files.
struct Layout {
  std::string applications;  // <data>/applications
  std::string desktopFile;
  std::string mimeInfoCache;
  std::string mimeDir;       // <data>/mime
  std::string mimePackages;  // <data>/mime/packages
  std::string mimeXml;
  std::string globs2;
  std::string mimeAppsList;  // <config>/mimeapps.list
  std::string autostartDir;
  std::string autostartFile;
};

Layout layoutOf(const XdgPaths& p) {
  Layout l;
  l.applications = util::joinPath(p.dataHome, "applications");
  l.desktopFile = util::joinPath(l.applications, kDesktopId);
  l.mimeInfoCache = util::joinPath(l.applications, "mimeinfo.cache");
  l.mimeDir = util::joinPath(p.dataHome, "mime");
  l.mimePackages = util::joinPath(l.mimeDir, "packages");
  l.mimeXml = util::joinPath(l.mimePackages, kMimePackage);
  l.globs2 = util::joinPath(l.mimeDir, "globs2");
  l.mimeAppsList = util::joinPath(p.configHome, "mimeapps.list");
  l.autostartDir = util::joinPath(p.configHome, "autostart");
  l.autostartFile = util::joinPath(l.autostartDir, kDesktopId);
  return l;
}

// Keeps the first failure while every step still runs.
class FirstError {
 public:
  // Later errors are dropped, so status reports whichever step failed first in call order.
  void add(util::Error err) {
    if (!err_) err_ = std::move(err);
  }
  template <class T>
  std::optional<T> take(util::Result<T> r) {
    if (r) return std::move(*r);
    add(std::move(r.error()));
    return std::nullopt;
  }
  util::Status status() const {
    if (err_) return util::fail(*err_);
    return {};
  }

 private:
  std::optional<util::Error> err_;
};

// A relative path is refused before anything is written, since the entries store it as given.
util::Status checkProgramPath(const std::string& exe) {
  if (!util::isAbsolute(exe))
    return util::fail("the program path " + util::quote(exe) + " is not absolute", util::ErrorKind::Invalid);
  return {};
}

// The field code %f is written literally after the quoted path; only a % inside the path itself is
// doubled by execQuote.
std::string applicationEntry(const std::string& exe) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Fern Cast\n"
      "Comment=Open self-saving HTML documents in your browser\n"
      "Exec={} %f\n"
      "Icon=ferncast\n"
      "Terminal=false\n"
      "MimeType=application/x-ferncast;text/html;\n"
      "X-Ferncast-Managed=true\n",
      execQuote(exe));
}

std::string autostartEntry(const std::string& exe) {
  // No arguments: the program has no autostart option.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Fern Cast\n"
      "Comment=Start Fern Cast when you log in\n"
      "Exec={}\n"
      "Icon=ferncast\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n"
      "X-Ferncast-Managed=true\n",
      execQuote(exe));
}

// The type and glob here must equal kMimeType and kGlob, since globsHaveOurs looks for exactly
// that pair in the generated globs2.
std::string mimePackage() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
         "  <mime-type type=\"application/x-ferncast\">\n"
         "    <comment>Fern Cast File</comment>\n"
         "    <glob pattern=\"*.ferncast\"/>\n"
         "  </mime-type>\n"
         "</mime-info>\n";
}

// Whether the generated database maps our glob (lines "weight:type:glob[:flags]").
bool globsHaveOurs(const std::string& globs2) {
  // A read failure and a missing file both answer false, which makes the callers run the rebuild.
  // A line such as 50:application/x-ferncast:*.ferncast, or one with a fourth flags field, splits
  // so that fields 1 and 2 match.
  auto data = xdg::readIfExists(globs2, kMaxGlobsFile);
  if (!data || !*data) return false;
  for (auto line : util::split(**data, '\n')) {
    auto fields = util::split(line, ':');
    if (fields.size() >= 3 && fields[1] == kMimeType && fields[2] == kGlob) return true;
  }
  return false;
}

util::Status updateMimeDatabase(const Layout& l) {
  if (auto r = xdg::runTool({"update-mime-database", l.mimeDir}); !r)
    return util::fail(util::wrap("could not update the MIME database", r.error()));
  return {};
}

// update-desktop-database writes mimeinfo.cache only where someone ran it; once there, it must follow
// our desktop file or it goes stale.
util::Status refreshDesktopDatabase(const Layout& l) {
  // Without an existing cache this returns success and does not run the tool.
  if (!util::pathExists(l.mimeInfoCache)) return {};
  if (auto r = xdg::runTool({"update-desktop-database", l.applications}); !r)
    return util::fail(util::wrap("could not update the desktop database", r.error()));
  return {};
}

util::Result<bool> writeFile(const std::string& dir, const std::string& path, const std::string& content) {
  // The folder is created with 0700 when missing; the file itself is written 0644.
  if (auto r = util::mkdirAll(dir, 0700); !r)
    return util::fail(util::wrap("could not create " + dir, r.error()));
  auto r = xdg::replaceIfChanged(path, content, 0644);
  if (!r) return util::fail(util::wrap("could not write " + path, r.error()));
  return *r;
}

// Removes a desktop entry only when it carries our marker; anything else at that name is the user's.
util::Result<bool> removeManagedEntry(const std::string& path) {
  auto data = xdg::readIfExists(path, kMaxOwnFile);
  if (!data) return util::fail(util::wrap("could not read " + path, data.error()));
  // An absent file, or one without the marker, is left in place and reported as not removed.
  if (!*data || !hasManagedMarker(**data)) return false;
  auto r = xdg::removeFile(path);
  if (!r) return util::fail(util::wrap("could not remove " + path, r.error()));
  return *r;
}

util::Status registerMimeApps(const std::string& configHome, const std::string& path) {
  auto current = xdg::readIfExists(path, kMaxMimeAppsList);
  if (!current) return util::fail(util::wrap("could not read " + path, current.error()));
  // A missing file parses as an empty list, so the claims below create it.
  auto list = MimeAppsList::parse(current->value_or(""));
  bool changed = list.claimDefault(kMimeType, kDesktopId);
  // Each call comes before the || so it always runs; written the other way round, short-circuiting
  // would skip the later associations once one had changed the list.
  changed = list.addAssociation(kMimeType, kDesktopId) || changed;
  changed = list.addAssociation(kHtmlType, kDesktopId) || changed;
  if (!changed) return {};
  if (auto r = writeFile(configHome, path, list.text()); !r) return util::fail(r.error());
  return {};
}

util::Status unregisterMimeApps(const std::string& path) {
  auto current = xdg::readIfExists(path, kMaxMimeAppsList);
  if (!current) return util::fail(util::wrap("could not read " + path, current.error()));
  // No file means there is nothing of ours to take out.
  if (!*current) return {};
  auto list = MimeAppsList::parse(**current);
  // A false answer means our id was not listed, and the file is left untouched.
  if (!list.removeApp(kDesktopId)) return {};
  // A linked file (kept in someone's dotfiles) is emptied rather than removed.
  if (list.onlyEmptyGroups() && !xdg::isSymlink(path)) {
    if (auto r = xdg::removeFile(path); !r)
      return util::fail(util::wrap("could not remove " + path, r.error()));
    return {};
  }
  if (auto r = xdg::replaceIfChanged(path, list.text(), 0644); !r)
    return util::fail(util::wrap("could not write " + path, r.error()));
  return {};
}

// An XDG base folder from the environment: only a non-empty absolute value counts.
std::optional<std::string> baseFromEnv(const char* name) {
  const char* v = std::getenv(name);
  // A relative value is ignored and the home-based default is used instead.
  if (v && util::isAbsolute(v)) return util::cleanPath(v);
  return std::nullopt;
}

}  // namespace

util::Result<XdgPaths> xdgPaths() {
  XdgPaths p;
  auto data = baseFromEnv("XDG_DATA_HOME");
  auto config = baseFromEnv("XDG_CONFIG_HOME");
  // The home folder is looked up only when a variable is unusable, so a missing home fails only in
  // that case.
  if (!data || !config) {
    auto home = util::homeDir();
    if (!home) return util::fail(home.error());
    if (!data) data = util::joinPath(*home, ".local/share");
    if (!config) config = util::joinPath(*home, ".config");
  }
  p.dataHome = *data;
  p.configHome = *config;
  return p;
}

util::Status registerFileTypes(const std::string& exe) {
  auto paths = xdgPaths();
  if (!paths) return util::fail(paths.error());
  return registerFileTypes(*paths, exe);
}

util::Status registerFileTypes(const XdgPaths& paths, const std::string& exe) {
  // This check returns before any step runs, so a bad path writes nothing.
  if (auto r = checkProgramPath(exe); !r) return r;
  const Layout l = layoutOf(paths);
  FirstError errs;

  // A failed write counts as unchanged, so the desktop database is not refreshed for it.
  bool desktopChanged =
      errs.take(writeFile(l.applications, l.desktopFile, applicationEntry(exe))).value_or(false);

  // On a write failure this is nullopt and the MIME database rebuild is skipped.
  auto xmlChanged = errs.take(writeFile(l.mimePackages, l.mimeXml, mimePackage()));
  // The database is rebuilt when our package changed, or when it was never built from it (the tool
  // was missing or failed last time).
  if (xmlChanged && (*xmlChanged || !globsHaveOurs(l.globs2))) {
    if (auto r = updateMimeDatabase(l); !r) errs.add(r.error());
  }

  // Runs even when earlier steps failed; their errors stay first in FirstError.
  if (auto r = registerMimeApps(paths.configHome, l.mimeAppsList); !r) errs.add(r.error());

  if (desktopChanged) {
    if (auto r = refreshDesktopDatabase(l); !r) errs.add(r.error());
  }
  return errs.status();
}

util::Status unregisterFileTypes() {
  auto paths = xdgPaths();
  if (!paths) return util::fail(paths.error());
  return unregisterFileTypes(*paths);
}

util::Status unregisterFileTypes(const XdgPaths& paths) {
  const Layout l = layoutOf(paths);
  FirstError errs;

  bool desktopRemoved = errs.take(removeManagedEntry(l.desktopFile)).value_or(false);

  // Missing-file handling is left to xdg::removeFile; its bool answer decides whether the database
  // is rebuilt.
  auto xmlRemoved = xdg::removeFile(l.mimeXml);
  if (!xmlRemoved) errs.add(util::wrap("could not remove " + l.mimeXml, xmlRemoved.error()));
  // The database is rebuilt when our package was removed now, or when globs2 still maps our glob,
  // as after an earlier removal whose rebuild failed.
  if ((xmlRemoved && *xmlRemoved) || globsHaveOurs(l.globs2)) {
    if (auto r = updateMimeDatabase(l); !r) errs.add(r.error());
  }

  if (auto r = unregisterMimeApps(l.mimeAppsList); !r) errs.add(r.error());

  if (desktopRemoved) {
    if (auto r = refreshDesktopDatabase(l); !r) errs.add(r.error());
  }
  return errs.status();
}

util::Status SetLoginItem(bool enabled, const std::string& exe) {
  auto paths = xdgPaths();
  if (!paths) return util::fail(paths.error());
  return SetLoginItem(*paths, enabled, exe);
}

util::Status SetLoginItem(const XdgPaths& paths, bool enabled, const std::string& exe) {
  const Layout l = layoutOf(paths);
  // Disabling needs no program path and, through removeManagedEntry, leaves an autostart file
  // without our marker alone.
  if (!enabled) {
    if (auto r = removeManagedEntry(l.autostartFile); !r) return util::fail(r.error());
    return {};
  }
  if (auto r = checkProgramPath(exe); !r) return r;
  // An unchanged entry is not rewritten, so enabling twice is harmless.
  if (auto r = writeFile(l.autostartDir, l.autostartFile, autostartEntry(exe)); !r)
    return util::fail(r.error());
  return {};
}

}  // namespace platform
