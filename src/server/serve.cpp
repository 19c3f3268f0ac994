// Serving GET /{path...}: registered documents editable (read under their write lock, given their
// identity and, for navigations, their save token; snapshotted the first time they are served) and
// every other file as a read-only asset from a read root, with strong entity tags and precompressed
// sidecars.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "htmlutil/htmlutil.hpp"
#include "platform/realpath.hpp"
#include "server/data_routes.hpp"
#include "server/etag.hpp"
#include "server/paths.hpp"
#include "server/server.hpp"
#include "session/paths.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "versions/names.hpp"

namespace server {

namespace {

// Assets up to this size get a content tag; larger ones a tag from their modification time and size.
constexpr int64_t kContentTagLimit = 33554432;
// Files are read in blocks of this size for copying.
constexpr size_t kBlock = 262144;
// A tag is remembered only for a file whose times are at least this old: a file changed again within
// the resolution of its time stamps could otherwise keep the same key with other bytes.
constexpr std::chrono::seconds kSettledAge{2};

constexpr std::string_view kReadAccessBody =
    "{\"type\":\"about:blank\",\"title\":\"Read access required\",\"status\":403,"
    "\"detail\":\"This page requested a file outside its permitted folder; access was not granted.\"}";

void notFound(http::ResponseWriter& w) { http::error(w, "Not Found", 404); }

// The answer to a file request that needs a read-access grant the user did not give.
void write403(http::ResponseWriter& w) {
  w.header().set("Content-Type", "application/problem+json");
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("X-FernCast-Error", "read-access-required");
  w.header().set("Content-Length", std::to_string(kReadAccessBody.size()));
  w.writeHeader(403);
  (void)w.write(kReadAccessBody);
}

int64_t nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + static_cast<int64_t>(ts.tv_nsec);
}

util::SystemTime systemTime(const struct timespec& ts) {
  return util::SystemTime(std::chrono::duration_cast<util::SystemTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// The encoding of a precompressed sidecar named by its last three bytes, or "" for none.
std::string_view sidecarEncoding(std::string_view base) {
  if (util::endsWith(base, ".br")) return "br";
  if (util::endsWith(base, ".gz")) return "gzip";
  return {};
}

std::string extensionOf(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

}  // namespace

void Server::handleServeFile(http::ResponseWriter& w, http::Request& r) {
  std::string path = r.pathValue("path");
  if (serveAppFavicon(w, r, path)) return;
  DataMode data = dataModeForQuery(w, r, extractFilePath(path));
  if (data.handled) return;
  serveFile(w, r, path, data.mode, data.rules);
}

void Server::serveFile(http::ResponseWriter& w, http::Request& r, const std::string& urlPath, int mode,
                       const std::string& rules) {
  const std::string& home = sessions_->HomeDir();
  std::string docPath = extractFilePath(urlPath);
  auto abs = ValidatePath(docPath, home);
  if (!abs) {
    logger_->Printf("Invalid path {}: {}", util::quote(docPath), abs.error().text());
    return notFound(w);
  }
  if (isInternal(*abs)) {
    logger_->Printf("Denying request for internal path {}", *abs);
    return notFound(w);
  }
  auto resolved = platform::resolveLinks(*abs);
  if (resolved) {
    std::string clean = util::cleanPath(*resolved);
    // Registrations are keyed by the path with its home prefix spelled as the home folder is.
    if (auto within = session::ContainWithinHome(home, clean)) clean = *within;
    if (auto f = sessions_->LookupByPath(clean)) return serveRegistered(w, r, *f, mode, rules);
    if (mode == 0 && shouldAutoRegister(r, clean)) {
      auto reg = autoRegister(w, r, clean);
      if (reg.answered) return;
      if (reg.file) return serveRegistered(w, r, *reg.file, mode, rules);
    }
  }
  // An asset path is the document path when it names no document inside it: resolved once.
  serveAsset(w, r, urlPath, mode, rules, resolved && docPath == urlPath ? &*resolved : nullptr);
}

void Server::serveRegistered(http::ResponseWriter& w, http::Request& r, session::File& f, int mode,
                             const std::string& rules) {
  std::string content;
  std::string key;
  bool snapshotTaken = false;
  {
    std::unique_lock lock(f);
    auto read = readRegisteredFile(f.AbsPath);
    if (!read) {
      if (read.error().is(util::ErrorKind::RefusedLocation)) {
        logger_->Printf("Refusing to serve {}: resolves to a protected location", f.AbsPath);
        return notFound(w);
      }
      logger_->Printf("Error reading {}: {}", f.AbsPath, read.error().text());
      return http::error(w, "Internal Server Error", 500);
    }
    content = std::move(*read);
    if (mode != 0) {
      // Extraction reads the document and nothing more: no snapshot, no history key, no token.
      lock.unlock();
      return writeExtracted(w, std::move(content), mode, rules);
    }
    bool first = f.LastServerWrite().empty();
    auto [k, made] = ensureHistoryKeyLocked(f, content);
    key = std::move(k);
    if (first) {
      f.NoteFirstObservation(versions::Hash(content));
      // A document only ever reached through a link or a trusted folder was not opened by the user;
      // its history starts with its first save.
      if (sessions_->Via(f.AbsPath) != session::ViaLinked) {
        snapshotTaken = true;
        auto backup = versions_->Backup(key, f.AbsPath, content);
        if (!backup.status) {
          logger_->Printf("First-open snapshot failed for {}: {}", f.RelPath, backup.status.error().text());
        } else if (made) {
          if (auto st = versions_->SetProvisional(key, f.AbsPath, true); !st)
            logger_->Printf("Could not mark provisional history for {}: {}", f.RelPath, st.error().text());
        }
      }
    }
  }
  if (snapshotTaken) versions_->MaybePrune(key, f.AbsPath);

  // The edits below take the document by value and work in its own buffer.
  std::string page = std::move(content);
  if (auto id = versions::IDFromKey(key)) page = htmlutil::SetFernCastID(std::move(page), *id);
  // Only a navigation gets the save token: a frame or a script fetching the document cannot save it.
  const std::string* dest = r.header.find("Sec-Fetch-Dest");
  if (!dest || *dest == "document") page = htmlutil::InjectToken(std::move(page), f.Token);

  http::Cookie cookie;
  cookie.name = "isAdminOfCurrentResource";
  cookie.value = "true";
  cookie.path = "/";
  cookie.sameSite = http::SameSite::Lax;
  http::setCookie(w, cookie);
  w.header().set("Cache-Control", "no-store");
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Content-Length", std::to_string(page.size()));
  w.writeHeader(200);
  (void)w.write(page);
}

void Server::serveAsset(http::ResponseWriter& w, http::Request& r, const std::string& urlPath, int mode,
                        const std::string& rules, const std::string* linksResolved) {
  const std::string& home = sessions_->HomeDir();
  auto abs = ValidatePath(urlPath, home);
  if (!abs) return notFound(w);
  if (isInternal(*abs)) {
    logger_->Printf("Denying request for internal path {}", *abs);
    return notFound(w);
  }
  if (session::HasHiddenComponent(home, *abs)) return notFound(w);

  if (!sessions_->assetRoot(*abs)) {
    // The read-access prompt may take longer than the write timeout; the links are resolved again
    // after it.
    linksResolved = nullptr;
    (void)w.clearWriteDeadline();
    if (!brokerAwait(r, *abs)) return write403(w);
  }

  util::Result<std::string> resolvedLinks = linksResolved ? util::Result<std::string>(*linksResolved)
                                                          : platform::resolveLinks(*abs);
  if (!resolvedLinks) return notFound(w);
  std::string resolved = util::cleanPath(*resolvedLinks);
  if (isInternal(resolved)) {
    logger_->Printf("Denying request for internal path {}", resolved);
    return notFound(w);
  }
  if (session::HasHiddenComponent(home, resolved)) return notFound(w);
  if (auto within = session::ContainWithinHome(home, resolved)) resolved = *within;

  std::string realClean;  // the opened file's real path
  auto opened = sessions_->OpenAsset(resolved, &realClean);
  if (!opened || !*opened) return notFound(w);
  util::UniqueFd fd = std::move(**opened);

  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound(w);

  if (isInternal(realClean) || session::HasHiddenComponent(home, realClean)) {
    logger_->Printf("Denying asset resolving to internal/hidden path: {}", realClean);
    return notFound(w);
  }

  if (mode != 0) {
    auto bytes = readOpenFile(fd.get(), resolved, static_cast<int64_t>(st.st_size));
    if (!bytes) {
      logger_->Printf("Error reading asset {} for extraction: {}", resolved, bytes.error().text());
      return notFound(w);
    }
    return writeExtracted(w, std::move(*bytes), mode, rules);
  }

  if (shouldOfferOpen(r, realClean)) return serveReadOnlyWithBanner(w, fd.get(), realClean);

  std::string base = util::baseName(resolved);
  std::string lowerExt = util::asciiLower(extensionOf(base));
  if (lowerExt == ".svg" || lowerExt == ".svgz") {
    // An SVG can carry script; opened as a page of this origin it could act as one.
    w.header().set("Content-Disposition", "attachment");
    w.header().set("X-Content-Type-Options", "nosniff");
  }

  AssetTagKey tagKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
  auto tag = assetETag(fd.get(), tagKey);
  if (!tag) {
    logger_->Printf("Error computing ETag for {}: {}", resolved, tag.error().text());
    return notFound(w);
  }
  w.header().set("Cache-Control", "no-cache");
  w.header().set("ETag", *tag);

  if (auto encoding = sidecarEncoding(base); !encoding.empty()) {
    std::string stem = base.substr(0, base.size() - 3);
    std::string type = http::mimeTypeByExtension(extensionOf(stem));
    w.header().set("Content-Type", type.empty() ? "application/octet-stream" : type);
    w.header().set("Content-Encoding", encoding);
    w.header().set("Accept-Ranges", "none");
    // Byte ranges of the compressed bytes would not be ranges of the representation the client
    // asked for, so the whole file is sent.
    if (r.header.has("Range"))
      logger_->Printf("Declining Range on encoded sidecar {}; serving full representation", stem);
    if (etagMatches(r.header.get("If-None-Match"), *tag)) {
      w.writeHeader(304);
      return;
    }
    w.header().set("Content-Length", std::to_string(st.st_size));
    w.writeHeader(200);
    if (r.method == "HEAD") return;
    std::string buf(static_cast<size_t>(std::clamp<int64_t>(st.st_size, 1, kBlock)), '\0');
    int64_t offset = 0;
    while (offset < st.st_size) {
      size_t want = static_cast<size_t>(std::min<int64_t>(st.st_size - offset, static_cast<int64_t>(buf.size())));
      ssize_t n = ::pread(fd.get(), buf.data(), want, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        logger_->Printf("Error writing sidecar {}: {}", stem,
                        n < 0 ? util::Error::fromErrno("read", resolved, errno).text() : "file shrank while served");
        return;
      }
      if (auto ws = w.write(std::string_view(buf.data(), static_cast<size_t>(n))); !ws) {
        logger_->Printf("Error writing sidecar {}: {}", stem, ws.error().text());
        return;
      }
      offset += n;
    }
    return;
  }

  (void)http::serveContent(w, r, base, systemTime(st.st_mtim), http::Content{fd.get(), {}},
                           static_cast<int64_t>(st.st_size));
}

util::Result<std::string> Server::assetETag(int fd, const AssetTagKey& key) {
  if (key.size > kContentTagLimit) return fmt::format("\"m{:x}-{:x}\"", key.mtimeNs, key.size);

  std::pair<uint64_t, uint64_t> id{key.dev, key.ino};
  {
    std::lock_guard lock(assetTagMu_);
    auto it = assetTags_.find(id);
    if (it != assetTags_.end() && it->second.key == key) {
      it->second.lastUse = ++assetTagClock_;
      return it->second.tag;
    }
  }

  auto digest = util::sha256File(fd, "");
  if (!digest) return util::fail(digest.error());
  std::string tag = fmt::format("\"c{:x}-{}\"", key.size, digest->hex.substr(0, 32));

  auto settledBefore = util::unixNanos(util::now() - kSettledAge);
  if (key.mtimeNs <= settledBefore && key.ctimeNs <= settledBefore) {
    std::lock_guard lock(assetTagMu_);
    if (assetTags_.size() >= kAssetTagCacheSize && !assetTags_.contains(id)) {
      auto oldest = std::min_element(assetTags_.begin(), assetTags_.end(), [](const auto& a, const auto& b) {
        return a.second.lastUse < b.second.lastUse;
      });
      assetTags_.erase(oldest);
    }
    assetTags_[id] = AssetTagEntry{key, tag, ++assetTagClock_};
  }
  return tag;
}

}  // namespace server
