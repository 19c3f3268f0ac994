/*
 * Keeps the fingerprints of what the program last wrote and last saw settled on disk, so that a
 * settled state differing from the own write is flagged as an outside change. It also keeps the
 * last save's receipt and a history key that is set only once.
 */
#include "session/file.hpp"

namespace session {

bool File::NoteFirstObservation(const std::string& fingerprint) {
  // A first sighting counts only before any own write is recorded.
  if (!lastServerWrite_.empty()) return false;
  lastServerWrite_ = fingerprint;
  lastStableObservation_ = fingerprint;
  externalSinceOwnWrite_ = false;
  return true;
}

void File::RecordServerWrite(const std::string& fingerprint) {
  lastServerWrite_ = fingerprint;
  lastStableObservation_ = fingerprint;
  externalSinceOwnWrite_ = false;
}

void File::RecordStableObservation(const std::string& fingerprint) {
  if (fingerprint != lastServerWrite_) externalSinceOwnWrite_ = true;
  lastStableObservation_ = fingerprint;
}

void File::RecordSaveReceipt(const std::string& saveID, const std::string& etag) {
  lastSaveID_ = saveID;
  lastSaveEtag_ = etag;
}

std::string File::SaveReceiptFor(const std::string& etag) const {
  // A receipt is handed out only for the exact entity tag written by the last save.
  if (lastSaveID_.empty() || lastSaveEtag_.empty() || lastSaveEtag_ != etag) return "";
  return lastSaveID_;
}

void File::SetHistoryKey(const std::string& key) {
  if (historyKey_.empty()) historyKey_ = key;
}

}  // namespace session
