// Parked ports: a remembered port that no site serves is still held, and every request to it gets
// the recovery page, so that tabs, history entries and bookmarks pointing at it explain what happened
// instead of failing (or reaching another program that took the port).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/server.hpp"
#include "logging/logger.hpp"
#include "util/fs.hpp"

namespace app {

// One held port: its listener served by a plain HTTP server that only answers the recovery page.
struct parkedPort {
  std::string anchor;
  int port = 0;

  parkedPort(std::string anchor, int port);
  ~parkedPort();
  parkedPort(const parkedPort&) = delete;
  parkedPort& operator=(const parkedPort&) = delete;

  // Serves the listener (taken over) on a task of its own; failures other than closing are logged as
  // "Recovery listener error on %s: %v". Does nothing once closed.
  void start(util::UniqueFd listener, logging::Logger* logger);
  // Closes the server at once and waits until the listener is closed, so the port is free on return.
  void close();

 private:
  std::unique_ptr<http::Server> srv_;
  std::mutex mu_;  // guards task_ and closed_; a leaf lock
  std::thread task_;
  bool closed_ = false;
};

// The recovery server's handler: the guard (Host must name this port, no cross-site fetch) in front of
// the recovery page, answered 404 with Cache-Control no-store for any method, path and query.
void serveRecovery(http::ResponseWriter& w, http::Request& r, int port);

}  // namespace app
