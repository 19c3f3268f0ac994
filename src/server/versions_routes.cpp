// The version routes: a served page lists its own history (GET /_/versions/{token}), reads one version
// (GET /_/version/{token}/{name}) and puts one back as the current file (POST /_/restore/{token}/{name}),
// after keeping a safety copy of the bytes it replaces. All three hold the document's write lock while
// they use the store, so they are ordered with saves and first servings of the same document.
#include <mutex>
#include <optional>
#include <string>

#include "htmlutil/htmlutil.hpp"
#include "server/atomic_write.hpp"
#include "server/server.hpp"
#include "util/json_writer.hpp"
#include "versions/names.hpp"

namespace server {

std::string Server::historyKey(session::File& f) {
  if (!f.HistoryKey().empty()) return f.HistoryKey();
  auto readID = [](std::string_view content) { return htmlutil::ReadFernCastID(content); };
  auto content = readRegisteredFile(f.AbsPath);
  if (!content) return versions::Key(f.AbsPath, "", readID);  // a path key, not kept
  f.SetHistoryKey(versions::Key(f.AbsPath, *content, readID));
  return f.HistoryKey();
}

void Server::handleListVersions(http::ResponseWriter& w, http::Request& r) {
  auto f = lookupSession(w, r);
  if (!f) return;
  std::unique_lock lock(*f);
  std::string key = historyKey(*f);
  auto entries = versions_->List(key, f->AbsPath);
  lock.unlock();
  if (!entries) {
    logger_->Printf("Error listing versions for {}: {}", f->RelPath, entries.error().text());
    return writeError(w, 500, "list error");
  }

  util::JsonWriter j;
  j.beginObject();
  j.key("name").value(f->Name);
  j.key("ok").value(true);
  j.key("versions").beginArray();
  for (const auto& e : *entries) {
    j.beginObject();
    j.key("name").value(e.Name);
    j.key("time").value(versions::formatEntryTime(e.Time, e.Offset));
    j.key("seq").value(e.Seq);
    j.key("size").value(e.Size);
    j.endObject();
  }
  j.endArray().endObject();
  noStoreJSON(w);
  w.writeHeader(200);
  (void)w.write(j.take(true));
}

void Server::handleReadVersion(http::ResponseWriter& w, http::Request& r) {
  auto f = lookupSession(w, r);
  if (!f) return;
  std::string name = r.pathValue("name");
  if (!versions::ParseEntryName(name)) return writeError(w, 400, "invalid version name");

  std::unique_lock lock(*f);
  std::string key = historyKey(*f);
  auto content = versions_->Read(key, f->AbsPath, name);
  lock.unlock();
  if (!content) {
    logger_->Printf("Error reading version {} of {}: {}", name, f->RelPath, content.error().text());
    return writeError(w, 404, "version not found");
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  (void)w.write(*content);
}

void Server::handleRestoreVersion(http::ResponseWriter& w, http::Request& r) {
  auto f = lookupSession(w, r);
  if (!f) return;
  if (trustedWriteRevoked(*f)) return writeError(w, 401, "invalid token");
  std::string name = r.pathValue("name");
  if (!versions::ParseEntryName(name)) return writeError(w, 400, "invalid version name");

  // Held from reading the current file through the live-sync notifications; released before answering.
  std::unique_lock lock(*f);
  std::string key = historyKey(*f);

  // The bytes being replaced are kept first; a missing file has nothing to keep. The file is read
  // through the same checks as for a save, so that a document whose real path now leads into a
  // protected location is neither copied into the history nor overwritten.
  std::optional<std::string> current;
  if (auto rd = readRegisteredFile(f->AbsPath)) {
    current = std::move(*rd);
  } else if (rd.error().is(util::ErrorKind::RefusedLocation)) {
    lock.unlock();
    logger_->Printf("Refusing to restore {}: resolves to a protected location", f->AbsPath);
    return writeError(w, 404, "not found");
  } else if (!rd.error().is(util::ErrorKind::NotExist)) {
    lock.unlock();
    logger_->Printf("Refusing to restore {}: current file cannot be read: {}", f->RelPath, rd.error().text());
    return writeError(w, 500, "current file cannot be read, so no safety backup is possible");
  }

  auto version = versions_->Read(key, f->AbsPath, name);
  if (!version) {
    lock.unlock();
    logger_->Printf("Error reading version {} of {}: {}", name, f->RelPath, version.error().text());
    return writeError(w, 404, "version not found");
  }
  std::string v = htmlutil::StripBanner(std::move(*version));
  if (v.size() > static_cast<size_t>(versions::kMaxVersionSize)) {
    lock.unlock();
    return writeError(w, 413, "version is too large to restore");
  }
  if (!htmlutil::IsCompleteHTMLDocument(v)) {
    lock.unlock();
    logger_->Printf("Refusing to restore {} of {}: not a complete HTML document", name, f->RelPath);
    return writeError(w, 400, "version is not a complete HTML document");
  }

  if (current) {
    if (auto b = versions_->Backup(key, f->AbsPath, *current); !b.status) {
      lock.unlock();
      logger_->Printf("Refusing to restore {}: safety backup failed: {}", f->RelPath,
                      b.status.error().text());
      return writeError(w, 500, "could not create a safety backup");
    }
  }

  // The identity stays in the history key and is put back into the page when it is served.
  v = htmlutil::StripFernCastID(htmlutil::StripToken(std::move(v)));
  if (auto st = atomicWriteFile(f->AbsPath, v); !st) {
    lock.unlock();
    logger_->Printf("Error restoring {}: {}", f->AbsPath, st.error().text());
    return writeError(w, 500, "write error");
  }
  f->RecordServerWrite(versions::Hash(v));
  f->NoteWriteByThisHost();
  if (auto st = versions_->SetProvisional(key, f->AbsPath, false); !st)
    logger_->Printf("Could not clear provisional flag for {}: {}", f->RelPath, st.error().text());
  acceptServerReplacement(f->AbsPath);
  broadcastDiskHTML(*f, v, key);
  notifyWarning(*f, f->Name + " was restored from a backup");
  lock.unlock();

  versions_->MaybePrune(key, f->AbsPath);
  logger_->Printf("Restored {} from version {}", f->RelPath, name);
  util::JsonWriter j;
  j.beginObject();
  j.key("msg").value("Restored " + name).key("msgType").value("success").key("ok").value(true);
  j.endObject();
  noStoreJSON(w);
  w.writeHeader(200);
  (void)w.write(j.take(true));
}

}  // namespace server
