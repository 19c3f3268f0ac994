// A request router with method-and-pattern routes.
//
// Patterns are "[METHOD ]/path". A segment "{name}" matches one path segment, "{name...}" (last only)
// the rest of the path, possibly empty; a pattern ending in "/" matches everything below it; "{$}" as the
// last segment matches only a path ending in "/". When several patterns match, the most specific one
// wins (the one matching a strict subset of the other's requests); registering two patterns where
// neither is more specific fails. A GET pattern also answers HEAD. Wildcard values are percent-decoded.
//
// Before matching: a path with "." or ".." elements or doubled slashes is redirected (301) to its
// cleaned form, the query kept; a path naming a subtree root without its trailing slash is redirected
// to the subtree. A path that only matches patterns of other methods is answered 405 with an Allow
// header (sorted; GET implies HEAD); no match at all is answered 404 "404 page not found".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.hpp"
#include "util/error.hpp"

namespace http {

class Request;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a route. Fails (Invalid) for a malformed pattern, one with a host part, a duplicate
  // wildcard name, or one that conflicts with a registered pattern. Not concurrent with serve().
  util::Status handle(std::string_view pattern, Handler handler);

  // Routes the request: sets req.pattern and the path values, then runs the matched handler, or
  // answers the redirect, 405 or 404 itself.
  void serve(ResponseWriter& w, Request& req) const;

  // The pattern that would serve the request ("" for a redirect, 405 or 404), without running it.
  std::string match(const Request& req) const;

  // serve() as a Handler (the router must outlive it).
  Handler handler() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
