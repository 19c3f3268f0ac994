// One resident process per user. The primary holds an exclusive flock on ferncast.lock in the
// configuration folder (released by the kernel however the process ends) and listens on 127.0.0.1:0,
// writing that address to the `addr` file. A secondary connects, checks the 27-byte banner and sends
// the path of the file it was asked to open; the primary hands each path to its receiver.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace platform {

// The banner line the primary sends first: 26 printable characters and a line feed.
inline constexpr char kInstanceBanner[] = "ferncast-single-instance/1\n";
static_assert(sizeof(kInstanceBanner) - 1 == 27);
inline constexpr size_t kMaxForwardedPath = 65536;

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // True when this process became the primary; false, without failure, when another process holds the
  // lock. A lock file that cannot be opened at all does not prevent becoming the primary.
  virtual util::Result<bool> TryLock() = 0;
  // Secondary: sends `path` to the primary named in the address file.
  virtual util::Status SendFilePath(const std::string& path) = 0;
  // Registers the receiver; paths that arrived earlier are delivered now, on the caller's thread, in
  // arrival order. Later paths are delivered on the connection's own thread, possibly several at once.
  virtual void OnFileReceived(std::function<void(const std::string&)> callback) = 0;
  // Stops listening, removes the address file (only when this object wrote it) and releases the lock.
  // Connections still being read are dropped; a receiver call in progress is waited for, so no call
  // starts or runs after Unlock returns (the caller must therefore not hold a lock the receiver takes).
  // Called from inside the receiver, Unlock leaves that one call to finish on its own. The destructor
  // unlocks a primary.
  virtual util::Status Unlock() = 0;
};

std::unique_ptr<SingleInstance> NewSingleInstance(const std::string& configDir, const std::string& addrFile);

}  // namespace platform
