// The application object and the process-wide services record, and the steps of the resident run:
// configuration and single-instance decision, log, runtime, upgrade follow-ups, desktop integration,
// the wait for quit, and the ordered shutdown.
//
// Locks, in order: helperMu before mu; mu before the configuration's own lock (and, as they arrive,
// any session manager lock). Neither is held across a dialog except helperMu during helper approval.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/options.hpp"
#include "config/config.hpp"
#include "logging/logger.hpp"
#include "platform/single_instance.hpp"
#include "trust/policy.hpp"
#include "util/error.hpp"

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
  std::string home;       // home folder, links resolved (raw path when resolution fails)
  std::string configDir;  // configuration folder, links resolved when that succeeds
  // True for the configuration folder, anything under it and each of its ancestors: the program's own
  // folder stays out of every read root, trusted folder and registration.
  std::function<bool(const std::string&)> guard;
  trust::Policy policy;  // Home = home, Guard = guard
  // Optional replacement of the desktop notice, so the application logic runs without a desktop.
  std::function<util::Status(const std::string& title, const std::string& message)> notify;
};

struct app {
  appRuntime rt;
  std::mutex helperMu;  // serialises helper approval and registry changes; taken before mu
  std::mutex mu;        // guards stopping (and the site and parked-port lists as they arrive)
  bool stopping = false;
  bool noTray = false;
  std::string dialogAdvice;  // notice for the tray; empty when dialogs work
  config::LoadResult loaded;

  void initConfig(const std::optional<std::string>& fileArg);
  void initLogger();
  void startRuntime();
  void finishUpgrade();
  void refreshLoginItem();
  void refreshFileTypes();
  void warnMissingDialogs();
  // Opens a file named on the command line or received from another start.
  void openFile(const std::string& path);
  void run(UpdateQueue& updates);
  void shutdown();
  util::Status notifyUser(const std::string& title, const std::string& message);
};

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
