// Errors as values: a message, an optional wrapped cause and a kind that callers may branch on.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace util {

// What went wrong, where callers need to tell failures apart. `is()` searches the whole cause chain.
enum class ErrorKind {
  Other,
  NotExist,          // the named object does not exist
  Exist,             // the object already exists
  Permission,        // the system refused access
  RefusedLocation,   // a path outside what may be served or written
  TooLarge,          // input over a size limit
  Timeout,           // a deadline passed
  Invalid,           // malformed input
  Unavailable,       // a facility (tool, display, backend) is not present
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other, int sysErrno = 0)
      : message_(std::move(message)), kind_(kind), errno_(sysErrno) {}

  // A system failure in the form "op path: reason" (path omitted when empty), kind derived from errno.
  static Error fromErrno(std::string_view op, std::string_view path, int err);

  // The full text: this message, then ": " and the cause's text for every wrapped cause.
  std::string text() const;
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  ErrorKind kind() const { return kind_; }
  int sysErrno() const;  // the errno of the innermost system failure, or 0
  bool is(ErrorKind kind) const;

  friend Error wrap(std::string message, Error cause);
  friend Error wrap(std::string message, ErrorKind kind, Error cause);

 private:
  std::string message_;
  ErrorKind kind_;
  int errno_;
  std::shared_ptr<const Error> cause_;
};

// "message: <cause text>", with the cause reachable through cause() and is().
Error wrap(std::string message, Error cause);
Error wrap(std::string message, ErrorKind kind, Error cause);

ErrorKind kindFromErrno(int err);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> failErrno(std::string_view op, std::string_view path, int err) {
  return std::unexpected<Error>(Error::fromErrno(op, path, err));
}

}  // namespace util
