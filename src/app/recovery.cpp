// Parked ports and the recovery server.
#include "app/recovery.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/assets.hpp"
#include "http/http.hpp"
#include "server/server.hpp"

namespace app {

namespace {

http::ServerOptions recoveryServerOptions() {
  http::ServerOptions o;
  o.readTimeout = std::chrono::seconds(30);
  o.readHeaderTimeout = std::chrono::seconds(10);
  o.writeTimeout = std::chrono::seconds(30);
  o.idleTimeout = std::chrono::seconds(60);
  // One small page per request: a few threads per held port are plenty.
  o.ioThreads = 1;
  o.workers = 1;
  o.maxWorkers = 8;
  return o;
}

}  // namespace

void serveRecovery(http::ResponseWriter& w, http::Request& r, int port) {
  if (!server::ValidateHost(r, port) || r.header.get("Sec-Fetch-Site") == "cross-site") {
    http::error(w, "Forbidden", 403);
    return;
  }
  w.header().set("Cache-Control", "no-store");
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(404);
  (void)w.write(recoveryPage());
}

parkedPort::parkedPort(std::string anchorPath, int portNumber) : anchor(std::move(anchorPath)), port(portNumber) {
  int p = port;
  srv_ = std::make_unique<http::Server>([p](http::ResponseWriter& w, http::Request& r) { serveRecovery(w, r, p); },
                                        recoveryServerOptions());
}

parkedPort::~parkedPort() { close(); }

void parkedPort::start(util::UniqueFd listener, logging::Logger* logger) {
  std::lock_guard lk(mu_);
  if (closed_) return;  // the listener closes here
  task_ = std::thread([this, ln = std::move(listener), logger]() mutable {
    auto st = srv_->serve(std::move(ln));
    if (!st) logger->Printf("Recovery listener error on {}: {}", anchor, st.error().text());
  });
}

void parkedPort::close() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    t = std::move(task_);
  }
  srv_->close();
  if (t.joinable()) t.join();
  // Destroying the server waits for its threads, and with them for the listening socket to close.
  srv_.reset();
}

void app::parkPort(const std::string& anchor, int port) {
  // A port outside 1..65535 (a hand-edited configuration) cannot be held either.
  util::Result<util::UniqueFd> ln = util::fail("invalid port", util::ErrorKind::Invalid);
  if (port > 0 && port <= 65535) ln = http::listenLoopback(static_cast<uint16_t>(port));
  if (!ln) {
    rt.logger->Printf("Remembered port {} for {} is taken; not holding it", port, anchor);
    return;
  }
  auto p = std::make_shared<parkedPort>(anchor, port);
  {
    std::lock_guard lk(mu);
    if (stopping) return;  // p and the listener close on the way out; nothing was served
    parked.push_back(p);
  }
  p->start(std::move(*ln), rt.logger.get());
  rt.logger->Printf("Holding remembered port {} for {} (recovery page)", port, anchor);
}

void app::unpark(const std::string& anchor) {
  std::shared_ptr<parkedPort> p;
  {
    std::lock_guard lk(mu);
    auto it = std::find_if(parked.begin(), parked.end(), [&](const auto& e) { return e->anchor == anchor; });
    if (it == parked.end()) return;
    p = *it;
    parked.erase(it);
  }
  p->close();
  rt.logger->Printf("Released remembered port {} for {}", p->port, anchor);
}

}  // namespace app
