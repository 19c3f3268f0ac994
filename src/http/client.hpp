// A small HTTP client over libcurl for the program's own outgoing requests (the update check, the
// terminal wire client): one GET at a time, an overall time limit, redirects never followed, TLS
// certificates verified against the system store. Kept apart from the server side: this file and
// client.cpp do not use Beast.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "http/header.hpp"
#include "util/error.hpp"

namespace http {

struct ClientOptions {
  std::chrono::milliseconds timeout{5000};         // the whole exchange, connection included
  std::chrono::milliseconds connectTimeout{5000};  // establishing the connection
  bool httpsOnly = false;   // refuse any other scheme
  bool noProxy = false;     // ignore proxy settings of the environment (loopback clients)
  size_t maxBody = 1 << 20; // a longer answer fails with TooLarge
  // A PEM bundle of certificate authorities to trust instead of the system store (for tests).
  std::string caFile;
};

struct ClientResponse {
  int status = 0;
  Header header;  // of the final answer (redirects are not followed, so the only one)
  std::string body;
};

// GETs `url`. Transport failures (no connection, TLS failure, timeout with ErrorKind::Timeout, a body
// over the limit with TooLarge) are errors; any HTTP status is a response.
util::Result<ClientResponse> Get(const std::string& url, const ClientOptions& options = {});

}  // namespace http
