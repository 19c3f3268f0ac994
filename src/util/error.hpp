// Errors as values: a message, an optional wrapped cause and a kind that callers may branch on.
#pragma once

#include <version>
#if defined(__cpp_lib_expected)
#include <expected>
#else
#include <optional>
#include <type_traits>
#include <variant>
#endif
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

#if defined(__cpp_lib_expected)
template <class T>
using Result = std::expected<T, Error>;
using Unexpected = std::unexpected<Error>;
#else
// Compilers whose library lacks std::expected (clang 14 with this libstdc++, used for fuzzing) get a
// minimal equivalent with the same members the code uses.
class Unexpected {
 public:
  explicit Unexpected(Error e) : e_(std::move(e)) {}
  Error& error() & { return e_; }
  Error&& error() && { return std::move(e_); }

 private:
  Error e_;
};

template <class T>
class Result {
 public:
  using value_type = T;
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& d) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(d));
  }
  template <class... A>
  T& emplace(A&&... a) {
    return v_.template emplace<0>(std::forward<A>(a)...);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Unexpected u) : e_(std::move(u).error()) {}
  bool has_value() const { return !e_; }
  explicit operator bool() const { return has_value(); }
  void operator*() const {}
  void value() const {}
  Error& error() & { return *e_; }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};
#endif
using Status = Result<void>;

inline Unexpected fail(Error e) { return Unexpected(std::move(e)); }
inline Unexpected fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return Unexpected(Error(std::move(message), kind));
}
inline Unexpected failErrno(std::string_view op, std::string_view path, int err) {
  return Unexpected(Error::fromErrno(op, path, err));
}

}  // namespace util
