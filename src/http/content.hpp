// The conditional content responder and content types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/time.hpp"

namespace http {

class Request;
class ResponseWriter;

// The bytes to serve: a file read with pread in 256 KiB blocks from offset 0 (not owned, not moved),
// or bytes in memory (used when fd < 0).
struct Content {
  int fd = -1;
  std::string_view bytes;
};

// Answers a GET or HEAD for `size` bytes of `content`:
// - Last-Modified from `modtime` unless it is zero (the Unix epoch, util::SystemTime{});
// - preconditions against the response's ETag header (set it before calling) and `modtime`:
//   If-Match (strong), If-Unmodified-Since, If-None-Match (weak; 304 for GET/HEAD, else 412),
//   If-Modified-Since (304);
// - Content-Type: kept when set, else by the extension of `name`, else by sniffing the first 512 bytes;
// - Range (honoured only if If-Range matches): one range gives 206 with Content-Range, several give a
//   multipart/byteranges body; a range outside the content gives 416 with "Content-Range: bytes */size";
//   ranges together larger than the content are ignored;
// - Accept-Ranges: bytes; Content-Length unless a Content-Encoding is set; no body for HEAD.
// Returns a read or write failure (the response may then be incomplete).
util::Status serveContent(ResponseWriter& w, const Request& req, std::string_view name,
                          util::SystemTime modtime, Content content, int64_t size);

// The content type for a file-name extension (".css" → "text/css; charset=utf-8"), tried as given and
// in lower case; "" when unknown. Text types carry "; charset=utf-8".
std::string mimeTypeByExtension(std::string_view ext);

// The content type of data by the WHATWG sniffing rules (at most the first 512 bytes are looked at);
// "application/octet-stream" when nothing else fits.
std::string detectContentType(std::string_view data);

}  // namespace http
