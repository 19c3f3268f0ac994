// Cookies: reading the request's Cookie header and building Set-Cookie values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.hpp"

namespace http {

class ResponseWriter;

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
  std::string name;
  std::string value;
  // Attributes, used only when building a Set-Cookie value.
  std::string path;
  std::string domain;
  std::optional<util::SystemTime> expires;
  int maxAge = 0;  // 0: no Max-Age; negative: "Max-Age=0" (delete now); positive: that many seconds
  bool secure = false;
  bool httpOnly = false;
  SameSite sameSite = SameSite::Default;  // Default writes no SameSite attribute
};

// The name/value pairs of one Cookie header value ("a=1; b=2"), in order. Malformed pairs are skipped;
// values lose one pair of surrounding double quotes.
std::vector<Cookie> parseCookieHeader(std::string_view value);

// The Set-Cookie value: "name=value; Path=/; Domain=d; Expires=...; Max-Age=n; HttpOnly; Secure;
// SameSite=Lax" (attributes that are set, in this order). "" when the name is not a valid token.
// Bytes not allowed in a cookie value are dropped; a value with a space or comma is double-quoted.
std::string formatSetCookie(const Cookie& c);

// Adds a Set-Cookie header for `c` to the response (nothing when the name is invalid).
void setCookie(ResponseWriter& w, const Cookie& c);

}  // namespace http
