#include <signal.h>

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
  // Trusted folders get their origins, and remembered ports are parked, here once sites exist.

  if (opts.file) {
    a->rt.logger->Printf("Opening file: {}", *opts.file);
    a->openFile(*opts.file);
  }
  a->rt.si->OnFileReceived([](const std::string& path) {
    a->rt.logger->Printf("Received file from another instance: {}", path);
    a->openFile(path);
  });

  UpdateQueue updates(1);
  // The update check task starts here once the program can reach the release information.

  a->run(updates);

  a->rt.logger->Close();
  (void)a->rt.si->Unlock();
  return 0;
}

}  // namespace app
