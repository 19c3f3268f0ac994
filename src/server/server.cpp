// Server assembly: construction, the route table, the request pipeline and the shared JSON answers.
#include "server/server.hpp"

#include <fmt/format.h>

#include "server/paths.hpp"
#include "session/paths.hpp"
#include "util/json_writer.hpp"

namespace server {

// Statuses outside this table, such as 400 or 500, give nullptr, so writeError(w, 500, "x") sends
// {"error":"x","msg":"x","ok":false} with no "code" member.
const char* errorCode(int status) {
  switch (status) {
    case 401: return "unauthorized";
    case 402: return "payment-required";
    case 403: return "forbidden";
    case 404: return "not-found";
    case 413: return "too-large";
    case 415: return "unsupported-type";
    case 422: return "invalid-document";
    default: return nullptr;
  }
}

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  util::JsonWriter j;
  j.beginObject();
  if (const char* code = errorCode(status)) j.key("code").value(code);
  // The same message goes out under both "error" and "msg", so either key can be read.
  j.key("error").value(message).key("msg").value(message).key("ok").value(false).endObject();
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  (void)w.write(j.take(true));
}

// Unlike writeError, the code is the caller's own, so statuses the table lacks (400 "bad-request",
// 500 "error") still carry one; there is no "error" member, and "msgType" is added.
void uploadError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  util::JsonWriter j;
  j.beginObject().key("code").value(code).key("msg").value(message).key("msgType").value("error");
  j.key("ok").value(false).endObject();
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  (void)w.write(j.take(true));
}

// Sets only headers; the caller still writes the status and body afterwards, as handleUpload does.
void noStoreJSON(http::ResponseWriter& w) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
}

bool ValidateHost(const http::Request& r, int port) {
  std::string host = r.header.get("Host");
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

bool sameOrigin(const http::Request& r) {
  // A request with no Sec-Fetch-Site header fails as well, so guarded routes refuse clients that
  // send no fetch metadata.
  if (r.header.get("Sec-Fetch-Site") != "same-origin") return false;
  if (r.header.has("Origin") && r.header.get("Origin") != "http://" + r.header.get("Host")) return false;
  return true;
}

util::Result<std::unique_ptr<Server>> Server::NewWithLiveSync(util::UniqueFd listener, session::Manager* sessions,
                                                              logging::Logger* logger, versions::Store* store,
                                                              http::ServerOptions options) {
  // The port comes from the listener's bound address; a socket with no TCP address fails here,
  // before any Server is built.
  auto port = http::localPort(listener.get());
  if (!port) return util::fail(util::wrap("listener has no TCP address", port.error()));
  return std::unique_ptr<Server>(
      new Server(std::move(listener), *port, sessions, logger, store, std::move(options)));
}

Server::Server(util::UniqueFd listener, int port, session::Manager* sessions, logging::Logger* logger,
               versions::Store* store, http::ServerOptions options)
    : listener_(std::move(listener)), port_(port), sessions_(sessions), logger_(logger), versions_(store) {
  // Routes are registered before http_ exists, so the router is complete before any request can
  // reach serveHTTP.
  buildRoutes();
  if (!options.errorLog) options.errorLog = [logger](const std::string& m) { logger->Print(m); };
  // The handler captures this, so requests run against this Server; the destructor closes http_
  // before the members it uses go away.
  http_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { serveHTTP(w, r); },
                                         std::move(options));
}

Server::~Server() {
  if (http_) http_->close();
}

void Server::SetInternalDir(const std::string& dir) { internalDir_ = dir; }
void Server::SetSiteLabel(const std::string& label) { siteLabel_ = label; }
void Server::SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

util::Status Server::Start() {
  logger_->Printf("Server listening on 127.0.0.1:{}", port_);
  // listener_ is moved out, so only the first Start hands over a real descriptor.
  return http_->serve(std::move(listener_));
}

util::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  // The read-access broker and the wire hub stop here, before the HTTP server, once they exist.
  return http_->shutdown(deadline);
}

util::Status Server::Close() {
  // Close always reports success, whatever http_->close() did.
  http_->close();
  return {};
}

bool Server::isInternal(const std::string& path) const {
  // versions_ may be null and internalDir_ empty; each check is skipped in that case.
  if (versions_ && versions_->Contains(path)) return true;
  return !internalDir_.empty() && session::EqualOrUnder(path, internalDir_);
}

void Server::route(std::string_view pattern, bool sameOriginOnly, http::Handler h) {
  // The handler is wrapped only for same-origin routes; other routes are registered unchanged.
  http::Handler guarded = h;
  if (sameOriginOnly) {
    guarded = [h](http::ResponseWriter& w, http::Request& r) {
      if (!sameOrigin(r)) return http::error(w, "Forbidden", 403);
      h(w, r);
    };
  }
  // The table is fixed and conflict-free; a failure here is a programming error caught by the tests.
  if (auto st = router_.handle(pattern, std::move(guarded)); !st)
    logger_->Printf("Invalid route {}: {}", pattern, st.error().text());
}

void Server::buildRoutes() {
  // Adapts a member-function pointer into an http::Handler bound to this Server.
  auto bind = [this](void (Server::*m)(http::ResponseWriter&, http::Request&)) {
    return [this, m](http::ResponseWriter& w, http::Request& r) { (this->*m)(w, r); };
  };
  // Live sync, open offers, trust requests and wire join the table with their
  // subsystems; until then their routes answer 404 so that no request falls through to file serving.
  auto notAvailable = [](http::ResponseWriter& w, http::Request&) { writeError(w, 404, "not available"); };

  route("GET /_/read/{token}", false, bind(&Server::handleRead));
  route("POST /_/save/{token}", true, bind(&Server::handleSave));
  route("POST /_/upload/{token}", true, bind(&Server::handleUpload));
  route("GET /_/meta/{token}", false, bind(&Server::handleMeta));
  route("GET /_/meta", false, bind(&Server::handleHostMeta));
  route("GET /_/versions/{token}", false, bind(&Server::handleListVersions));
  route("GET /_/version/{token}/{name}", false, bind(&Server::handleReadVersion));
  route("POST /_/restore/{token}/{name}", true, bind(&Server::handleRestoreVersion));
  // These placeholder routes still keep their same-origin guard, so a guarded request from another
  // origin gets 403 before it can see the 404.
  route("GET /_/sync", true, notAvailable);
  route("POST /_/sync", true, notAvailable);
  route("GET /_/sync/worker.js", false, notAvailable);
  route("GET /_/live-sync/stream", true, notAvailable);
  route("POST /_/live-sync/save", true, notAvailable);
  route("POST /_/open-request", true, notAvailable);
  route("POST /_/workspace-request/{token}", true, notAvailable);
  route("GET /_/api", false, bind(&Server::handleDataAPI));
  route("GET /_/api/{path...}", false, bind(&Server::handleDataAPI));
  route("GET /_/wire/", false, notAvailable);
  route("POST /_/wire/", false, notAvailable);
  route("GET /{path...}", false, bind(&Server::handleServeFile));
}

void Server::serveHTTP(http::ResponseWriter& w, http::Request& r) {
  // Both checks run before timing and routing, so a refused request never reaches a handler and is
  // not logged.
  if (!ValidateHost(r, port_) || r.header.get("Sec-Fetch-Site") == "cross-site") {
    http::error(w, "Forbidden", 403);
    return;
  }
  auto start = std::chrono::steady_clock::now();
  router_.serve(w, r);
  // The status is read after the router has answered; elapsed covers routing and the handler only.
  logRequest(r, w.status(), std::chrono::steady_clock::now() - start);
}

void Server::logRequest(const http::Request& r, int status, std::chrono::nanoseconds elapsed) {
  // The path goes through redactPath rather than being logged as is, since most routes carry the
  // session {token} in it.
  logger_->Printf("{} {} {} {}", r.method, redactPath(r.path), status, http::formatDuration(elapsed));
}

std::shared_ptr<session::File> Server::lookupSession(http::ResponseWriter& w, http::Request& r) {
  // A null File means the 401 has already been written; callers must return without writing more,
  // as handleUpload does.
  auto f = sessions_->Lookup(r.pathValue("token"));
  if (!f) writeError(w, 401, "invalid token");
  return f;
}

}  // namespace server
