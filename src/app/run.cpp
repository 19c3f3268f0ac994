// The resident wait and the ordered shutdown.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "app/app.hpp"

namespace app {

namespace {

// The signal handler only writes one byte into this pipe; the waiting thread reads it.
int gSignalPipe[2] = {-1, -1};

extern "C" void onQuitSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

// Blocks until the first SIGINT or SIGTERM.
void waitForQuitSignal() {
  if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without a pipe there is no way to be woken; fall back to the default action of the signals.
    for (;;) ::pause();
  }
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  int flags = ::fcntl(gSignalPipe[0], F_GETFL);
  ::fcntl(gSignalPipe[0], F_SETFL, flags & ~O_NONBLOCK);
  char b;
  while (::read(gSignalPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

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
  {
    std::lock_guard lock(mu);
    stopping = true;
    // Sites and parked ports are copied (and the parked list emptied) here once they exist.
  }
  // Outside the lock, in order: parked ports closed, live sync shut down, then each site's server
  // given its own 3-second graceful shutdown before its listener is closed and its registrations
  // revoked.
}

}  // namespace app
