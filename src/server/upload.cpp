// Uploads: POST /_/upload/{token}. A page stores a file (typically a dropped image) in the folder
// beside its document named "assets-" + the document's name, under its sanitised name plus a short
// content hash, and gets back a URL relative to the document. The folder becomes a read root of the
// site so that the page can show what it stored without a read-access prompt.
#include <string>

#include "server/server.hpp"
#include "server/upload_store.hpp"
#include "util/fs.hpp"
#include "util/json_writer.hpp"

namespace server {

namespace {

constexpr uint64_t kMaxUploadBytes = 26214400;  // 25 MiB, the whole request body

}  // namespace

void Server::handleUpload(http::ResponseWriter& w, http::Request& r) {
  auto f = lookupSession(w, r);
  if (!f) return;
  if (trustedWriteRevoked(*f)) return writeError(w, 401, "invalid token");

  auto tooLarge = [&w] { uploadError(w, 413, "too-large", "File too large (max 25MB)"); };
  auto noFilePart = [&w] { uploadError(w, 400, "bad-request", "Expected one file part named \"file\""); };
  auto limitHit = [&r](const util::Error& e) { return r.bodyLimitHit() || e.is(util::ErrorKind::TooLarge); };

  // The form is read as a stream up to the first file part named "file"; the cap covers the whole body,
  // chunked or not.
  r.limitBody(kMaxUploadBytes);
  auto form = http::MultipartReader::fromRequest(r, kMaxUploadBytes);
  if (!form) return limitHit(form.error()) ? tooLarge() : noFilePart();
  http::Part* part = nullptr;
  for (;;) {
    auto next = form->nextPart();
    if (!next) return limitHit(next.error()) ? tooLarge() : noFilePart();
    if (*next == nullptr) return noFilePart();
    // A part without a file name is a plain form value, not a file.
    if ((*next)->formName() == "file" && !(*next)->fileName().empty()) {
      part = *next;
      break;
    }
  }

  UploadName name = splitUploadName(part->fileName());
  if (refusedUploadExtension(name.ext))
    return uploadError(w, 415, "unsupported-type", "That kind of file cannot be uploaded");

  auto content = part->readAll();
  if (!content) {
    if (limitHit(content.error())) return tooLarge();
    return uploadError(w, 400, "bad-request", "Could not read the upload");
  }
  if (content->empty()) return uploadError(w, 400, "bad-request", "Empty file");

  AssetsDir dir = assetsDirFor(f->AbsPath);
  if (auto st = util::mkdirAll(dir.path, 0755); !st) {
    logger_->Printf("Error creating assets dir {}: {}", dir.path, st.error().text());
    return uploadError(w, 500, "error", "Could not store the file");
  }
  if (auto st = sessions_->GrantReadRoot(dir.path); !st)
    logger_->Printf("Could not grant read access to {}: {}", dir.path, st.error().text());

  auto stored = storeUpload(dir.path, name.stem, name.ext, *content);
  if (!stored) {
    logger_->Printf("Error storing upload in {}: {}", dir.path, stored.error().text());
    return uploadError(w, 500, "error", "Could not store the file");
  }

  util::JsonWriter j;
  j.beginObject();
  j.key("msg").value("Uploaded").key("msgType").value("success").key("ok").value(true);
  j.key("uploads").beginArray().beginObject();
  j.key("bytes").value(static_cast<uint64_t>(content->size()));
  j.key("name").value(*stored);
  j.key("url").value(http::escapePathSegment(dir.name) + "/" + http::escapePathSegment(*stored));
  j.endObject().endArray().endObject();
  noStoreJSON(w);
  w.writeHeader(200);
  (void)w.write(j.take(true));
}

}  // namespace server
