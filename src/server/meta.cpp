// What a page learns about its host and its document (GET /_/meta, GET /_/meta/{token}), and the raw
// stored bytes of the document (GET /_/read/{token}).
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "htmlutil/htmlutil.hpp"
#include "server/etag.hpp"
#include "server/server.hpp"
#include "util/json_writer.hpp"
#include "util/time.hpp"
#include "versions/names.hpp"

namespace server {

namespace {

// The version of the page contract this host speaks, and its optional capabilities.
constexpr int kContractVersion = 1;
// Emitted in this order as the "extensions" array of every meta answer.
constexpr std::array<std::string_view, 5> kCapabilities{"conditional", "receipts", "sync", "upload", "wire"};
// How long a helper program may take to answer one wire request.
constexpr int64_t kWireBudgetMs = 300000;
// The largest upload a page may send.
constexpr int64_t kMaxUploadBytes = 26214400;

// Adds the spec and extensions keys to an object the caller has already begun, so both meta
// answers start with the same contract fields.
void writeContract(util::JsonWriter& j) {
  j.key("spec").value(kContractVersion).key("extensions").beginArray();
  for (auto c : kCapabilities) j.value(c);
  j.endArray();
}

// Sums the seconds and nanoseconds of st_mtim, then casts to the clock's duration, which drops any
// precision finer than that duration keeps.
util::SystemTime modificationTime(const struct stat& st) {
  return util::SystemTime(std::chrono::duration_cast<util::SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

// Needs no session token, since the answer is only the contract, e.g.
// {"spec":1,"extensions":["conditional",...]}.
void Server::handleHostMeta(http::ResponseWriter& w, http::Request&) {
  util::JsonWriter j;
  j.beginObject();
  writeContract(j);
  j.endObject();
  noStoreJSON(w);
  w.writeHeader(200);
  (void)w.write(j.take(true));
}

void Server::handleMeta(http::ResponseWriter& w, http::Request& r) {
  auto f = lookupSession(w, r);
  if (!f) return;
  // Opened through openRegisteredFile, so a path since redirected into an internal or hidden place
  // answers 404 as if absent. fstat and the read then use this one descriptor, so size, time and
  // tag all describe the same file.
  auto fd = openRegisteredFile(f->AbsPath);
  if (!fd) {
    if (fd.error().is(util::ErrorKind::RefusedLocation)) {
      logger_->Printf("Refusing meta for {}: resolves to a protected location", f->AbsPath);
      return writeError(w, 404, "not found");
    }
    logger_->Printf("Error stat {}: {}", f->AbsPath, fd.error().text());
    return writeError(w, 500, "stat error");
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) {
    logger_->Printf("Error stat {}: {}", f->AbsPath, util::Error::fromErrno("fstat", f->AbsPath, errno).text());
    return writeError(w, 500, "stat error");
  }
  // st_size is only a hint: the read runs to end of file, so a growing file can yield more bytes
  // than the size reported below.
  auto content = readOpenFile(fd->get(), f->AbsPath, st.st_size);
  if (!content) {
    logger_->Printf("Error reading {} for meta: {}", f->AbsPath, content.error().text());
    return writeError(w, 500, "read error");
  }
  std::string etag = Etag(*content);

  std::string id;
  std::string saveID;
  {
    // The file was read without the lock: a save may have replaced it since, which the page tells from
    // a receipt that does not match its own.
    std::lock_guard lock(*f);
    // The identity from the history key wins; the attribute in the page's markup is used only when
    // the key carries none.
    if (auto fromKey = versions::IDFromKey(f->HistoryKey())) id = *fromKey;
    saveID = f->SaveReceiptFor(etag);
  }
  if (id.empty()) id = htmlutil::ReadFernCastID(*content);
  auto [wireMode, helpers] = helperDiscovery(f->AbsPath);

  std::string lastModified = util::formatRfc3339(modificationTime(st));
  // Written twice, at the top level and again inside "document", so readers of either shape find
  // the same fields.
  auto writeFileFields = [&](util::JsonWriter& j) {
    j.key("path").value(f->RelPath).key("absolutePath").value(f->AbsPath).key("name").value(f->Name);
    j.key("size").value(static_cast<int64_t>(st.st_size)).key("lastModified").value(lastModified);
    if (!id.empty()) j.key("documentid").value(id).key("ferncastid").value(id);
  };

  util::JsonWriter j;
  j.beginObject();
  writeContract(j);
  writeFileFields(j);
  j.key("document").beginObject();
  j.key("etag").value(etag);
  // wireMode and helpers are left out when discovery returns none; the budget is always sent.
  if (!wireMode.empty()) j.key("wireMode").value(wireMode);
  j.key("wireBudgetMs").value(kWireBudgetMs);
  if (!helpers.empty()) {
    j.key("helpers").beginArray();
    for (const auto& h : helpers) j.beginObject().key("name").value(h.name).key("state").value(h.state).endObject();
    j.endArray();
  }
  if (!saveID.empty()) j.key("saveId").value(saveID);
  // Uploads are always advertised as allowed here, with the size cap above.
  j.key("upload").beginObject().key("allowed").value(true).key("maxBytes").value(kMaxUploadBytes).endObject();
  writeFileFields(j);
  j.endObject();
  j.endObject();

  noStoreJSON(w);
  w.writeHeader(200);
  (void)w.write(j.take(true));
}

// Answers the bytes as stored, with no identity or token added as serving does, and no entity tag
// header.
void Server::handleRead(http::ResponseWriter& w, http::Request& r) {
  auto f = lookupSession(w, r);
  if (!f) return;
  auto content = readRegisteredFile(f->AbsPath);
  if (!content) {
    if (content.error().is(util::ErrorKind::RefusedLocation)) {
      logger_->Printf("Refusing to read {}: resolves to a protected location", f->AbsPath);
      return writeError(w, 404, "not found");
    }
    logger_->Printf("Error reading {}: {}", f->AbsPath, content.error().text());
    return writeError(w, 500, "read error");
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.header().set("Content-Length", std::to_string(content->size()));
  w.writeHeader(200);
  (void)w.write(*content);
}

}  // namespace server
