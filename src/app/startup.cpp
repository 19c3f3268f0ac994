// The startup steps of the resident run, each finishing before the next begins.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app.hpp"
#include "htmlutil/htmlutil.hpp"
#include "platform/dialogs.hpp"
#include "platform/filetypes.hpp"
#include "platform/identity.hpp"
#include "session/paths.hpp"
#include "util/fs.hpp"

namespace app {

namespace {

// Writes straight to descriptor 2 and ignores the result, so messages appear even before the
// logger exists.
void stderrLine(const std::string& message) {
  std::string line = "[ferncast] " + message + "\n";
  (void)util::writeAll(2, line);
}

// On failure the path is returned exactly as given, neither resolved nor cleaned.
std::string resolvedOr(const std::string& path) {
  auto r = util::resolveSymlinks(path);
  return r ? util::cleanPath(*r) : path;
}

}  // namespace

// _Exit skips atexit handlers, static destructors and stdio flushing; stderrLine has already
// written the message directly, so it is not lost.
void fatal(const std::string& message) {
  stderrLine(message);
  std::_Exit(1);
}

// The queue is bounded: when it is full, the new item is dropped and false is returned, and the
// call never blocks.
bool UpdateQueue::tryPush(UpdateInfo info) {
  std::lock_guard lock(mu_);
  if (items_.size() >= capacity_) return false;
  items_.push_back(std::move(info));
  return true;
}

// Items come out first in, first out; an empty queue gives nullopt at once.
std::optional<UpdateInfo> UpdateQueue::tryPop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  auto v = std::move(items_.front());
  items_.pop_front();
  return v;
}

// ~/.ferncast is moved only when it is a directory and nothing at all exists at the new path. Any
// lstat result other than ENOENT, including a dangling symlink, leaves both places alone. The new
// path's parent is created first, and a failed rename is only reported.
void migrateConfigDir() {
  auto home = util::homeDir();
  if (!home) return;
  std::string oldDir = util::joinPath(*home, ".ferncast");
  auto newDir = config::Dir();
  if (!newDir || *newDir == oldDir) return;
  struct stat st;
  if (::stat(oldDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (::lstat(newDir->c_str(), &st) == 0 || errno != ENOENT) return;
  if (!util::mkdirAll(util::dirName(*newDir), 0755)) return;
  if (::rename(oldDir.c_str(), newDir->c_str()) == 0) {
    stderrLine(fmt::format("Migrated config from {} to {}", oldDir, *newDir));
  } else {
    auto err = util::Error::fromErrno("rename", oldDir + " " + *newDir, errno);
    stderrLine(fmt::format("Could not migrate config from {} to {}: {}", oldDir, *newDir, err.text()));
  }
}

// A second instance forwards the absolute path of its file argument, if one was given, to the
// primary and exits with status 0. Only the primary loads the configuration, which identifies
// folders with DirIdentity.
void app::initConfig(const std::optional<std::string>& fileArg) {
  if (auto st = config::EnsureDir(); !st) fatal("Error creating config dir: " + st.error().text());
  auto dir = config::Dir();
  if (!dir) fatal("Error resolving config dir: " + dir.error().text());
  stderrLine("Config dir: " + *dir);

  rt.si = platform::NewSingleInstance(*dir, util::joinPath(*dir, "addr"));
  auto primary = rt.si->TryLock();
  if (!primary) fatal("Error checking single instance: " + primary.error().text());
  if (!*primary) {
    stderrLine("Another instance running, forwarding file...");
    if (fileArg) {
      auto abs = util::absPath(*fileArg);
      if (!abs) fatal("Error resolving path: " + abs.error().text());
      if (auto st = rt.si->SendFilePath(*abs); !st)
        fatal("Error sending file to running instance: " + st.error().text());
    }
    std::exit(0);
  }
  stderrLine("Primary instance, proceeding...");

  auto loadedCfg = config::Config::Load(platform::DirIdentity);
  if (!loadedCfg) fatal("Error loading config: " + loadedCfg.error().text());
  rt.cfg = std::move(loadedCfg->cfg);
  // The load result is kept for finishUpgrade, which acts on its flags later.
  loaded = loadedCfg->result;
  stderrLine(fmt::format("Config loaded: {} trusted folder(s)", rt.cfg->TrustedFolderList().size()));
}

void app::initLogger() {
  auto dir = config::Dir();
  if (!dir) fatal("Error resolving config dir: " + dir.error().text());
  auto logger = logging::Logger::NewDualWrite(util::joinPath(*dir, "ferncast.log"));
  if (!logger) fatal("Error creating logger: " + logger.error().text());
  rt.logger = std::move(*logger);
  rt.logger->Printf("Logger initialized at {}", rt.logger->path());
}

void app::startRuntime() {
  auto home = util::homeDir();
  if (!home) fatal("Error resolving home directory: " + home.error().text());
  auto dir = config::Dir();
  if (!dir) fatal("Error resolving config dir: " + dir.error().text());
  initRuntime(*home, *dir);
}

// Home and the configuration folder are stored with symlinks resolved, so that path comparisons
// elsewhere see the resolved spellings.
void app::initRuntime(const std::string& home, const std::string& configDir) {
  rt.home = resolvedOr(home);
  rt.configDir = resolvedOr(configDir);

  // The store sits in the configuration folder as Dir() spells it; it resolves its parent itself.
  rt.versions = std::make_unique<versions::Store>(util::joinPath(configDir, "versions"),
                                                  [] { return htmlutil::GenerateFernCastID(); });
  versions::Store* store = rt.versions.get();
  // Pruning runs in the background while startup continues; the app destructor joins this thread.
  pruning = std::thread([store] { store->PruneAll(); });
  // The live-sync facility joins the runtime here, shared by every site's server, once it is built.

  std::string guarded = rt.configDir;
  // The guard matches the configuration folder, anything inside it and any ancestor of it. For
  // example, with /h/.config/ferncast, both /h and /h/.config/ferncast/versions match, while
  // /h/docs does not.
  rt.guard = [guarded](const std::string& path) {
    return session::EqualOrUnder(path, guarded) || session::EqualOrUnder(guarded, path);
  };
  rt.policy = trust::Policy{rt.home, rt.guard};
  rt.logger->Printf("Runtime ready (home={})", rt.home);
}

void app::finishUpgrade() {
  // A single save covers both upgrades; a failed save is only logged, and the upgraded values stay
  // in memory.
  if (loaded.PromotedLegacy || loaded.PinnedIdentities) {
    if (auto st = rt.cfg->Save(); !st) rt.logger->Printf("Could not persist the upgraded config: {}", st.error().text());
  }
  if (loaded.PromotedLegacy) rt.logger->Print("Promoted legacy read-only trusted folders to trusted folders");
  if (loaded.PinnedIdentities)
    rt.logger->Print("Pinned trusted folders that were recorded without an identity fingerprint");
  if (!loaded.HadAppMode) return;

  std::string profile = util::joinPath(rt.configDir, "chrome-profile");
  // The old profile is removed only when the loaded file had App Mode and the folder still exists.
  if (!util::pathExists(profile)) return;
  if (auto st = util::removeAll(profile); !st) {
    rt.logger->Printf("Could not remove the old App Mode profile at {}: {}", profile, st.error().text());
    return;
  }
  rt.logger->Printf("Removed the old App Mode browser profile at {}", profile);
  // The notice runs on a detached thread, so a notification that blocks does not hold up startup.
  std::thread([this] {
    auto st = notifyUser("Fern Cast",
                         "Fern Cast now always opens files in your normal browser, so App Mode is gone.\n\n"
                         "Its separate browser profile has been removed. If a page saved anything in that "
                         "profile's own storage, it is no longer available.");
    if (!st) rt.logger->Printf("Could not notify about the removed App Mode profile: {}", st.error().text());
  }).detach();
}

// When enabled, the login item is registered again with the current executable path at each start.
// An unknown path skips the step.
void app::refreshLoginItem() {
  if (!rt.cfg->StartOnLoginEnabled()) return;
  auto exe = util::executablePath();
  if (!exe || exe->empty()) return;
  if (auto st = platform::SetLoginItem(true, *exe); !st)
    rt.logger->Printf("Could not refresh login item: {}", st.error().text());
}

// The file association is registered at every start whenever the executable path is known; a
// failure is only logged.
void app::refreshFileTypes() {
  auto exe = util::executablePath();
  if (!exe || exe->empty()) return;
  if (auto st = platform::registerFileTypes(*exe); !st)
    rt.logger->Printf("Could not register the .ferncast file association: {}", st.error().text());
}

void app::warnMissingDialogs() {
  auto why = platform::dialogsUnavailableReason();
  // An empty reason means dialogs are available. Otherwise dialogAdvice holds the explanation that
  // is shown to the user.
  if (why.empty()) return;
  dialogAdvice = "Fern Cast can't ask before a page reads other files or runs a helper program (" + why +
                 "), so it refuses those requests. Install zenity and run Fern Cast on a desktop to be asked.";
  rt.logger->Printf("Dialogs unavailable: {}; permission questions will be refused", why);
}

util::Status app::notifyUser(const std::string& title, const std::string& message) {
  // An injected rt.notify takes precedence over the platform notification.
  if (rt.notify) return rt.notify(title, message);
  return platform::notify(title, message);
}

}  // namespace app
