// The application object and the process-wide services record, and the steps of the resident run:
// configuration and single-instance decision, log, runtime, upgrade follow-ups, desktop integration,
// the wait for quit, and the ordered shutdown.
//
// Locks, in order: helperMu before mu; mu before the configuration's own lock and any site's session
// manager lock. Neither is held across a dialog except helperMu during helper approval; mu is never
// held while a port is bound, a server is built or stopped, or the browser is launched.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/options.hpp"
#include "app/recovery.hpp"
#include "app/site.hpp"
#include "config/config.hpp"
#include "logging/logger.hpp"
#include "platform/single_instance.hpp"
#include "session/file.hpp"
#include "trust/policy.hpp"
#include "util/error.hpp"
#include "versions/store.hpp"

namespace app {

inline constexpr char kVersion[] = "1.8.1";

// Writes "[ferncast] " + message + a line break to standard error and ends the process with status 1.
// No cleanup runs: the kernel releases the instance lock and the listener.
[[noreturn]] void fatal(const std::string& message);

// An available update: the version and where to download it.
struct UpdateInfo {
  std::string version;
  std::string url;
};

// A queue of at most `capacity` updates, read by the tray. Lock: `mu` guards `items`; a leaf lock.
class UpdateQueue {
 public:
  explicit UpdateQueue(size_t capacity) : capacity_(capacity) {}
  bool tryPush(UpdateInfo info);
  std::optional<UpdateInfo> tryPop();

 private:
  std::mutex mu_;
  std::deque<UpdateInfo> items_;
  size_t capacity_;
};

// Written only during startup, before any callback that reads it can run; read without a lock after.
struct appRuntime {
  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<logging::Logger> logger;
  std::unique_ptr<platform::SingleInstance> si;
  std::unique_ptr<versions::Store> versions;  // rooted at <config folder>/versions
  std::string home;       // home folder, links resolved (raw path when resolution fails)
  std::string configDir;  // configuration folder, links resolved when that succeeds
  // True for the configuration folder, anything under it and each of its ancestors: the program's own
  // folder stays out of every read root, trusted folder and registration.
  std::function<bool(const std::string&)> guard;
  trust::Policy policy;  // Home = home, Guard = guard
  // Optional replacement of the desktop notice, so the application logic runs without a desktop.
  std::function<util::Status(const std::string& title, const std::string& message)> notify;
};

// A document routed to a site: the site and the document's path relative to the home folder.
struct routed {
  std::shared_ptr<site> s;
  std::string rel;
};

struct app {
  appRuntime rt;
  std::mutex helperMu;  // serialises helper approval and registry changes; taken before mu
  std::mutex mu;        // guards sites, parked, stopping and every site's trusted flag changes
  std::vector<std::shared_ptr<site>> sites;  // in creation order; never emptied
  std::vector<std::shared_ptr<parkedPort>> parked;
  bool stopping = false;
  bool noTray = false;
  std::string dialogAdvice;  // notice for the tray; empty when dialogs work
  config::LoadResult loaded;
  std::thread pruning;  // the one-time version pruning started by initRuntime

  app() = default;
  // Waits for the pruning task; sites and parked ports close as their records go.
  ~app();
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  void initConfig(const std::optional<std::string>& fileArg);
  void initLogger();
  void startRuntime();
  // The part of startRuntime after the folders are known: version store (with its one-time pruning
  // task), guard and policy. Needs rt.cfg and rt.logger.
  void initRuntime(const std::string& home, const std::string& configDir);
  void finishUpgrade();
  void refreshLoginItem();
  void refreshFileTypes();
  void warnMissingDialogs();
  void run(UpdateQueue& updates);
  void shutdown();
  util::Status notifyUser(const std::string& title, const std::string& message);

  // --- Sites and routing ---

  // Opens a path as typed or received: made absolute, links resolved, refused outside the home
  // folder (with a notice); then routed, registered, and shown in the default browser.
  void openFile(const std::string& path);
  // Finds or builds the site for an absolute, link-resolved path and registers the document there.
  // Nullopt when the route failed (logged).
  std::optional<routed> route(const std::string& path, session::Provenance via);
  // The Route hook: only for paths under a live trusted folder, the document's URL.
  std::optional<std::string> routeTrusted(const std::string& path);
  // Routes a document reached by a link and returns its URL.
  std::optional<std::string> serveURL(const std::string& path);
  // The outermost trusted folder holding the path (identity still matching), else the path's folder.
  std::pair<std::string, bool> anchorFor(const std::string& path);
  std::optional<std::string> trustedAnchor(const std::string& path);
  bool trustedCovers(const std::string& path);
  bool trustedLive(const std::string& path);
  // A site for the anchor, built but not started and not listed.
  util::Result<std::shared_ptr<site>> buildSite(const std::string& anchor, bool trusted);
  // A listener on the anchor's remembered port, else on a free one.
  util::Result<util::UniqueFd> listenForAnchor(const std::string& anchor);
  void rememberPort(const std::string& anchor, int port);
  // At startup: one origin per trusted folder; remembered ports of everything else parked.
  void startSites();
  void launchBrowser(const std::string& url);
  // Tray actions: the built-in welcome document, and the version store's folder.
  void openExample();
  void openBackups();

  // --- Parked ports ---

  // Holds the port with the recovery server; logged and skipped when the port is taken.
  void parkPort(const std::string& anchor, int port);
  // Releases the anchor's parked port, if any, so that its site can bind it.
  void unpark(const std::string& anchor);

  // --- Update check ---

  // Starts the update task when a release-information address is built in; the returned thread (not
  // joinable when none was started) ends within the check's time limit.
  std::thread startUpdateCheck(UpdateQueue& updates);

 private:
  std::shared_ptr<site> lookupLocked(const std::string& path);
  std::shared_ptr<site> siteForLocked(const std::string& path);
  std::shared_ptr<site> openedSiteForLocked(const std::string& path);
  std::optional<routed> registerLocked(const std::shared_ptr<site>& s, const std::string& path,
                                       session::Provenance via);
};

// http://127.0.0.1:<port>/ followed by the relative path, each segment percent-encoded.
std::string fileURL(int port, const std::string& rel);

// Blocks SIGINT and SIGTERM in the calling thread and every thread started after it; the resident
// run takes them with sigwait.
void blockQuitSignals();

// Moves ~/.ferncast to the configuration folder when only the old one exists.
void migrateConfigDir();
// The unregister action: removes the file associations and the login item; returns the exit status.
int runUnregister();

// The whole process entry after the program name: wire hand-off, options, the resident run.
int runMain(const std::vector<std::string>& args);

}  // namespace app
