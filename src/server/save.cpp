// Saving a document: POST /_/save/{token}. The page sends its whole markup; under the document's write
// lock the save checks the page's condition against the stored bytes, keeps the history complete (the
// bytes being replaced when they came from elsewhere, and the new bytes), replaces the file atomically,
// records what this program wrote and tells the document's other tabs.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "htmlutil/htmlutil.hpp"
#include "server/atomic_write.hpp"
#include "server/etag.hpp"
#include "server/server.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"
#include "versions/names.hpp"

namespace server {

namespace {

constexpr uint64_t kMaxSaveBytes = 52428800;  // 50 MiB
// A Save-ID longer than this is not remembered (nor echoed).
constexpr size_t kMaxSaveIDBytes = 128;

// Every value of a repeated header joined with ", ", and whether the header was present at all.
std::pair<std::string, bool> listHeader(const http::Request& r, std::string_view name) {
  auto values = r.header.values(name);
  if (values.empty()) return {std::string(), false};
  std::string joined;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) joined += ", ";
    joined += values[i];
  }
  return {std::move(joined), true};
}

// The media type (before any parameters) is application/json or a +json type.
bool isJSONContentType(std::string_view value) {
  auto semi = value.find(';');
  std::string type = util::asciiLower(util::trimSpace(value.substr(0, semi)));
  return type == "application/json" || util::endsWith(type, "+json");
}

// "another-tab" when the stored bytes are this program's own last write and nothing outside has
// written since: another tab of the document saved them. Empty otherwise.
std::string conflictAttribution(const session::File& f, const std::string& storedHash, bool readOK) {
  if (readOK && f.WrittenByThisHost() && storedHash == f.LastServerWrite() && !f.ExternalWriteSinceOwnWrite())
    return "another-tab";
  return {};
}

// 412 for a conditional save whose tag no longer matches. `etag` describes the bytes now stored;
// `saveID` is the receipt of the save that produced them, so a page whose answer was lost can tell that
// its own save went through.
void conflictRefusal(http::ResponseWriter& w, const std::string& fileName, const std::string& etag,
                     const std::string& changedBy, const std::string& saveID) {
  util::JsonWriter j;
  j.beginObject();
  if (!changedBy.empty()) j.key("changedBy").value(changedBy);
  j.key("code").value("conflict");
  j.key("etag").value(etag);
  j.key("msg").value(fileName + " changed since you last loaded it. Your version was not saved.");
  j.key("msgType").value("error");
  j.key("ok").value(false);
  if (!saveID.empty()) j.key("saveId").value(saveID);
  j.endObject();
  noStoreJSON(w);
  w.writeHeader(412);
  (void)w.write(j.take(true));
}

void savedAnswer(http::ResponseWriter& w, const std::string& fileName, bool stale, const std::string& etag,
                 const std::string& saveID) {
  util::JsonWriter j;
  j.beginObject();
  j.key("etag").value(etag);
  if (stale) {
    j.key("msg").value(
        fileName +
        " had been changed outside this tab. Your version was saved; the previous one is in Backups.");
    j.key("msgType").value("warning");
  } else {
    j.key("msg").value("Saved");
    j.key("msgType").value("success");
  }
  j.key("ok").value(true);
  if (!saveID.empty()) j.key("saveId").value(saveID);
  j.endObject();
  noStoreJSON(w);
  w.writeHeader(200);
  (void)w.write(j.take(true));
}

// The new document written to a temporary file beside its target (flushed to disk) and hashed, on a
// thread of its own, so that this work overlaps the save's reads, comparisons and history writes; or,
// when no thread can be started, when the results are asked for. `bytes` must stay unchanged.
class BackgroundWrite {
 public:
  BackgroundWrite(const std::string& path, const std::string& bytes) : path_(path), bytes_(bytes) {
    try {
      thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
    }
  }
  ~BackgroundWrite() { wait(); }
  BackgroundWrite(const BackgroundWrite&) = delete;
  BackgroundWrite& operator=(const BackgroundWrite&) = delete;

  util::Result<PreparedWrite>& prepared() {
    wait();
    return prepared_;
  }
  const std::string& hash() {
    wait();
    return hash_;
  }

 private:
  void work() {
    prepared_ = prepareAtomicWrite(path_, bytes_);
    hash_ = versions::Hash(bytes_);
    done_ = true;
  }
  void wait() {
    if (thread_.joinable())
      thread_.join();
    else if (!done_)
      work();
  }

  const std::string& path_;
  const std::string& bytes_;
  util::Result<PreparedWrite> prepared_ = util::fail("not prepared", util::ErrorKind::Other);
  std::string hash_;
  bool done_ = false;  // the worker's until it is joined
  std::thread thread_;
};

}  // namespace

bool Server::trustedWriteRevoked(const session::File& f) const {
  session::Provenance via = sessions_->Via(f.AbsPath);
  return (via & session::ViaLinked) && !(via & session::ViaOpened) && !sessions_->TrustedCovers(f.AbsPath);
}

void Server::handleSave(http::ResponseWriter& w, http::Request& r) {
  auto f = lookupSession(w, r);
  if (!f) return;
  if (trustedWriteRevoked(*f)) return writeError(w, 401, "invalid token");

  r.limitBody(kMaxSaveBytes);
  auto body = r.readBodyAll();
  if (!body) {
    if (r.bodyLimitHit() || body.error().is(util::ErrorKind::TooLarge))
      return writeError(w, 413, "body too large (max 50MB)");
    return writeError(w, 500, "read error");
  }
  if (body->empty()) return writeError(w, 400, "empty body");
  if (isJSONContentType(r.header.get("Content-Type")))
    return uploadError(w, 415, "unsupported-type", "/_/save takes the document as text, not JSON.");

  // What the server put into the page (its token, a read-only banner) is never stored.
  std::string doc = htmlutil::StripBanner(htmlutil::StripToken(std::move(*body)));
  if (!htmlutil::HasHTMLTag(doc)) return writeError(w, 400, "body is not an HTML document");

  auto [ifMatch, conditional] = listHeader(r, "If-Match");
  std::string saveIDHeader = r.header.get("Save-ID");
  std::string receiptID = saveIDHeader.size() <= kMaxSaveIDBytes ? saveIDHeader : std::string();

  // The write lock makes the condition, the stale check, the backups, the write and the state update
  // one step for this document. It is released before any answer is written.
  std::unique_lock lock(*f);

  // The stored bytes are read through a hash, not held: they are needed whole only when they go to
  // the history below.
  std::optional<util::Error> readFailure;
  auto opened = openRegisteredFile(f->AbsPath);
  if (!opened && opened.error().is(util::ErrorKind::RefusedLocation)) {
    lock.unlock();
    logger_->Printf("Refusing to save {}: resolves to a protected location", f->AbsPath);
    return writeError(w, 404, "not found");
  }
  // From here on `doc` stays unchanged: it goes to disk beside the document while the checks run.
  BackgroundWrite next(f->AbsPath, doc);
  util::FileDigest stored;
  if (!opened) {
    readFailure = opened.error();
  } else if (auto d = digestOpenFile(opened->get(), f->AbsPath)) {
    stored = std::move(*d);
  } else {
    readFailure = d.error();
  }
  opened = util::UniqueFd();
  const bool readOK = !readFailure;
  const std::string& storedHash = stored.hex;  // empty when unread
  // A missing document is compared as empty bytes.
  const std::string storedTag = readOK ? storedHash.substr(0, 16) : Etag("");

  if (conditional) {
    if (readFailure && !readFailure->is(util::ErrorKind::NotExist)) {
      lock.unlock();
      logger_->Printf("Cannot judge a conditional save of {}: {}", f->RelPath, readFailure->text());
      return writeError(w, 500, "cannot read the stored document");
    }
    if (!IfMatchSatisfiedByTag(ifMatch, storedTag, stored.size > 0)) {
      std::string changedBy = conflictAttribution(*f, storedHash, readOK);
      std::string receipt = f->SaveReceiptFor(storedTag);
      lock.unlock();
      logger_->Printf("Refusing a conditional save of {}: the stored bytes have moved on", f->RelPath);
      return conflictRefusal(w, f->Name, storedTag, changedBy, receipt);
    }
  }

  std::string key = ensureHistoryKeyLocked(*f, doc).first;

  bool stale = false;
  if (readOK) {
    if (f->LastServerWrite().empty())
      f->NoteFirstObservation(storedHash);
    else
      stale = storedHash != f->LastServerWrite();
  }

  if (readOK && stale && stored.size == 0 && emptyPending(f->AbsPath)) {
    lock.unlock();
    logger_->Printf("Refusing to save over a truncation in progress: {}", f->RelPath);
    return writeError(w, 409, "the file was just emptied on disk; retry once that change reaches the page");
  }

  // The bytes being replaced are kept when they came from elsewhere, or when the history is still
  // empty; then the new bytes become a version before they are written, so every acknowledged save is
  // in the history even if the process dies right after the write.
  // (Read again for this: should the file be changing under an outside writer meanwhile, the bytes
  // kept are the newer ones, which this save replaces.)
  if (readOK && (stale || !versions_->HasHistory(key, f->AbsPath))) {
    auto whole = readRegisteredFile(f->AbsPath);
    auto b = whole ? versions_->Backup(key, f->AbsPath, *whole) : versions::BackupResult{false, util::fail(whole.error())};
    if (!b.status) logger_->Printf("Pre-write backup failed for {}: {}", f->RelPath, b.status.error().text());
  }
  // A backup that succeeded has rewritten meta.json, which clears a provisional mark; otherwise the
  // mark is cleared separately after the write.
  bool provisionalCleared = false;
  if (auto b = versions_->Backup(key, f->AbsPath, doc); !b.status)
    logger_->Printf("Backup failed for {}: {}", f->RelPath, b.status.error().text());
  else
    provisionalCleared = true;

  util::Status written = next.prepared() ? next.prepared()->commit(f->AbsPath)
                                          : util::Status(util::fail(next.prepared().error()));
  std::string etag;
  if (written) {
    etag = next.hash().substr(0, 16);  // the entity tag is the hash's first 16 digits
    f->RecordServerWrite(next.hash());
    f->NoteWriteByThisHost();
    f->RecordSaveReceipt(receiptID, etag);
    if (auto st = provisionalCleared ? util::Status{} : versions_->SetProvisional(key, f->AbsPath, false); !st)
      logger_->Printf("Could not clear provisional flag for {}: {}", f->RelPath, st.error().text());
    acceptServerReplacement(f->AbsPath);
    broadcastDiskHTML(*f, doc, key);
  }
  lock.unlock();

  if (!written) {
    logger_->Printf("Error saving {}: {}", f->AbsPath, written.error().text());
    return writeError(w, 500, "write error");
  }
  versions_->MaybePrune(key, f->AbsPath);
  logger_->Printf("Saved {} ({} bytes)", f->RelPath, doc.size());
  if (stale) logger_->Printf("Stale write: {} changed on disk since this server last wrote it", f->RelPath);
  savedAnswer(w, f->Name, stale, etag, receiptID);
}

}  // namespace server
