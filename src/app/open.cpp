// Opening a file: from a path as typed or received to a registered document shown in the browser;
// and the tray's two plain actions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "app/app.hpp"
#include "app/assets.hpp"
#include "platform/browser.hpp"
#include "platform/realpath.hpp"
#include "session/paths.hpp"
#include "util/fs.hpp"

namespace app {

void app::openFile(const std::string& path) {
  auto abs = util::absPath(path);
  if (!abs) {
    rt.logger->Printf("Error resolving path: {}", abs.error().text());
    return;
  }
  struct stat st;
  if (abs->find('\0') != std::string::npos || ::lstat(abs->c_str(), &st) != 0) {
    rt.logger->Printf("File not found: {}", *abs);
    return;
  }
  auto resolved = platform::resolveLinks(*abs);
  if (!resolved) {
    rt.logger->Printf("Error resolving symlinks: {}", resolved.error().text());
    return;
  }
  auto inside = session::ContainWithinHome(rt.home, *resolved);
  if (!inside) {
    rt.logger->Printf("Refusing file outside home: {}", *resolved);
    std::string title = "Fern Cast can't open this file";
    std::string message = fmt::format("{} is outside your home folder. Fern Cast only opens files inside {}.",
                                      util::baseName(*resolved), rt.home);
    std::thread([this, title, message] {
      if (auto st = notifyUser(title, message); !st)
        rt.logger->Printf("Could not show notification: {}", st.error().text());
    }).detach();
    return;
  }
  // Only regular files are documents: a folder would be served as an error page, and reading a named
  // pipe or a device could block a request for good.
  if (::stat(inside->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    rt.logger->Printf("Refusing to open {}: not a regular file", *inside);
    return;
  }

  // The document's helper plan (asking about undecided helpers) is taken here once helper programs
  // are part of the program, and applied to the routed site below.
  auto r = route(*inside, session::ViaOpened);
  if (!r) return;

  std::string url = fileURL(r->s->port, r->rel);
  rt.logger->Printf("Serving {} at {}", util::baseName(*inside), url);
  launchBrowser(url);
}

void app::launchBrowser(const std::string& url) {
  rt.logger->Printf("Opening in default browser: {}", url);
  if (auto st = platform::OpenURL(url); !st) rt.logger->Printf("Error opening browser: {}", st.error().text());
}

void app::openExample() {
  auto home = util::homeDir();
  if (!home) {
    rt.logger->Printf("Error resolving home dir: {}", home.error().text());
    return;
  }
  std::string path = util::joinPath(util::joinPath(util::joinPath(*home, "ferncast"), "examples"), "welcome.ferncast");
  auto create = [&]() -> util::Status {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return {};  // an existing file is never overwritten
    if (errno != ENOENT) return util::failErrno("lstat", path, errno);
    if (auto s = util::mkdirAll(util::dirName(path), 0755); !s) return s;
    // Exclusive create: a file that appeared meanwhile is left alone as well.
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) return errno == EEXIST ? util::Status{} : util::failErrno("open", path, errno);
    if (auto s = util::writeAll(fd.get(), welcomeDocument()); !s) return s;
    if (::close(fd.release()) != 0) return util::failErrno("close", path, errno);
    return {};
  };
  if (auto st = create(); !st) {
    rt.logger->Printf("Error creating example file: {}", st.error().text());
    return;
  }
  openFile(path);
}

void app::openBackups() {
  auto dir = rt.versions->Dir();
  if (!dir) {
    rt.logger->Printf("Error resolving backups dir: {}", dir.error().text());
    return;
  }
  if (auto st = platform::OpenURL(*dir); !st) rt.logger->Printf("Error opening backups folder: {}", st.error().text());
}

}  // namespace app
