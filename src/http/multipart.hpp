// A streaming reader of multipart/form-data bodies: parts are read one after another, each part's body
// as a stream, with a cap on the total bytes consumed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/header.hpp"
#include "util/error.hpp"

namespace http {

class Request;
class MultipartReader;
namespace detail {
struct MultipartState;
}

// One part; valid until the next call of nextPart().
class Part {
 public:
  const Header& header() const { return header_; }
  // The "name" parameter of a form-data Content-Disposition, "" otherwise.
  std::string formName() const;
  // The "filename" parameter of the Content-Disposition as sent (it may hold folders), "" when absent.
  std::string fileName() const;
  // Up to n bytes of the part's body, 0 at its end.
  util::Result<size_t> read(char* buf, size_t n);
  // The rest of the part's body.
  util::Result<std::string> readAll();

 private:
  friend struct detail::MultipartState;
  explicit Part(detail::MultipartState* st) : st_(st) {}
  detail::MultipartState* st_;
  Header header_;
  std::string disposition_;
  std::string name_;
  std::string filename_;
};

class MultipartReader {
 public:
  // Reads up to n bytes of the underlying body, 0 at its end.
  using Source = std::function<util::Result<size_t>(char* buf, size_t n)>;

  // Consuming more than `maxBytes` of the source fails with ErrorKind::TooLarge.
  MultipartReader(Source source, std::string boundary, uint64_t maxBytes);
  ~MultipartReader();
  MultipartReader(MultipartReader&&) noexcept;
  MultipartReader& operator=(MultipartReader&&) noexcept;

  // A reader over the request body. Fails with ErrorKind::Invalid when the Content-Type is not
  // multipart/form-data with a boundary.
  static util::Result<MultipartReader> fromRequest(Request& req, uint64_t maxBytes);

  // The next part (skipping what is left of the current one), or nullptr after the closing delimiter.
  // Malformed or truncated input fails with ErrorKind::Invalid; the cap with ErrorKind::TooLarge. After
  // a failure every call fails.
  util::Result<Part*> nextPart();

 private:
  std::unique_ptr<detail::MultipartState> impl_;
};

}  // namespace http
