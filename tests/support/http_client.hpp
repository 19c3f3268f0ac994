// A small blocking HTTP/1.1 client for tests: one request per connection, exact bytes on the wire.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string raw;  // everything received
  // The first header with this name (case-insensitive), "" when absent.
  std::string header(const std::string& name) const;
  std::vector<std::string> headerValues(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // Host is added unless given
  std::string body;
};

// Sends the request to 127.0.0.1:port with "Connection: close" and reads the whole answer. A failure
// (no connection, malformed answer, timeout) gives status 0.
HttpResponse httpRequest(int port, const HttpRequest& req,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// Sends raw bytes and returns everything received until the server closes or the timeout passes.
std::string rawExchange(int port, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace testsupport
