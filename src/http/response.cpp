/*
 * Writes an HTTP/1.1 response to a sink, and supplies status texts, error and redirect helpers,
 * and HTTP date and duration formatting. writeHeader fixes the status and snapshots the handler's
 * header into committed_. Body bytes collect in buf_ until they would overflow kResponseBuffer;
 * the framing is then chosen (declared Content-Length, chunked, or close-delimited for HTTP/1.0),
 * and sendHead or sendBody pushes the bytes to the sink. detail::finishResponse runs after the
 * handler: it sets Content-Length while the body is still buffered, ends a chunked body and has
 * the sink close when framing was incomplete.
 */
#include "http/response.hpp"

#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "http/content.hpp"
#include "http/internal.hpp"
#include "http/request.hpp"
#include "http/stream.hpp"
#include "http/url.hpp"
#include "util/text.hpp"

namespace http {
namespace {

// Accepts only HTTP token characters: no controls, space, DEL, bytes of 0x80 or more, or
// separators; buildHead silently drops fields whose name fails this.
bool validHeaderName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
      case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
      case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Header values never carry a line break to the client: each CR or LF becomes a space.
void appendValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::optional<uint64_t> parseLength(std::string_view s) {
  s = util::trimSpace(s);
  // At most 19 digits keeps the value below 10^19, under the uint64_t maximum, so the accumulation
  // cannot overflow; signs, inner spaces and empty input are rejected.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

util::Status bodyNotAllowed() {
  return util::fail("http: request method or response status code does not allow body",
                    util::ErrorKind::Invalid);
}

// Hex size followed by CRLF, as a chunk header needs: 300 gives "12c\r\n".
std::string chunkSize(size_t n) {
  char b[24];
  int len = std::snprintf(b, sizeof b, "%zx\r\n", n);
  return std::string(b, static_cast<size_t>(len));
}

// Case-insensitive match against each comma-separated element after trimming, so "keep-alive,
// Close" holds the token close.
bool hasToken(std::string_view list, std::string_view token) {
  for (auto t : util::split(list, ','))
    if (util::asciiEqualFold(util::trimSpace(t), token)) return true;
  return false;
}

}  // namespace

// ---- ResponseWriter ----

ResponseWriter::ResponseWriter(std::shared_ptr<detail::ResponseSink> sink) : sink_(std::move(sink)) {}
ResponseWriter::~ResponseWriter() = default;

bool ResponseWriter::bodyAllowed() const {
  return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
}

void ResponseWriter::writeHeader(int status) {
  if (headerWritten_) return;
  // Out-of-range codes become 500; a 1xx other than 101 is dropped without committing, so a later
  // call can still set the real status.
  if (status < 100 || status > 999) status = 500;
  if (status < 200 && status != 101) return;  // informational answers are not sent
  status_ = status;
  headerWritten_ = true;
  // The header is copied here, so changes the handler makes to header() afterwards are not sent;
  // Transfer-Encoding is removed because the writer picks the framing itself.
  committed_ = header_;
  committed_.del("Transfer-Encoding");
  if (auto* cl = committed_.find("Content-Length")) {
    auto n = parseLength(*cl);
    // A single parseable Content-Length is rewritten in plain digits and becomes the declared
    // length that write() enforces; a malformed or repeated one is dropped, leaving the framing to
    // be chosen later.
    if (n && committed_.values("Content-Length").size() == 1) {
      committed_.set("Content-Length", std::to_string(*n));
      declaredLength_ = n;
    } else {
      committed_.del("Content-Length");
    }
  }
  // 304 keeps the handler's Content-Length while still sending no body; the other body-less
  // statuses lose it.
  if (!bodyAllowed() && status_ != 304) {
    committed_.del("Content-Length");
    declaredLength_.reset();
  }
  if (auto* c = committed_.find("Connection"); c && hasToken(*c, "close")) sink_->requireClose();
}

std::string ResponseWriter::buildHead() {
  std::string h;
  h.reserve(256);
  h += "HTTP/1.1 ";
  h += std::to_string(status_);
  h += ' ';
  std::string_view text = statusText(status_);
  // An unknown code such as 599 gives the line "HTTP/1.1 599 status code 599".
  h += text.empty() ? std::string_view("status code ") : text;
  if (text.empty()) h += std::to_string(status_);
  h += "\r\n";
  bool close = sink_->closeAfterResponse() || closeDelimited_;
  bool sawConnection = false;
  for (auto& [name, value] : committed_) {
    if (!validHeaderName(name)) continue;
    if (util::asciiEqualFold(name, "Connection")) {
      sawConnection = true;
      // When the connection will close, Connection values lacking the close token are dropped so
      // the head never promises keep-alive.
      if (close && !hasToken(value, "close")) continue;
    }
    h += name;
    h += ": ";
    appendValue(h, value);
    h += "\r\n";
  }
  if (!committed_.has("Date")) {
    h += "Date: ";
    h += formatHttpDate(util::now());
    h += "\r\n";
  }
  if (chunked_) h += "Transfer-Encoding: chunked\r\n";
  // A closing response gets Connection: close unless the committed field already holds it; an
  // HTTP/1.0 client that stays connected is told keep-alive explicitly, since HTTP/1.0 closes by
  // default.
  if (close) {
    if (!sawConnection || !hasToken(committed_.get("Connection"), "close")) h += "Connection: close\r\n";
  } else if (sink_->http10() && !sawConnection) {
    h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";
  return h;
}

// Fixes the framing, then sends the head followed by up to two pieces of body.
util::Status ResponseWriter::sendHead(std::string_view b1, std::string_view b2) {
  // Sniffing uses up to 512 bytes taken from b1 and then b2; on a HEAD request b1 is replaced by
  // buf_, which write() filled with the first body bytes without sending them. With no bytes at
  // all, no Content-Type is added.
  if (!committed_.has("Content-Type") && bodyAllowed()) {
    if (sink_->headRequest()) b1 = buf_;
    std::string first(b1.substr(0, 512));
    if (first.size() < 512) first.append(b2.substr(0, 512 - first.size()));
    if (!first.empty()) committed_.set("Content-Type", detectContentType(first));
  }
  headSent_ = true;
  std::string head = buildHead();
  // A HEAD request or a body-less status sends the head alone, discarding b1 and b2.
  bool head_only = sink_->headRequest() || !bodyAllowed();
  if (head_only) {
    std::string_view p[1] = {head};
    auto st = sink_->send(p, 1);
    if (!st) failed_ = true;
    return st;
  }
  // With chunked framing both pieces go out as a single chunk: size line, data, CRLF.
  if (chunked_ && b1.size() + b2.size() > 0) {
    std::string cs = chunkSize(b1.size() + b2.size());
    std::string_view p[5] = {head, cs, b1, b2, "\r\n"};
    auto st = sink_->send(p, 5);
    if (!st) failed_ = true;
    return st;
  }
  std::string_view p[3] = {head, b1, b2};
  auto st = sink_->send(p, 3);
  if (!st) failed_ = true;
  return st;
}

util::Status ResponseWriter::sendBody(std::string_view b1, std::string_view b2) {
  // Returning early matters for chunked framing, where an empty chunk would read as the
  // terminating zero-size chunk.
  if (b1.empty() && b2.empty()) return {};
  util::Status st;
  if (chunked_) {
    std::string cs = chunkSize(b1.size() + b2.size());
    std::string_view p[4] = {cs, b1, b2, "\r\n"};
    st = sink_->send(p, 4);
  } else {
    std::string_view p[2] = {b1, b2};
    st = sink_->send(p, 2);
  }
  if (!st) failed_ = true;
  return st;
}

util::Status ResponseWriter::write(std::string_view bytes) {
  if (failed_) return util::fail("http: connection failed", util::ErrorKind::Other);
  if (!headerWritten_) writeHeader(200);
  if (!bodyAllowed()) return bodyNotAllowed();
  if (bytes.empty()) return {};
  // The check runs before counting, so a write that would pass the declared length sends nothing
  // and the connection is set to close.
  if (declaredLength_ && bodyBytes_ + bytes.size() > *declaredLength_) {
    sink_->requireClose();
    return util::fail("http: wrote more than the declared Content-Length", util::ErrorKind::Invalid);
  }
  bodyBytes_ += bytes.size();
  if (sink_->headRequest()) {
    // Nothing is sent; the first bytes are kept for content sniffing.
    if (buf_.size() < 512) buf_.append(bytes.substr(0, 512 - buf_.size()));
    return {};
  }
  // Writes that fit in kResponseBuffer together with what is buffered stay in memory, which lets
  // finishResponse give an exact Content-Length for small bodies.
  if (buf_.size() + bytes.size() <= detail::kResponseBuffer) {
    buf_.append(bytes);
    return {};
  }
  util::Status st;
  if (!headSent_) {
    // Framing is fixed at the first send: a declared length is kept; otherwise HTTP/1.0 gets a
    // body ended by closing the connection and HTTP/1.1 gets chunked coding.
    if (!declaredLength_) {
      if (sink_->http10()) {
        closeDelimited_ = true;
        sink_->requireClose();
      } else {
        chunked_ = true;
      }
    }
    st = sendHead(buf_, bytes);
  } else {
    st = sendBody(buf_, bytes);
  }
  buf_.clear();
  return st;
}

util::Status ResponseWriter::writeFile(int fd, int64_t offset, int64_t length) {
  if (failed_) return util::fail("http: connection failed", util::ErrorKind::Other);
  if (!headerWritten_) writeHeader(200);
  if (!bodyAllowed()) return bodyNotAllowed();
  if (length <= 0) return {};
  // The kernel copies the bytes when the framing needs nothing around them and the type is known
  // (sniffing needs the first bytes in hand).
  bool direct = declaredLength_ && !sink_->headRequest() &&
                bodyBytes_ + static_cast<uint64_t>(length) <= *declaredLength_ &&
                (headSent_ || committed_.has("Content-Type"));
  // Buffered bytes are sent first so the file data follows them in order.
  if (direct) {
    util::Status st = headSent_ ? sendBody(buf_, {}) : sendHead(buf_, {});
    buf_.clear();
    if (!st) return st;
    st = sink_->sendFile(fd, offset, length);
    if (st) {
      bodyBytes_ += static_cast<uint64_t>(length);
      return st;
    }
    // Unavailable means the sink cannot copy from the file; the bytes then go through the read
    // loop below, with the head and buffer already sent.
    if (!st.error().is(util::ErrorKind::Unavailable)) {
      failed_ = true;
      return st;
    }
  }
  constexpr int64_t kBlock = 256 * 1024;
  // The block is at most 256 KiB and no larger than the range; each piece goes through write(), so
  // it gets the same length check, buffering and framing as other body bytes.
  std::vector<char> block(static_cast<size_t>(std::min(length, kBlock)));
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(block.size())));
    ssize_t n = ::pread(fd, block.data(), want, offset);
    if (n < 0) {
      // An interrupted read is retried; a file shorter than offset plus length fails instead of
      // sending a short body.
      if (errno == EINTR) continue;
      return util::failErrno("read", "", errno);
    }
    if (n == 0) return util::fail("http: unexpected EOF reading the content", util::ErrorKind::Other);
    if (auto st = write(std::string_view(block.data(), static_cast<size_t>(n))); !st) return st;
    offset += n;
    length -= n;
  }
  return {};
}

util::Status ResponseWriter::flush() {
  if (failed_) return util::fail("http: connection failed", util::ErrorKind::Other);
  if (!headerWritten_) writeHeader(200);
  util::Status st;
  if (!headSent_) {
    // Flushing before the length is known fixes the framing the same way write() does when the
    // buffer overflows.
    if (bodyAllowed() && !declaredLength_ && !sink_->headRequest()) {
      if (sink_->http10()) {
        closeDelimited_ = true;
        sink_->requireClose();
      } else {
        chunked_ = true;
      }
    }
    st = sendHead(sink_->headRequest() ? std::string_view() : std::string_view(buf_), {});
  } else if (!sink_->headRequest()) {
    st = sendBody(buf_, {});
  }
  // On a HEAD request buf_ holds only sniffing bytes that were never sent, so it is left as is.
  if (!sink_->headRequest()) buf_.clear();
  if (st) st = sink_->sync();
  if (!st) failed_ = true;
  return st;
}

util::Status ResponseWriter::setWriteDeadline(std::chrono::steady_clock::time_point deadline) {
  return sink_->setWriteDeadline(deadline);
}

util::Status ResponseWriter::clearWriteDeadline() { return sink_->setWriteDeadline(std::nullopt); }

util::Status ResponseWriter::serveStream(std::shared_ptr<Stream> stream) {
  if (!stream) return util::fail("http: no stream", util::ErrorKind::Invalid);
  // A stream is refused when one is already set, the writer failed, the request is HEAD, a
  // body-less status was committed or a Content-Length was declared; the refused stream is still
  // finished.
  if (stream_ || failed_ || sink_->headRequest() || (headerWritten_ && !bodyAllowed()) ||
      declaredLength_) {
    stream->finish();
    return util::fail("http: this response cannot carry a stream", util::ErrorKind::Invalid);
  }
  stream_ = std::move(stream);
  return {};
}

namespace detail {

util::Status finishResponse(ResponseWriter& w) {
  // With a stream, any Content-Length is dropped so flush() picks chunked or close-delimited
  // framing; the stream itself is left for takeStream.
  if (w.stream_) {
    if (!w.headerWritten_) w.writeHeader(200);
    if (w.declaredLength_) {
      w.committed_.del("Content-Length");
      w.declaredLength_.reset();
    }
    return w.flush();
  }
  if (w.failed_) {
    w.sink_->requireClose();
    return util::fail("http: connection failed", util::ErrorKind::Other);
  }
  if (!w.headerWritten_) w.writeHeader(200);
  bool head = w.sink_->headRequest();
  if (!w.headSent_) {
    if (w.bodyAllowed() && !w.declaredLength_) {
      // The whole body is known: give its length.
      uint64_t n = head ? w.bodyBytes_ : w.buf_.size();
      // A HEAD handler that wrote nothing gets no Content-Length; otherwise the count is the
      // buffered size, e.g. 12 for a handler that wrote "hello world\n".
      if (!head || n > 0) {
        w.committed_.set("Content-Length", std::to_string(n));
        w.declaredLength_ = n;
      }
    }
    util::Status st = w.sendHead(head ? std::string_view() : std::string_view(w.buf_), {});
    w.buf_.clear();
    if (!st) {
      w.sink_->requireClose();
      return st;
    }
    // A handler that declared more bytes than it wrote would leave the client waiting for the
    // rest, so the connection is closed after this response.
    if (!head && w.declaredLength_ && w.bodyBytes_ < *w.declaredLength_ && w.bodyAllowed())
      w.sink_->requireClose();
    return {};
  }
  util::Status st;
  if (!head) {
    st = w.sendBody(w.buf_, {});
    w.buf_.clear();
    if (st && w.chunked_) {
      std::string_view p[1] = {"0\r\n\r\n"};
      st = w.sink_->send(p, 1);
    }
  }
  // A close-delimited body ends only by closing; a fixed-length body left short also forces a
  // close.
  if (!st || w.closeDelimited_ ||
      (!head && w.declaredLength_ && w.bodyBytes_ < *w.declaredLength_ && w.bodyAllowed()))
    w.sink_->requireClose();
  return st;
}

std::shared_ptr<Stream> takeStream(ResponseWriter& w, bool& chunked) {
  chunked = w.chunked_;
  return std::move(w.stream_);
}

}  // namespace detail

// ---- helpers ----

std::string_view statusText(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

void error(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  // The handler's Content-Length is dropped because the body becomes the message plus a newline;
  // nosniff keeps browsers from reinterpreting the text/plain type.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.write(body);
}

void notFound(ResponseWriter& w, Request&) { error(w, "404 page not found", 404); }

namespace {

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string hexEscapeNonAscii(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool hasScheme(std::string_view u) {
  for (size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    if (c == ':') return i > 0;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return false;
}

}  // namespace

void redirect(ResponseWriter& w, Request& r, std::string_view urlIn, int status) {
  std::string url(urlIn);
  if (!hasScheme(url) && !util::startsWith(url, "//")) {
    std::string old = r.path.empty() ? "/" : r.path;
    // A relative target is resolved against the directory of the request path: path "/a/b" with
    // "c?x=1" gives "/a/c?x=1".
    if (url.empty() || url[0] != '/') {
      std::string dir = old.substr(0, old.rfind('/') + 1);
      url = dir + url;
    }
    // The query is split off so cleanUrlPath sees only the path, and a trailing slash it removed
    // is put back.
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = cleanUrlPath(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  Header& h = w.header();
  bool hadType = h.has("Content-Type");
  // Each byte of 0x80 or more in the target is written as %XX.
  h.set("Location", hexEscapeNonAscii(url));
  // A handler-set Content-Type suppresses both the HTML type and the link body; HEAD gets the type
  // but no body.
  if (!hadType && (r.method == "GET" || r.method == "HEAD"))
    h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (!hadType && r.method == "GET") {
    std::string body = "<a href=\"" + htmlEscape(hexEscapeNonAscii(url)) + "\">" +
                       std::string(statusText(status)) + "</a>.\n\n";
    (void)w.write(body);
  }
}

// ---- dates ----

namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Each matcher advances i only on success, and parseHttpDate starts each format with a fresh
// Cursor, so a failed chain leaves no trace.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool lit(std::string_view t) {
    if (s.substr(i, t.size()) != t) return false;
    i += t.size();
    return true;
  }
  // Reads exactly n characters as a number; with leadingSpace a first space stands in for a
  // leading zero, so " 2" reads as 2.
  bool digits(size_t n, int& out, bool leadingSpace = false) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (leadingSpace && k == 0 && c == ' ') continue;
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
  // Tries the names in order and stores the index of the first that matches at i, so months come
  // out 0-based.
  template <size_t N>
  bool oneOf(const std::array<const char*, N>& names, int& idx) {
    for (size_t k = 0; k < N; ++k)
      if (lit(names[k])) {
        idx = static_cast<int>(k);
        return true;
      }
    return false;
  }
  bool end() const { return i == s.size(); }
};

// The table allows February 29 and the leap-year test then rejects it in other years; e.g. 29 Feb
// 1900 fails because 1900 is divisible by 100 but not by 400.
std::optional<util::SystemTime> makeTime(int year, int mon, int day, int h, int m, int sec) {
  if (mon < 0 || mon > 11 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 59) return std::nullopt;
  static const int dim[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > dim[mon]) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (mon == 1 && day == 29 && !leap) return std::nullopt;
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = mon;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = sec;
  time_t tt = timegm(&t);
  return std::chrono::system_clock::from_time_t(tt);
}

}  // namespace

std::string formatHttpDate(util::SystemTime t) {
  // Sub-second parts are floored away first, so the text names the start of the second.
  time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm g;
  gmtime_r(&tt, &g);
  char b[64];
  std::snprintf(b, sizeof b, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<size_t>(g.tm_wday)],
                g.tm_mday, kMonths[static_cast<size_t>(g.tm_mon)], g.tm_year + 1900, g.tm_hour, g.tm_min,
                g.tm_sec);
  return b;
}

std::optional<util::SystemTime> parseHttpDate(std::string_view s) {
  int wd, day, mon, year, h, m, sec;
  {  // Mon, 02 Jan 2006 15:04:05 GMT
    Cursor c{s};
    if (c.oneOf(kDays, wd) && c.lit(", ") && c.digits(2, day) && c.lit(" ") && c.oneOf(kMonths, mon) &&
        c.lit(" ") && c.digits(4, year) && c.lit(" ") && c.digits(2, h) && c.lit(":") && c.digits(2, m) &&
        c.lit(":") && c.digits(2, sec) && c.lit(" GMT") && c.end())
      return makeTime(year, mon, day, h, m, sec);
  }
  {  // Monday, 02-Jan-06 15:04:05 GMT
    Cursor c{s};
    // Two-digit years 69 to 99 map to 1969-1999 and 00 to 68 map to 2000-2068: "02-Jan-06" gives
    // 2006.
    if (c.oneOf(kLongDays, wd) && c.lit(", ") && c.digits(2, day) && c.lit("-") && c.oneOf(kMonths, mon) &&
        c.lit("-") && c.digits(2, year) && c.lit(" ") && c.digits(2, h) && c.lit(":") && c.digits(2, m) &&
        c.lit(":") && c.digits(2, sec) && c.lit(" GMT") && c.end())
      return makeTime(year >= 69 ? 1900 + year : 2000 + year, mon, day, h, m, sec);
  }
  {  // Mon Jan  2 15:04:05 2006
    Cursor c{s};
    if (c.oneOf(kDays, wd) && c.lit(" ") && c.oneOf(kMonths, mon) && c.lit(" ") &&
        c.digits(2, day, true) && c.lit(" ") && c.digits(2, h) && c.lit(":") && c.digits(2, m) &&
        c.lit(":") && c.digits(2, sec) && c.lit(" ") && c.digits(4, year) && c.end())
      return makeTime(year, mon, day, h, m, sec);
  }
  return std::nullopt;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The magnitude is computed as -(ns + 1) + 1 in unsigned arithmetic, so the most negative value
  // does not overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // frac prints v as prec zero-padded digits and strips trailing zeros: v 500 with prec 3 gives
  // ".5", v 0 gives nothing.
  auto frac = [](uint64_t v, int prec) {
    std::string digits(static_cast<size_t>(prec), '0');
    for (int k = prec - 1; k >= 0; --k) {
      digits[static_cast<size_t>(k)] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits.empty() ? std::string() : "." + digits;
  };
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = std::to_string(u / 1000) + frac(u % 1000, 3) + "\xC2\xB5s";
    } else {
      out = std::to_string(u / 1000000) + frac(u % 1000000, 6) + "ms";
    }
  } else {
    // Example: 3723500000000 ns is 3723 s, giving "3.5s", then 62 minutes give "2m3.5s", then one
    // hour gives "1h2m3.5s".
    uint64_t secs = u / 1000000000ULL;
    out = std::to_string(secs % 60) + frac(u % 1000000000ULL, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace http
