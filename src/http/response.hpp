// The response side of a request: headers, status, body writes handed to the connection, flushing,
// write deadlines, and handing the connection over to a long-lived stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/header.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace http {

class Request;
class ResponseWriter;
class Stream;

using Handler = std::function<void(ResponseWriter&, Request&)>;

namespace detail {
class ResponseSink;  // the connection side, defined inside the server
util::Status finishResponse(ResponseWriter& w);
// The stream handed over by the handler (null if none); `chunked` tells how its frames are framed.
std::shared_ptr<Stream> takeStream(ResponseWriter& w, bool& chunked);
}  // namespace detail

// Written by one handler thread at a time. Headers set after writeHeader (or the first write) have no
// effect. Without an explicit Content-Length, a body that is complete when the handler returns gets
// one; a longer body is sent chunked (HTTP/1.1) or delimited by closing the connection (HTTP/1.0).
// Without a Content-Type, the first written bytes are sniffed (detectContentType).
class ResponseWriter {
 public:
  explicit ResponseWriter(std::shared_ptr<detail::ResponseSink> sink);
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  Header& header() { return header_; }

  // Records the status and fixes the header; later calls are ignored. Codes outside 100..999 become
  // 500. 1xx codes other than 101 are not sent (the final status follows).
  void writeHeader(int status);
  // Writes body bytes (writing the header with 200 first if needed). Bytes are buffered up to 64 KiB;
  // larger writes go to the client at once. A failed write (client gone, deadline passed, body longer
  // than the declared Content-Length, or a status without a body) is returned; the connection is
  // then closed after the response.
  util::Status write(std::string_view bytes);
  // Writes `length` bytes of the open file `fd` from `offset`, like write() with those bytes: the
  // kernel copies them to the client when the body has a declared Content-Length, otherwise they are
  // read and written in blocks. A file shorter than `offset + length` fails.
  util::Status writeFile(int fd, int64_t offset, int64_t length);
  // Sends the header and every buffered byte to the client and waits until they are written.
  util::Status flush();

  // Absolute deadline for writing the rest of this response (replaces the server's write timeout).
  util::Status setWriteDeadline(std::chrono::steady_clock::time_point deadline);
  // No deadline for the rest of this response.
  util::Status clearWriteDeadline();

  // The status written, 200 until writeHeader or write.
  int status() const { return status_; }
  bool headerWritten() const { return headerWritten_; }
  // Body bytes accepted by write() so far.
  uint64_t bytesWritten() const { return bodyBytes_; }

  // Hands the connection over to `stream` once the handler returns: the header (200 unless written)
  // and anything written so far are sent, then the stream's frames, until the stream ends. The
  // response is sent chunked; the connection closes when the stream ends. A second call, a HEAD
  // request or a response that cannot carry a body fails (the stream is then ended at once).
  util::Status serveStream(std::shared_ptr<Stream> stream);

  // The status allows a body (not 1xx, 204 or 304).
  bool bodyAllowed() const;

 private:
  friend util::Status detail::finishResponse(ResponseWriter& w);
  friend std::shared_ptr<Stream> detail::takeStream(ResponseWriter& w, bool& chunked);
  util::Status sendHead(std::string_view body1, std::string_view body2);
  util::Status sendBody(std::string_view body1, std::string_view body2);
  std::string buildHead();

  std::shared_ptr<detail::ResponseSink> sink_;
  Header header_;
  Header committed_;  // the header as fixed by writeHeader
  int status_ = 200;
  bool headerWritten_ = false;
  uint64_t bodyBytes_ = 0;
  std::string buf_;                        // body bytes not yet handed to the connection
  std::optional<uint64_t> declaredLength_;  // a valid Content-Length set by the handler
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeDelimited_ = false;
  bool failed_ = false;
  std::shared_ptr<Stream> stream_;
};

// The reason phrase of a status ("Not Found"), "" when unknown.
std::string_view statusText(int status);

// A plain-text error: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options nosniff, no
// Content-Length, the status, and the body `text` followed by a line feed.
void error(ResponseWriter& w, std::string_view text, int status);
// 404 with the body "404 page not found\n".
void notFound(ResponseWriter& w, Request& r);
// A redirect to `url` with `status` (3xx); for GET and HEAD a short HTML body names the target. A
// relative `url` is resolved against the request path.
void redirect(ResponseWriter& w, Request& r, std::string_view url, int status);

// HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT" (whole seconds, UTC).
std::string formatHttpDate(util::SystemTime t);
// Accepts the IMF-fixdate, RFC 850 and asctime forms; nullopt otherwise.
std::optional<util::SystemTime> parseHttpDate(std::string_view s);

// A duration as text with its unit: "1.5s", "250ms", "12.345µs", "800ns", "2m3.5s", "1h0m0s", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace http
