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
  // Writes the bytes to the client, in order, and waits until they are written.
  virtual util::Status send(const std::string_view* pieces, size_t count) = 0;
  // Sends `length` bytes of the open file `fd` from `offset` straight from the kernel (sendfile) and
  // waits until they are written. Fails with kind Unsupported where that is not possible; the caller
  // then copies the bytes itself.
  virtual util::Status sendFile(int fd, int64_t offset, int64_t length) = 0;
  // None: no deadline.
  virtual util::Status setWriteDeadline(std::optional<std::chrono::steady_clock::time_point> t) = 0;
};

// Size of the body buffer of a response writer.
inline constexpr size_t kResponseBuffer = 64 * 1024;

}  // namespace http::detail
