#include "app/site.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "http/server.hpp"

namespace app {

armingListener::armingListener(util::UniqueFd listener) : socket_(std::move(listener)) {
  if (auto p = http::localPort(socket_.get())) port_ = *p;
  watch_.reset(::fcntl(socket_.get(), F_DUPFD_CLOEXEC, 0));
  wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

armingListener::~armingListener() = default;

util::UniqueFd armingListener::takeSocket() { return std::move(socket_); }

bool armingListener::awaitFirstConnection(const std::function<void()>& arm) {
  int watch, wake;
  {
    std::lock_guard lk(mu_);
    if (woken_) {
      watch_.reset();
      return false;
    }
    if (!watch_ || !wakeFd_) {
      // The socket cannot be watched: arm at once rather than never.
      watch_.reset();
      arm();
      return true;
    }
    waiting_ = true;
    watch = watch_.get();
    wake = wakeFd_.get();
  }
  for (;;) {
    pollfd p[2] = {{wake, POLLIN, 0}, {watch, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[0].revents || p[1].revents) break;  // a poll failure is left for the server to meet
  }
  {
    std::lock_guard lk(mu_);
    waiting_ = false;
    watch_.reset();  // the server's own descriptor keeps the socket; this one must not outlive it
    if (woken_) return false;
  }
  arm();
  return true;
}

void armingListener::wake() {
  std::lock_guard lk(mu_);
  woken_ = true;
  if (wakeFd_) {
    uint64_t one = 1;
    (void)!::write(wakeFd_.get(), &one, sizeof one);
  }
  // A wait in progress drops the watch itself once it has woken.
  if (!waiting_) watch_.reset();
}

site::~site() {
  close();
  srv.reset();  // waits for handlers still running and releases the listening socket
}

void site::arm() {
  if (!trusted.load()) return;
  if (auto st = sessions->InstallTrustedRoot(anchor); !st)
    logger->Printf("Could not install trusted root {}: {}", anchor, st.error().text());
}

void site::start() {
  std::lock_guard lk(lifeMu_);
  if (started_ || closed_) return;
  started_ = true;
  task_ = std::thread([this] {
    if (trusted.load()) {
      if (!ln->awaitFirstConnection([this] { std::call_once(armOnce, [this] { arm(); }); })) return;
    } else {
      ln->wake();  // nothing to arm: drop the watch at once
    }
    auto st = srv->Start();
    if (!st) logger->Printf("Server error on site {}: {}", anchor, st.error().text());
  });
}

void site::finish() {
  std::thread t;
  {
    std::lock_guard lk(lifeMu_);
    t = std::move(task_);
  }
  if (t.joinable()) t.join();
  if (ln) ln->wake();
  if (sessions) sessions->RevokeAll();
}

void site::close() {
  {
    std::lock_guard lk(lifeMu_);
    if (closed_) return;
    closed_ = true;
  }
  if (ln) ln->wake();
  if (srv) (void)srv->Close();
  finish();
}

void site::shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lk(lifeMu_);
    if (closed_) return;
    closed_ = true;
  }
  if (ln) ln->wake();
  if (!srv) return finish();
  if (auto st = srv->Shutdown(deadline); !st) {
    logger->Printf("Graceful shutdown timed out ({}), forcing close", st.error().text());
    (void)srv->Close();
  }
  finish();
}

}  // namespace app
