// A tiny HTTP/1.1 client over a raw socket, so tests can send exactly the bytes they mean (malformed
// requests, slow writers, pipelining) and read the answers as they come. Also a fixture that runs a
// real server on 127.0.0.1.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http/http.hpp"

namespace httptest {

using namespace std::chrono_literals;

struct Response {
  int status = 0;
  http::Header header;
  std::string body;
  bool chunked = false;
};

class RawConn {
 public:
  explicit RawConn(uint16_t port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends all bytes; false when the connection is broken.
  bool send(std::string_view bytes);
  void shutdownWrite();
  // Reads one response (for a HEAD request pass head = true: no body is read).
  std::optional<Response> read(std::chrono::milliseconds timeout = 5s, bool head = false);
  // Reads only a response head (status and header), leaving the body unread.
  std::optional<Response> readHead(std::chrono::milliseconds timeout = 5s);
  // Reads one chunk of a chunked body: its data, "" for the last chunk, nullopt on timeout or close.
  std::optional<std::string> readChunk(std::chrono::milliseconds timeout = 5s);
  // Reads whatever arrives within the timeout, or until the server closes.
  std::string readRaw(std::chrono::milliseconds timeout);
  // True when the server closed the connection (EOF or reset) within the timeout.
  bool waitClosed(std::chrono::milliseconds timeout);
  // Unread bytes received so far.
  const std::string& pending() const { return in_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

// One request on a fresh connection.
std::optional<Response> roundTrip(uint16_t port, std::string_view request, std::chrono::milliseconds timeout = 5s);

// A GET-like request text with the Host the server expects.
std::string req(std::string_view method, std::string_view target, std::string_view extraHeaders = "",
                std::string_view body = "");

// A server on 127.0.0.1 with its serving thread.
class TestServer {
 public:
  explicit TestServer(http::Handler handler, http::ServerOptions opt = {});
  ~TestServer();
  uint16_t port() const { return port_; }
  http::Server& server() { return *server_; }
  // The serve() result once it returned.
  std::optional<util::Status> served();

 private:
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::optional<util::Status> result_;
};

}  // namespace httptest
