#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 valid arguments for std::tolower.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Returns -1 if the socket cannot be created or the connection fails, closing the socket in the
  // second case.
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE that
    // would end the test process. Partial sends loop until every byte is out.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// One deadline covers the whole read; the remaining time is recomputed before each poll. Reading
// stops at the deadline, a poll error, end of stream or a recv error, and whatever arrived is
// returned.
std::string readUntilClose(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool decodeChunked(const std::string& in, std::string& out) {
  size_t pos = 0;
  for (;;) {
    auto eol = in.find("\r\n", pos);
    if (eol == std::string::npos) return false;
    // strtoul stops at the first non-hex character, so a chunk-size line "3;ext" reads as 3. For
    // example, "3\r\nabc\r\n0\r\n\r\n" appends "abc" and returns true at the zero-size chunk.
    size_t size = std::strtoul(in.substr(pos, eol - pos).c_str(), nullptr, 16);
    pos = eol + 2;
    if (size == 0) return true;
    // A chunk that runs past the received bytes means the body was cut short, so decoding reports
    // failure.
    if (pos + size > in.size()) return false;
    out.append(in, pos, size);
    // Steps past the chunk data and the two bytes of the CRLF that follows it.
    pos += size + 2;
  }
}

}  // namespace

std::string HttpResponse::header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  // Returns the first matching header, or "" when there is none. Use hasHeader to tell a missing
  // header from an empty value.
  return "";
}

// Collects every value of a repeated header, in the order received.
std::vector<std::string> HttpResponse::headerValues(const std::string& name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : headers)
    if (lower(k) == lower(name)) out.push_back(v);
  return out;
}

bool HttpResponse::hasHeader(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (lower(k) == lower(name)) return true;
  return false;
}

std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  int fd = connectTo(port);
  // "" means the connection failed. A failed send is not checked, and whatever reply arrived is
  // still read.
  if (fd < 0) return "";
  sendAll(fd, bytes);
  std::string out = readUntilClose(fd, timeout);
  ::close(fd);
  return out;
}

HttpResponse httpRequest(int port, const HttpRequest& req, std::chrono::milliseconds timeout) {
  std::string msg = req.method + " " + req.target + " HTTP/1.1\r\n";
  bool hasHost = false, hasLength = false;
  for (auto& [k, v] : req.headers) {
    if (lower(k) == "host") hasHost = true;
    // A header the caller supplies suppresses the matching default, compared ignoring case.
    // Transfer-Encoding counts as a length too.
    if (lower(k) == "content-length" || lower(k) == "transfer-encoding") hasLength = true;
    msg += k + ": " + v + "\r\n";
  }
  if (!hasHost) msg += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // A POST gets a Content-Length even with an empty body, e.g. "Content-Length: 0".
  if (!hasLength && (!req.body.empty() || req.method == "POST"))
    msg += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  // Connection: close makes the server end the stream, so readUntilClose finishes at end of stream
  // instead of waiting for the timeout.
  msg += "Connection: close\r\n\r\n" + req.body;

  HttpResponse r;
  r.raw = rawExchange(port, msg, timeout);
  auto headEnd = r.raw.find("\r\n\r\n");
  // Without a blank line ending the head, only `raw` is filled in.
  if (headEnd == std::string::npos) return r;
  std::string head = r.raw.substr(0, headEnd);
  std::string rest = r.raw.substr(headEnd + 4);
  auto lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 404 Not Found": the three characters from offset 9 are "404". The shortest usable
  // status line, "HTTP/1.1 200", is 12 characters.
  if (statusLine.size() < 12) return r;
  r.status = std::atoi(statusLine.substr(9, 3).c_str());
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    // Lines without a colon are skipped. Leading spaces of a value are removed, trailing ones are
    // kept.
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  if (lower(r.header("Transfer-Encoding")) == "chunked") {
    // A chunked body that does not end properly sets the status to 0. Any other body is everything
    // after the head, not cut to Content-Length.
    if (!decodeChunked(rest, r.body)) r.status = 0;
  } else {
    r.body = rest;
  }
  return r;
}

}  // namespace testsupport
