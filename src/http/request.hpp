// An HTTP request as a handler sees it: plain fields filled by the server (or by a test), the query,
// cookies, path values set by the router, a streaming body with a limit, and a cancellation signal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/cookie.hpp"
#include "http/header.hpp"
#include "http/url.hpp"
#include "util/error.hpp"

namespace http {

// A one-shot signal that the request's client went away or the server was closed. Thread-safe.
class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  bool cancelled() const;
  // Runs `fn` once when the signal fires (at once, on this thread, if it already has). Callbacks run
  // on the thread that fires the signal (an I/O thread) and must not block. Returns an id for remove.
  uint64_t subscribe(std::function<void()> fn);
  // Drops a callback that has not started. False when it has already started or run (it may still be
  // running on another thread, so what it touches must outlive this call).
  bool unsubscribe(uint64_t id);
  // Fires the signal; later calls do nothing.
  void cancel();

 private:
  // mu_ guards cancelled_, next_ and callbacks_; a leaf lock, never held while a callback runs.
  mutable std::mutex mu_;
  bool cancelled_ = false;
  uint64_t next_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

namespace detail {
// Where a request body comes from. The server implements it over the connection; setBody() over bytes.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes of the body, 0 at its end. More than `limit` bytes in total fails with TooLarge.
  virtual util::Result<size_t> read(char* buf, size_t n, uint64_t limit) = 0;
  // The rest of the body, failing with TooLarge when the whole body would exceed `limit`.
  virtual util::Result<std::string> readAll(uint64_t limit) = 0;
};
}  // namespace detail

class Request {
 public:
  Request();

  // --- Filled by the server ---
  std::string method;     // "GET", "POST", ... as sent (case kept)
  std::string target;     // the request target as sent: "/a%20b?x=1"
  std::string path;       // the percent-decoded path: "/a b"
  std::string rawPath;    // the path as sent (escaped): "/a%20b"
  std::string rawQuery;   // after '?', without it: "x=1"
  std::string proto = "HTTP/1.1";
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;
  // The host the request is for: the host of an absolute request target, else the Host header value.
  std::string host;
  std::string remoteAddr;                 // "127.0.0.1:54321"
  std::optional<uint64_t> contentLength;  // none when unknown (chunked) or absent
  bool chunked = false;                   // the body uses chunked transfer coding
  std::string pattern;                    // the router pattern that matched, "" before routing

  // The decoded query (parsed on first use; not for concurrent first use from several threads).
  const Query& query() const;

  // Cookies from every Cookie header, in order.
  std::vector<Cookie> cookies() const;
  // The value of the first cookie named `name`.
  std::optional<std::string> cookie(std::string_view name) const;

  // Wildcard values of the matched pattern ("" when the pattern has no such wildcard).
  std::string pathValue(std::string_view name) const;
  void setPathValue(std::string_view name, std::string value);

  // --- Body ---
  // Limits the body to `maxBytes` (the smallest limit set so far applies). Reading past it fails with
  // ErrorKind::TooLarge; a body whose declared length is over the limit fails on the first read
  // without reading it (and without sending "100 Continue"). When a handler that hit the limit writes
  // nothing, the server answers 413 itself; the connection is closed after such a response.
  void limitBody(uint64_t maxBytes);
  uint64_t bodyLimit() const { return bodyLimit_; }
  // Reads up to n bytes of the body; 0 at its end. Errors: TooLarge (limit), Invalid (malformed
  // chunked coding), Timeout (read timeout), Other (connection failure).
  util::Result<size_t> readBody(char* buf, size_t n);
  // The whole remaining body, within the limit.
  util::Result<std::string> readBodyAll();
  // A read failed because of the limit.
  bool bodyLimitHit() const { return limitHit_; }

  // A request whose body is `bytes` (for requests built outside the server).
  void setBody(std::string bytes);
  void setBodySource(std::shared_ptr<detail::BodySource> src) { body_ = std::move(src); }

  // --- Cancellation ---
  // Fires when the client disconnects (noticed once the body has been read) or the server is closed.
  const std::shared_ptr<Cancellation>& cancellation() const { return cancel_; }
  bool cancelled() const { return cancel_->cancelled(); }

 private:
  std::shared_ptr<detail::BodySource> body_;
  uint64_t bodyLimit_ = UINT64_MAX;
  bool limitHit_ = false;
  std::shared_ptr<Cancellation> cancel_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  mutable bool queryParsed_ = false;
  mutable Query query_;
};

}  // namespace http
