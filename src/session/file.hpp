// One registered document: its fixed names and token, its write lock and what this program last wrote
// and saw of it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace session {

// How a document came to be registered; a registration accumulates bits.
using Provenance = uint8_t;
inline constexpr Provenance ViaOpened =
    1;  // the user opened it (command line, second start, tray, re-homing)
inline constexpr Provenance ViaLinked = 2;  // reached from a page or a trusted folder's automatic routing

class Manager;

class File {
 public:
  File(std::string token, std::string absPath, std::string relPath, std::string name)
      : Token(std::move(token)),
        AbsPath(std::move(absPath)),
        RelPath(std::move(relPath)),
        Name(std::move(name)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Fixed at registration.
  const std::string Token;    // 43 characters, URL-safe base64 of 32 random bytes
  const std::string AbsPath;  // links resolved, home prefix spelled as the manager's home folder
  const std::string RelPath;  // relative to the home folder
  const std::string Name;     // last element

  // The document's write lock, held by every save, restore, upload and disk-change publication. It
  // guards every field below. It comes before the version store's lock and the stream coordinator's
  // lock; the manager never takes it. The lower-case forms let std::lock_guard and friends use it.
  void Lock() { writeMu_.lock(); }
  bool TryLock() { return writeMu_.try_lock(); }
  void Unlock() { writeMu_.unlock(); }
  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }

  // Everything below is called with the write lock held.

  // Content fingerprint of the bytes this program last wrote or first saw.
  const std::string& LastServerWrite() const { return lastServerWrite_; }
  // Content fingerprint of the bytes last seen settled on disk.
  const std::string& LastStableObservation() const { return lastStableObservation_; }
  bool Observed() const { return !lastStableObservation_.empty(); }
  // The first sighting sets both fingerprints; false, changing nothing, when one was already recorded.
  bool NoteFirstObservation(const std::string& fingerprint);
  void RecordServerWrite(const std::string& fingerprint);
  // A settled state on disk; one that differs from the last own write marks an outside change.
  void RecordStableObservation(const std::string& fingerprint);
  void NoteWriteByThisHost() { writtenHere_ = true; }
  bool WrittenByThisHost() const { return writtenHere_; }
  bool ExternalWriteSinceOwnWrite() const { return externalSinceOwnWrite_; }
  void RecordSaveReceipt(const std::string& saveID, const std::string& etag);
  // The save identifier of the last save when it wrote the bytes with this entity tag, else empty.
  std::string SaveReceiptFor(const std::string& etag) const;
  const std::string& HistoryKey() const { return historyKey_; }
  // Sets the key only while it is still empty.
  void SetHistoryKey(const std::string& key);

 private:
  friend class Manager;
  Provenance via_ = 0;  // guarded by the owning Manager's lock, not by the write lock

  std::mutex writeMu_;
  std::string lastServerWrite_;
  std::string lastStableObservation_;
  std::string historyKey_;
  bool writtenHere_ = false;
  bool externalSinceOwnWrite_ = false;
  std::string lastSaveID_;
  std::string lastSaveEtag_;
};

}  // namespace session
