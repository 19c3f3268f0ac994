#include <signal.h>

#include <thread>

#include "app/app.hpp"
#include "util/fs.hpp"

namespace app {

namespace {

int runWire(const std::vector<std::string>& /*args*/) {
  auto path = config::Path();
  if (!path) {
    (void)util::writeAll(2, "ferncast wire: cannot resolve the config file: " + path.error().text() + "\n");
    return 1;
  }
  (void)util::writeAll(2, "ferncast wire: the terminal client is not available in this build\n");
  return 1;
}

}  // namespace

int runMain(const std::vector<std::string>& args) {
  // A peer that closes its socket must not end the process; writes report EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);

  if (!args.empty() && args[0] == "wire") return runWire({args.begin() + 1, args.end()});

  auto parsed = parseOptions(args);
  if (parsed.exitStatus) {
    (void)util::writeAll(2, parsed.message);
    return *parsed.exitStatus;
  }
  const Options& opts = parsed.options;
  if (opts.unregister) return runUnregister();

  // Before any thread exists, so that every thread inherits the mask and the signals wait for run().
  blockQuitSignals();
  migrateConfigDir();
  (void)util::writeAll(2, "[ferncast] Starting up...\n");

  // The application lives for the whole process: callbacks on other threads may still reach it while
  // the process exits, so it is never destroyed (the static pointer keeps it reachable).
  static app* const a = new app();
  a->noTray = opts.noTray;
  a->initConfig(opts.file);
  a->initLogger();
  a->startRuntime();
  a->finishUpgrade();
  a->refreshLoginItem();
  a->refreshFileTypes();
  a->warnMissingDialogs();
  a->startSites();

  if (opts.file) {
    a->rt.logger->Printf("Opening file: {}", *opts.file);
    a->openFile(*opts.file);
  }
  a->rt.si->OnFileReceived([](const std::string& path) {
    a->rt.logger->Printf("Received file from another instance: {}", path);
    a->openFile(path);
  });

  // Static like the application: the update task may still hold it while the process exits.
  static UpdateQueue updates(1);
  std::thread updateTask = a->startUpdateCheck(updates);

  a->run(updates);

  // The check ends within its own time limit; waiting for it keeps the exit from tearing down the TLS
  // library under a handshake in progress.
  if (updateTask.joinable()) updateTask.join();
  if (a->pruning.joinable()) a->pruning.join();
  a->rt.logger->Close();
  (void)a->rt.si->Unlock();
  return 0;
}

}  // namespace app
