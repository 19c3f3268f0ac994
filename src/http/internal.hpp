// Pieces shared by the HTTP layer's own files (no Beast or Asio types).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "util/error.hpp"

namespace http::detail {

// The connection side of a response, implemented by the server. Called from the handler's thread.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual bool headRequest() const = 0;
  // The request was HTTP/1.0 (no chunked coding).
  virtual bool http10() const = 0;
  // The connection ends after this response (the client asked, the server is stopping, ...).
  virtual bool closeAfterResponse() const = 0;
  // The connection must end after this response.
  virtual void requireClose() = 0;
  // Hands the bytes to the connection, in order. Up to kDeferredOutput bytes may be kept and written
  // once the handler returns (or at the next sync); more are written before it returns. A failure of
  // kept bytes closes the connection after the response instead of being returned.
  virtual util::Status send(const std::string_view* pieces, size_t count) = 0;
  // Sends `length` bytes of the open file `fd` from `offset` straight from the kernel (sendfile). The
  // range may be kept (the sink holds its own descriptor) and sent after the handler returns, like
  // kept bytes; where the kernel cannot send the file then, the connection copies it. Fails with kind
  // Unavailable where the range was sent at once and the kernel cannot send the file; the caller then
  // copies the bytes itself.
  virtual util::Status sendFile(int fd, int64_t offset, int64_t length) = 0;
  // Writes everything kept and waits until it is written.
  virtual util::Status sync() = 0;
  // None: no deadline.
  virtual util::Status setWriteDeadline(std::optional<std::chrono::steady_clock::time_point> t) = 0;
};

// Size of the body buffer of a response writer.
inline constexpr size_t kResponseBuffer = 64 * 1024;
// Bytes a sink may keep for writing after the handler returns: a full body buffer and its head.
inline constexpr size_t kDeferredOutput = kResponseBuffer + 16 * 1024;

}  // namespace http::detail
