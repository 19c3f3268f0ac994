// The HTTP/1.1 server: connections run as coroutines on a few I/O threads; handlers are plain
// synchronous functions run on a worker pool; streams (see stream.hpp) are served by the connection
// without a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/response.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace http {

struct ServerOptions {
  // Reading the request line and header, from the first byte of the request.
  std::chrono::milliseconds readHeaderTimeout{10000};
  // Reading the whole request, header and body, from its first byte.
  std::chrono::milliseconds readTimeout{60000};
  // Writing the response, from the end of the request header (handlers may move or clear it).
  std::chrono::milliseconds writeTimeout{60000};
  // Waiting for the next request on a kept-alive connection.
  std::chrono::milliseconds idleTimeout{120000};
  // Request line and header together; larger requests are answered 431.
  size_t maxHeaderBytes = 1 << 20;
  unsigned ioThreads = 2;
  unsigned workers = 4;       // handler threads kept ready
  unsigned maxWorkers = 256;  // handlers running at once; further requests wait for a free thread
  // Receives the server's own diagnostics (a handler that threw, accept failures). May be empty.
  std::function<void(const std::string&)> errorLog;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Closes the server, waits for running handlers to return, then stops its threads. serve() must have
  // returned (close() or shutdown() make it return).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves connections accepted on the listening socket (taken over) until shutdown() or close().
  // Blocks. Ending through shutdown() or close() is success; an accept failure that cannot be retried
  // is returned. A server serves one listener in its life.
  util::Status serve(util::UniqueFd listener);

  // Serves one already-connected stream socket (taken over), as if accepted. For tests and fuzzing;
  // fails once the server is shutting down.
  util::Status serveConnection(util::UniqueFd connection);

  // Graceful stop: stops accepting, closes idle connections at once, lets requests in progress (and
  // streams) finish, closing each connection after its response. Returns when every connection is gone,
  // or fails with ErrorKind::Timeout at `deadline` (the caller then calls close()).
  util::Status shutdown(std::chrono::steady_clock::time_point deadline);

  // Stops accepting and closes every connection at once: streams end, pending writes fail, request
  // cancellations fire. Does not wait for handlers to return.
  void close();

  // Open connections (for tests and diagnostics).
  size_t connectionCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A listening TCP socket on 127.0.0.1 (port 0: any free port), close-on-exec, SO_REUSEADDR.
util::Result<util::UniqueFd> listenLoopback(uint16_t port);
// The local port of a bound socket.
util::Result<uint16_t> localPort(int fd);

}  // namespace http
