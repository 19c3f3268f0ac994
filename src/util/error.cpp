/*
 * Maps errno values to kinds and builds, prints and searches chains of Error values. Each wrap
 * keeps the earlier error as a shared, immutable cause, so text, sysErrno and is all walk from the
 * outermost error to the innermost.
 */
#include "util/error.hpp"

#include <cerrno>
#include <cstring>

namespace util {

ErrorKind kindFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotExist;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::Exist;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::Permission;
    case EFBIG:
    case ENAMETOOLONG:
      return ErrorKind::TooLarge;
    case ETIMEDOUT:
      return ErrorKind::Timeout;
    case EXDEV:
    case ELOOP:
      return ErrorKind::RefusedLocation;
    default:
      return ErrorKind::Other;
  }
}

Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  char buf[256];
  // Uses the GNU strerror_r, whose returned pointer, into buf or to a static string, is what gets
  // appended.
  msg += strerror_r(err, buf, sizeof buf);
  return Error(std::move(msg), kindFromErrno(err), err);
}

std::string Error::text() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c; c = c->cause_.get()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

int Error::sysErrno() const {
  int found = errno_;
  // A nonzero errno deeper in the chain replaces one found earlier, so the innermost system
  // failure wins; 0 when none set one.
  for (const Error* c = cause_.get(); c; c = c->cause_.get())
    if (c->errno_) found = c->errno_;
  return found;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ == kind) return true;
  return false;
}

Error wrap(std::string message, Error cause) { return wrap(std::move(message), ErrorKind::Other, std::move(cause)); }

// The new error keeps its own message and kind; the cause's kind stays reachable through is().
Error wrap(std::string message, ErrorKind kind, Error cause) {
  Error e(std::move(message), kind);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace util
