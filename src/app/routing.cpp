// Routing a document to its site: the anchor folder, the site that serves or covers it, or a new site
// on the anchor's remembered port (else a free one).
#include <algorithm>
#include <set>

#include "app/app.hpp"
#include "http/server.hpp"
#include "http/url.hpp"
#include "platform/identity.hpp"
#include "session/paths.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace app {

std::string fileURL(int port, const std::string& rel) {
  std::string url = fmt::format("http://127.0.0.1:{}/", port);
  bool first = true;
  for (auto seg : util::split(rel, '/')) {
    if (!first) url += '/';
    first = false;
    url += http::escapePathSegment(seg);
  }
  return url;
}

// Among the trusted folders that contain the path and pass their identity check (an empty Identity
// skips the check), the shortest path wins, with ties broken by string order. For example, with
// trusted /h/a and /h/a/b, the path /h/a/b/x.html anchors at /h/a. Returns nullopt when no trusted
// folder qualifies.
std::optional<std::string> app::trustedAnchor(const std::string& path) {
  std::optional<std::string> best;
  for (const auto& tf : rt.cfg->TrustedFolderList()) {
    if (!session::EqualOrUnder(path, tf.Path)) continue;
    // A folder deleted and re-created (or replaced) under the same name anchors nothing.
    if (!tf.Identity.empty() && platform::DirIdentity(tf.Path) != tf.Identity) continue;
    if (!best || tf.Path.size() < best->size() || (tf.Path.size() == best->size() && tf.Path < *best))
      best = tf.Path;
  }
  return best;
}

// Unlike trustedAnchor, this does no identity check: a listed folder that was replaced still
// counts as covering the path.
bool app::trustedCovers(const std::string& path) {
  for (const auto& tf : rt.cfg->TrustedFolderList())
    if (session::EqualOrUnder(path, tf.Path)) return true;
  return false;
}

// True only when a trusted folder that passes its identity check anchors the path.
bool app::trustedLive(const std::string& path) { return anchorFor(path).second; }

// Falls back to the document's own folder, marked untrusted.
std::pair<std::string, bool> app::anchorFor(const std::string& path) {
  if (auto t = trustedAnchor(path)) return {*t, true};
  return {util::dirName(path), false};
}

// The caller holds mu. Returns the first site, in the order of sites, whose sessions already know
// this exact path.
std::shared_ptr<site> app::lookupLocked(const std::string& path) {
  for (const auto& s : sites)
    if (s->sessions->LookupByPath(path)) return s;
  return nullptr;
}

// A path under a live trusted folder only ever goes to the site with that exact anchor; nullptr
// makes route build it.
std::shared_ptr<site> app::siteForLocked(const std::string& path) {
  if (auto t = trustedAnchor(path)) {
    for (const auto& s : sites)
      if (s->anchor == *t) return s;
    return nullptr;  // the trusted folder's own site, or none: never another site
  }
  return openedSiteForLocked(path);
}

std::shared_ptr<site> app::openedSiteForLocked(const std::string& path) {
  std::shared_ptr<site> best;
  size_t bestLen = 0;
  for (const auto& s : sites) {
    auto root = s->sessions->assetRoot(path);
    if (!root || !root->opened) continue;
    if (!best || root->root.size() > bestLen || (root->root.size() == bestLen && s->port < best->port)) {
      best = s;
      bestLen = root->root.size();
    }
  }
  return best;
}

// A registration failure is logged and gives nullopt. Success pairs the site with the relative
// path that the registration produced.
std::optional<routed> app::registerLocked(const std::shared_ptr<site>& s, const std::string& path,
                                          session::Provenance via) {
  auto f = s->sessions->Register(path, via);
  if (!f) {
    rt.logger->Printf("Error registering file: {}", f.error().text());
    return std::nullopt;
  }
  return routed{s, (*f)->RelPath};
}

// The first pass under mu serves a path that is already registered, or one that an existing site
// covers. Only when neither applies is a new site built.
std::optional<routed> app::route(const std::string& path, session::Provenance via) {
  {
    std::unique_lock lk(mu);
    if (stopping) return std::nullopt;
    if (auto s = lookupLocked(path)) {
      auto r = registerLocked(s, path, via);
      // The re-launch line is logged after unlocking, and only when the registration succeeded.
      lk.unlock();
      if (r) rt.logger->Printf("File already open, re-launching window: {}", path);
      return r;
    }
    if (auto s = siteForLocked(path)) return registerLocked(s, path, via);
  }

  // Binding a port and building a server happen outside the lock; everything is examined again after.
  auto [anchor, trusted] = anchorFor(path);
  // This runs before buildSite because listenForAnchor first tries the anchor's remembered port,
  // which a parked port for the same anchor would still hold.
  unpark(anchor);
  auto built = buildSite(anchor, trusted);
  if (!built) {
    rt.logger->Printf("Error creating site for {}: {}", path, built.error().text());
    return std::nullopt;
  }
  std::shared_ptr<site> fresh = std::move(*built);

  // The second pass repeats every check, since stopping or another route may have changed things
  // while the lock was released.
  std::unique_lock lk(mu);
  std::optional<routed> r;
  if (stopping) {
    lk.unlock();
    // The unused site is closed only after unlocking, because closing a site waits for its server
    // and must not happen under app.mu.
    fresh->close();
    return std::nullopt;
  }
  std::shared_ptr<site> other = lookupLocked(path);
  if (!other) other = siteForLocked(path);
  if (other) {
    // Another route built or found this document's site meanwhile: the new one never serves.
    r = registerLocked(other, path, via);
    lk.unlock();
    fresh->close();
    return r;
  }
  r = registerLocked(fresh, path, via);
  // If registering on the new site fails, the site is closed and never joins sites.
  if (!r) {
    lk.unlock();
    fresh->close();
    return std::nullopt;
  }
  sites.push_back(fresh);
  fresh->start();
  lk.unlock();
  rt.logger->Printf("Site started for {} on 127.0.0.1:{}", anchor, fresh->port);
  // The port is remembered after unlocking because this can save the configuration to disk.
  rememberPort(anchor, fresh->port);
  return r;
}

// Only paths with a live trusted anchor are routed; any other path gives nullopt without building
// a site.
std::optional<std::string> app::routeTrusted(const std::string& path) {
  if (!anchorFor(path).second) return std::nullopt;
  return serveURL(path);
}

std::optional<std::string> app::serveURL(const std::string& path) {
  auto r = route(path, session::ViaLinked);
  if (!r) return std::nullopt;
  return fileURL(r->s->port, r->rel);
}

// A remembered port of 0 means none. A value outside 1..65535 fails like a taken port: it is
// logged and replaced by port 0, which lets the system pick. For example, a remembered 70000 leads
// to listenLoopback(0).
util::Result<util::UniqueFd> app::listenForAnchor(const std::string& anchor) {
  if (int port = rt.cfg->SitePort(anchor); port != 0) {
    util::Result<util::UniqueFd> ln = util::fail("invalid port", util::ErrorKind::Invalid);
    if (port > 0 && port <= 65535) ln = http::listenLoopback(static_cast<uint16_t>(port));
    if (ln) return ln;
    rt.logger->Printf("Remembered port {} for {} is taken, picking another", port, anchor);
  }
  return http::listenLoopback(0);
}

// The listening socket passes to the armingListener, and the server then takes it over. The site
// is returned unstarted and is not yet in sites.
util::Result<std::shared_ptr<site>> app::buildSite(const std::string& anchor, bool trusted) {
  auto ln = listenForAnchor(anchor);
  if (!ln) return util::fail(ln.error());
  auto s = std::make_shared<site>();
  s->anchor = anchor;
  s->trusted = trusted;
  s->logger = rt.logger.get();
  s->sessions = std::make_unique<session::Manager>(rt.home);
  s->sessions->SetGuard(rt.guard);
  s->ln = std::make_unique<armingListener>(std::move(*ln));
  s->port = s->ln->port();
  auto srv = server::Server::NewWithLiveSync(s->ln->takeSocket(), s->sessions.get(), rt.logger.get(),
                                             rt.versions.get());
  if (!srv) return util::fail(srv.error());
  s->srv = std::move(*srv);
  s->srv->SetInternalDir(rt.configDir);
  s->srv->SetSiteLabel(util::baseName(anchor));
  server::Hooks hooks;
  hooks.TrustedCovers = [this](const std::string& p) { return trustedCovers(p); };
  hooks.TrustedLive = [this](const std::string& p) { return trustedLive(p); };
  hooks.Route = [this](const std::string& p) { return routeTrusted(p); };
  // Confirm stays empty (the built-in read-access dialog); MayTrustFolder, TrustFolder and
  // TrustRequest join with the trusted-folder flows.
  s->srv->SetHooks(std::move(hooks));
  return s;
}

// An unchanged port skips the save. If the save fails, the in-memory entry reverts, either to the
// previous port or to no entry when the previous value was 0, so memory matches the file.
void app::rememberPort(const std::string& anchor, int port) {
  // Documents directly in the home folder get a fresh port each run.
  if (anchor == rt.home) return;
  int previous = rt.cfg->SitePort(anchor);
  if (previous == port) return;
  rt.cfg->RememberSitePort(anchor, port);
  if (auto st = rt.cfg->Save(); !st) {
    if (previous != 0)
      rt.cfg->RememberSitePort(anchor, previous);
    else
      rt.cfg->ForgetSitePort(anchor);
    rt.logger->Printf("Could not persist port for {}: {}", anchor, st.error().text());
  }
}

// One site is built for each present, identity-matching trusted folder that is not nested in
// another. Every remembered port whose anchor was not handled is then parked. A missing or
// replaced folder counts as handled, so its port is neither served nor parked. A nested folder and
// a failed bind are not handled, so their remembered ports go to parkPort.
void app::startSites() {
  std::set<std::string> handled;
  for (const auto& tf : rt.cfg->TrustedFolderList()) {
    if (!util::isDirectory(tf.Path)) {
      rt.logger->Printf("Trusted folder {} is missing; leaving its port unbound", tf.Path);
      handled.insert(tf.Path);
      continue;
    }
    if (!tf.Identity.empty() && platform::DirIdentity(tf.Path) != tf.Identity) {
      rt.logger->Printf("Trusted folder {} failed its identity check; leaving its port unbound", tf.Path);
      handled.insert(tf.Path);
      continue;
    }
    // A trusted folder inside another one is served by the outer folder's site.
    if (auto outer = trustedAnchor(tf.Path); outer && *outer != tf.Path) continue;
    auto built = buildSite(tf.Path, true);
    if (!built) {
      rt.logger->Printf("Could not bind a port for trusted folder {}: {}", tf.Path, built.error().text());
      continue;
    }
    auto s = *built;
    {
      std::lock_guard lk(mu);
      // On return, lk unwinds before s, so the built but unstarted site is destroyed outside mu,
      // and no remaining port is parked.
      if (stopping) return;
      sites.push_back(s);
    }
    s->start();
    rememberPort(tf.Path, s->port);
    rt.logger->Printf("Trusted folder {} listening on 127.0.0.1:{}", tf.Path, s->port);
    handled.insert(tf.Path);
  }
  for (const auto& [anchor, port] : rt.cfg->SitePortList())
    if (!handled.count(anchor)) parkPort(anchor, port);
}

}  // namespace app
