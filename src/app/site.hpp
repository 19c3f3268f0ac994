// One loopback origin: a listener on 127.0.0.1, its own session manager and its own document server,
// tied to an anchor folder. Parked ports (remembered ports no site serves) live in recovery.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logging/logger.hpp"
#include "server/server.hpp"
#include "session/manager.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace app {

// The site's listener with an arming action that runs before the first connection is served.
//
// The document server accepts on the listening socket itself, so the wrapper cannot sit inside the
// accept call; instead the site's serving task waits until a connection is pending on the socket,
// runs the arming action, and only then lets the server accept. The first connection (and every later
// one) is therefore handed on only after the action has run, as with an accept wrapper.
class armingListener {
 public:
  // Takes over the listening socket.
  explicit armingListener(util::UniqueFd listener);
  ~armingListener();
  armingListener(const armingListener&) = delete;
  armingListener& operator=(const armingListener&) = delete;

  int port() const { return port_; }
  // Hands the listening socket to the server (once); the wrapper keeps a watch on it until armed.
  util::UniqueFd takeSocket();
  // Blocks until a connection is pending, then runs `arm` and returns true; returns false without
  // running it once wake() was called.
  bool awaitFirstConnection(const std::function<void()>& arm);
  // Ends a wait in progress (and makes every later one return false) and drops the watch on the
  // socket.
  void wake();

 private:
  util::UniqueFd socket_;  // until takeSocket
  util::UniqueFd watch_;   // a second descriptor of the same socket, only polled, never accepted on
  util::UniqueFd wakeFd_;  // eventfd written by wake()
  int port_ = 0;
  std::mutex mu_;          // guards watch_, waiting_ and woken_; a leaf lock, not held while polling
  bool waiting_ = false;
  bool woken_ = false;
};

struct site {
  std::string anchor;          // the trusted folder, or the folder of the first document routed here
  std::atomic<bool> trusted{false};
  int port = 0;
  std::unique_ptr<session::Manager> sessions;
  std::unique_ptr<armingListener> ln;
  std::unique_ptr<server::Server> srv;
  std::once_flag armOnce;      // the arming action runs at most once
  logging::Logger* logger = nullptr;

  site() = default;
  ~site();
  site(const site&) = delete;
  site& operator=(const site&) = delete;

  // Starts the serving task; a server that ends with a failure logs "Server error on site %s: %v".
  void start();
  // Closes the server at once, closes the listener and revokes every registration and root. The
  // server's I/O thread closes the listening socket just after; destroying the site waits for it (and
  // for handlers still returning), so a caller that must rebind the port at once drops the site first,
  // outside app.mu.
  void close();
  // Graceful stop within `deadline`, forced after it ("Graceful shutdown timed out (%v), forcing
  // close"), then the listener closed and every registration revoked.
  void shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  void arm();
  void finish();  // waits for the serving task and releases the server and the listener

  std::mutex lifeMu_;  // guards task_, started_ and closed_; a leaf lock, never held while joining
  std::thread task_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace app
