// Replacing a file in one step: the new bytes go to a temporary file in the same folder, are flushed
// to stable storage and renamed over the target, so a reader sees the old or the new file, never a mix.
#pragma once

#include <string>
#include <utility>
#include <string_view>

#include "util/error.hpp"

namespace server {

// Writes `content` to a new ".ferncast-save-<random>" file beside `path` (keeping the target's
// permission bits when it exists) and renames it over `path`. The temporary file never survives a
// failure.
util::Status atomicWriteFile(const std::string& path, std::string_view content);

// The first half of atomicWriteFile: the temporary file written, flushed and closed, waiting to be
// renamed over its target by commit(). Destroyed uncommitted, it removes the temporary file.
class PreparedWrite {
 public:
  PreparedWrite() = default;
  explicit PreparedWrite(std::string tempPath) : temp_(std::move(tempPath)) {}
  ~PreparedWrite();
  PreparedWrite(PreparedWrite&& o) noexcept : temp_(std::exchange(o.temp_, std::string())) {}
  PreparedWrite& operator=(PreparedWrite&& o) noexcept;
  PreparedWrite(const PreparedWrite&) = delete;
  PreparedWrite& operator=(const PreparedWrite&) = delete;

  // Renames the temporary file over `path` (see replaceFile).
  util::Status commit(const std::string& path);

 private:
  std::string temp_;  // empty once committed or moved from
};
util::Result<PreparedWrite> prepareAtomicWrite(const std::string& path, std::string_view content);

// Renames `from` over `to`, retrying up to five times (after 0, 5, 15, 40 and 100 ms).
util::Status replaceFile(const std::string& from, const std::string& to);

}  // namespace server
