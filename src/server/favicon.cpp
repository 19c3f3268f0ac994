// The application icon at the root of every origin: /favicon.ico and /favicon.svg are answered from
// the program itself, never from a file of that name in the home folder.
#include <string_view>

#include "server/server.hpp"
#include "util/time.hpp"

namespace server {

namespace {

#include "server/favicon_data.inc"

std::string_view bytesOf(const unsigned char* data, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(data), n);
}

}  // namespace

bool Server::serveAppFavicon(http::ResponseWriter& w, http::Request& r, const std::string& urlPath) {
  std::string_view body;
  if (urlPath == "favicon.ico") {
    w.header().set("Content-Type", "image/x-icon");
    body = bytesOf(kFaviconICO, sizeof kFaviconICO);
  } else if (urlPath == "favicon.svg") {
    w.header().set("Content-Type", "image/svg+xml");
    body = bytesOf(kFaviconSVG, sizeof kFaviconSVG);
  } else {
    return false;
  }
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Cache-Control", "public, max-age=86400");
  // No modification time: the icon is part of the program, so no Last-Modified is sent.
  (void)http::serveContent(w, r, urlPath, util::SystemTime{}, http::Content{-1, body},
                           static_cast<int64_t>(body.size()));
  return true;
}

}  // namespace server
