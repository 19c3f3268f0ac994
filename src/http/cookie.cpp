/*
 * Reads the name/value pairs of a Cookie request header and builds Set-Cookie header values. Names
 * must be HTTP tokens on both paths. When parsing, a pair with a bad name or value is skipped.
 * When formatting, bytes that may not appear in a value, Path or Domain are dropped instead, and
 * attributes follow in a fixed order. setCookie adds the result as a response header only when
 * formatting gave a non-empty string.
 */
#include "http/cookie.hpp"

#include "http/response.hpp"
#include "util/text.hpp"

namespace http {
namespace {

// Control bytes, space, DEL and every byte of 0x80 or above fail before the separator list is
// checked.
bool tokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool validName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!tokenChar(c)) return false;
  return true;
}

// Cookie value octets (RFC 6265 cookie-octet), plus space and comma, which browsers accept when quoted.
bool valueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// Characters allowed in Path and Domain attribute values.
bool attrByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != ';'; }

std::string sanitize(std::string_view s, bool (*ok)(unsigned char)) {
  std::string out;
  for (unsigned char c : s)
    if (ok(c)) out.push_back(static_cast<char>(c));
  return out;
}

}  // namespace

std::vector<Cookie> parseCookieHeader(std::string_view value) {
  std::vector<Cookie> out;
  for (std::string_view part : util::split(value, ';')) {
    part = util::trimSpace(part);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = util::trimSpace(part.substr(0, eq));
    std::string_view val = util::trimSpace(part.substr(eq + 1));
    if (!validName(name)) continue;
    // Only a matching pair of quotes is removed, so a lone '"' stays in the value and then fails
    // valueByte.
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
    bool ok = true;
    for (unsigned char c : val)
      if (!valueByte(c)) ok = false;
    if (!ok) continue;
    Cookie c;
    c.name.assign(name);
    c.value.assign(val);
    out.push_back(std::move(c));
  }
  return out;
}

std::string formatSetCookie(const Cookie& c) {
  // An empty result is how setCookie knows to add no header.
  if (!validName(c.name)) return {};
  std::string v = sanitize(c.value, valueByte);
  std::string out = c.name + "=";
  // Space and comma survive sanitize, so the value is quoted for them: value "a b" gives name="a
  // b".
  if (v.find_first_of(" ,") != std::string::npos)
    out += "\"" + v + "\"";
  else
    out += v;
  if (!c.path.empty()) out += "; Path=" + sanitize(c.path, attrByte);
  if (!c.domain.empty()) {
    std::string_view d = c.domain;
    // A leading dot is dropped (".example.org" gives "example.org"); if nothing is left after
    // sanitizing, no Domain attribute is written.
    if (!d.empty() && d.front() == '.') d.remove_prefix(1);
    std::string dom = sanitize(d, attrByte);
    if (!dom.empty()) out += "; Domain=" + dom;
  }
  if (c.expires) out += "; Expires=" + formatHttpDate(*c.expires);
  // A maxAge of 0 writes nothing, and any negative value becomes Max-Age=0.
  if (c.maxAge > 0)
    out += "; Max-Age=" + std::to_string(c.maxAge);
  else if (c.maxAge < 0)
    out += "; Max-Age=0";
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.sameSite) {
    case SameSite::Default: break;
    case SameSite::Lax: out += "; SameSite=Lax"; break;
    case SameSite::Strict: out += "; SameSite=Strict"; break;
    case SameSite::None: out += "; SameSite=None"; break;
  }
  return out;
}

void setCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = formatSetCookie(c);
  if (!v.empty()) w.header().add("Set-Cookie", v);
}

}  // namespace http
