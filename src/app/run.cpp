// The resident wait and the ordered shutdown.
#include <pthread.h>
#include <signal.h>

#include "app/app.hpp"

namespace app {

namespace {

// Blocks until the first SIGINT or SIGTERM. Both are blocked in every thread from the start of the
// resident run (blockQuitSignals), so they stay pending until taken here; child processes are
// spawned with an empty signal mask.
void waitForQuitSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

}  // namespace

void blockQuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void app::run(UpdateQueue& /*updates*/) {
  if (!noTray) {
    // The tray joins here when its backend is part of the program; until then the resident run
    // waits for a signal exactly as with --no-tray.
    rt.logger->Print("System tray unavailable in this build, running without tray");
  }
  rt.logger->Print("Running without tray, waiting for signal...");
  waitForQuitSignal();
  shutdown();
}

void app::shutdown() {
  rt.logger->Print("Shutting down...");
  std::vector<std::shared_ptr<site>> running;
  std::vector<std::shared_ptr<parkedPort>> held;
  {
    std::lock_guard lock(mu);
    stopping = true;
    running = sites;
    held.swap(parked);
  }
  for (auto& p : held) p->close();
  // The live-sync facility shuts down here, between the parked ports and the sites, once it exists.
  for (auto& s : running) s->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3));
}

app::~app() {
  if (pruning.joinable()) pruning.join();
}

}  // namespace app
