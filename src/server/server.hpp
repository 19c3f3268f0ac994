// The document server of one site: an HTTP server on the site's loopback listener with the full
// route table, the guards every request passes, the request log, and the handlers for documents,
// assets, saving, metadata, uploads and versions. It asks the application about trusted folders
// through Hooks and never decides trust itself.
//
// Locks: openMu_ (open offers and trust-request state) is a leaf lock never held while calling a hook
// or showing a dialog. Handlers take a document's File write lock, then (inside each call) the version
// store's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "http/http.hpp"
#include "logging/logger.hpp"
#include "platform/dialogs.hpp"
#include "session/manager.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "versions/store.hpp"

namespace server {

// Callbacks into the application; an empty hook switches its feature off.
struct Hooks {
  // Replaces the read-access dialog (title, message, trustable) → choice.
  std::function<util::Result<platform::ConfirmChoice>(const std::string&, const std::string&, bool)> Confirm;
  std::function<bool(const std::string&)> TrustedCovers;
  std::function<bool(const std::string&)> TrustedLive;
  // Registers a document covered by a trusted folder with the site that must serve it: its URL.
  std::function<std::optional<std::string>(const std::string&)> Route;
  std::function<bool(const std::string&)> MayTrustFolder;
  std::function<util::Status(const std::string&)> TrustFolder;
  // (path, user-opened) → the document's new URL.
  std::function<std::optional<std::string>(const std::string&, bool)> TrustRequest;
};

// The status-code table of JSON error answers: the "code" member, or nullptr for none.
const char* errorCode(int status);

// {"code": <table code>, "error": message, "msg": message, "ok": false} with Content-Type JSON.
void writeError(http::ResponseWriter& w, int status, std::string_view message);
// {"code": code, "msg": message, "msgType": "error", "ok": false} with Content-Type JSON.
void uploadError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message);
// Content-Type JSON and Cache-Control no-store.
void noStoreJSON(http::ResponseWriter& w);

// The Host header is exactly "127.0.0.1:<port>" or "localhost:<port>".
bool ValidateHost(const http::Request& r, int port);
// Sec-Fetch-Site is "same-origin", and an Origin header, when present, is "http://" + Host.
bool sameOrigin(const http::Request& r);

class Server {
 public:
  // Builds the server for a listener on 127.0.0.1 (taken over). The manager, logger and store must
  // outlive the server.
  static util::Result<std::unique_ptr<Server>> NewWithLiveSync(util::UniqueFd listener, session::Manager* sessions,
                                                               logging::Logger* logger, versions::Store* store,
                                                               http::ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetInternalDir(const std::string& dir);
  void SetSiteLabel(const std::string& label);
  void SetHooks(Hooks hooks);

  // Logs "Server listening on 127.0.0.1:%d" and serves until Shutdown or Close (then success).
  util::Status Start();
  // Graceful stop within the deadline; fails with a Timeout error when requests are still running.
  util::Status Shutdown(std::chrono::steady_clock::time_point deadline);
  // Stops at once.
  util::Status Close();

  int port() const { return port_; }
  // The whole request pipeline (host check, log, router), for serving and for tests.
  void serveHTTP(http::ResponseWriter& w, http::Request& r);

  // True for paths strictly inside the version store's folder, and for the configuration folder and
  // everything under it.
  bool isInternal(const std::string& path) const;

 private:
  Server(util::UniqueFd listener, int port, session::Manager* sessions, logging::Logger* logger,
         versions::Store* store, http::ServerOptions options);
  void buildRoutes();
  void route(std::string_view pattern, bool sameOriginOnly, http::Handler h);
  void logRequest(const http::Request& r, int status, std::chrono::nanoseconds elapsed);

  // The File behind the route's {token}, or an answered 401.
  std::shared_ptr<session::File> lookupSession(http::ResponseWriter& w, http::Request& r);

  // Document and asset serving.
  void handleServeFile(http::ResponseWriter& w, http::Request& r);
  // `mode` is the data API's extraction mode (0 = serve normally) and `rules` its query rules text.
  void serveFile(http::ResponseWriter& w, http::Request& r, const std::string& urlPath, int mode,
                 const std::string& rules = {});
  void serveRegistered(http::ResponseWriter& w, http::Request& r, session::File& f, int mode,
                       const std::string& rules = {});
  // `linksResolved`, when given, is the request path with its links already resolved a moment ago.
  void serveAsset(http::ResponseWriter& w, http::Request& r, const std::string& urlPath, int mode,
                  const std::string& rules = {}, const std::string* linksResolved = nullptr);
  bool serveAppFavicon(http::ResponseWriter& w, http::Request& r, const std::string& urlPath);
  // With the File's write lock held: the document's history key, and whether its identity was made now.
  std::pair<std::string, bool> ensureHistoryKeyLocked(session::File& f, std::string_view content);
  // Opens a registered document, refusing one whose real path is outside home, internal or hidden.
  util::Result<util::UniqueFd> openRegisteredFile(const std::string& absPath) const;
  util::Result<std::string> readRegisteredFile(const std::string& absPath) const;
  // The hash (as versions::Hash gives it) and size of a registered document opened with
  // openRegisteredFile, read a block at a time rather than held; refused like readRegisteredFile
  // when it is not a regular file.
  static util::Result<util::FileDigest> digestOpenFile(int fd, const std::string& path);
  // The rest of an open file, read until its end; `sizeHint` sizes the buffer (with room for the
  // attributes injected when a document is served).
  static util::Result<std::string> readOpenFile(int fd, const std::string& path, int64_t sizeHint);

  // What identifies one state of an asset for its entity tag: any write, truncation, rename over it
  // or time change gives another key.
  struct AssetTagKey {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const AssetTagKey&) const = default;
  };
  struct AssetTagEntry {
    AssetTagKey key;
    std::string tag;
    uint64_t lastUse = 0;
  };
  // The quoted strong entity tag of an open asset: "c<size>-<hash prefix>" up to 32 MiB (remembered
  // per file while its key stays the same), "m<mtime ns>-<size>" above.
  util::Result<std::string> assetETag(int fd, const AssetTagKey& key);

  // Saving, metadata, raw read, uploads.
  void handleSave(http::ResponseWriter& w, http::Request& r);
  bool trustedWriteRevoked(const session::File& f) const;
  void handleMeta(http::ResponseWriter& w, http::Request& r);
  void handleHostMeta(http::ResponseWriter& w, http::Request& r);
  void handleRead(http::ResponseWriter& w, http::Request& r);
  void handleUpload(http::ResponseWriter& w, http::Request& r);

  // Data API (data_routes.cpp): GET /_/api/{path...}, and the answer to a document read in
  // extraction mode.
  void handleDataAPI(http::ResponseWriter& w, http::Request& r);
  void writeExtracted(http::ResponseWriter& w, std::string bytes, int mode, const std::string& rulesText);

  // Versions.
  void handleListVersions(http::ResponseWriter& w, http::Request& r);
  void handleReadVersion(http::ResponseWriter& w, http::Request& r);
  void handleRestoreVersion(http::ResponseWriter& w, http::Request& r);
  std::string historyKey(session::File& f);

  // Subsystems that join the server later. Until then: the read-access broker never grants, open offers
  // and automatic registration are off, live-sync publication does nothing, and documents have no
  // helpers or wire handler.
  bool brokerAwait(http::Request& r, const std::string& path);
  bool shouldAutoRegister(const http::Request& r, const std::string& path);
  bool shouldOfferOpen(const http::Request& r, const std::string& path);
  // Registers a document a trusted folder covers with the site that must serve it: the File when this
  // site serves it, or `answered` when the request was redirected to another origin; neither when the
  // path is to be served as an asset.
  struct AutoRegistration {
    std::shared_ptr<session::File> file;
    bool answered = false;
  };
  AutoRegistration autoRegister(http::ResponseWriter& w, http::Request& r, const std::string& path);
  // Serves an unregistered document read-only with the open banner.
  void serveReadOnlyWithBanner(http::ResponseWriter& w, int fd, const std::string& realPath);
  void acceptServerReplacement(const std::string& absPath);
  void broadcastDiskHTML(session::File& f, std::string_view doc, const std::string& key);
  void notifyWarning(session::File& f, const std::string& message);
  bool emptyPending(const std::string& absPath);
  struct HelperInfo {
    std::string name;
    std::string state;
  };
  std::pair<std::string, std::vector<HelperInfo>> helperDiscovery(const std::string& absPath);

  util::UniqueFd listener_;
  int port_;
  session::Manager* sessions_;
  logging::Logger* logger_;
  versions::Store* versions_;
  std::string internalDir_;
  std::string siteLabel_;
  Hooks hooks_;
  http::Router router_;
  std::unique_ptr<http::Server> http_;
  std::mutex openMu_;  // guards open-offer and trust-request state (leaf lock)
  // Remembered asset tags by (device, inode), at most kAssetTagCacheSize of them. assetTagMu_ guards
  // assetTags_ and assetTagClock_; a leaf lock, never held while a file is read.
  static constexpr size_t kAssetTagCacheSize = 1024;
  std::mutex assetTagMu_;
  std::map<std::pair<uint64_t, uint64_t>, AssetTagEntry> assetTags_;
  uint64_t assetTagClock_ = 0;
};

}  // namespace server
