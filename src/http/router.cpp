/*
 * Registers routes as patterns (an optional method, then a slash-separated path of literals and
 * {name}, {name...} and {$} wildcards) and sends each request to the most specific pattern that
 * matches it. handle parses the text and rejects any pattern that is equivalent to, or overlaps,
 * one already registered, so competing matches can be ranked by compare. decide cleans the request
 * path, and it redirects to the slash-suffixed path when only that matches exactly, or to the
 * cleaned path when cleaning changed it. serve answers "*" with 400 and unmatched paths with 405
 * plus Allow, or with 404; otherwise it stores the wildcard values on the request and calls the
 * pattern's handler.
 */
#include "http/router.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "http/request.hpp"
#include "http/url.hpp"
#include "util/text.hpp"

namespace http {
namespace {

// Literal matches its decoded text, Wild matches one segment that is not the trailing slash, Multi
// matches the rest of the path (named or not), and End matches only a trailing slash.
struct Segment {
  enum Kind { Literal, Wild, Multi, End } kind;  // End is "{$}": only a trailing slash
  std::string s;                                 // literal text (decoded) or wildcard name
};

struct Pattern {
  std::string text;
  std::string method;  // "" matches every method
  std::vector<Segment> segs;
  Handler handler;
  // A pattern ending in Multi can match paths with more segments than it has, so comparePaths and
  // exactMatch check for it.
  bool lastMulti() const { return !segs.empty() && segs.back().kind == Segment::Multi; }
};

// How the sets of requests two patterns match relate: MoreGeneral means the first matches all the
// second does and more; Overlaps means they share some requests while each also matches some the
// other does not.
enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

Rel inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

// Folds per-component relations together: Equivalent leaves the other unchanged, Disjoint absorbs
// everything, and opposite directions give Overlaps, as for /{a}/b against /a/{b}, which both
// match /a/b.
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::Equivalent:
      return r2;
    case Rel::Disjoint:
      return Rel::Disjoint;
    case Rel::Overlaps:
      return r2 == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    case Rel::MoreGeneral:
    case Rel::MoreSpecific:
      if (r2 == Rel::Equivalent) return r1;
      if (r2 == inverse(r1)) return Rel::Overlaps;
      return r2;
  }
  return Rel::Disjoint;
}

Rel compareSegments(const Segment& a, const Segment& b) {
  if (a.kind == Segment::Multi && b.kind == Segment::Multi) return Rel::Equivalent;
  if (a.kind == Segment::Multi) return Rel::MoreGeneral;
  if (b.kind == Segment::Multi) return Rel::MoreSpecific;
  if (a.kind == Segment::Wild && b.kind == Segment::Wild) return Rel::Equivalent;
  // A wildcard never matches the trailing-slash segment, so it and {$} share no requests.
  if (a.kind == Segment::Wild) return b.kind == Segment::End ? Rel::Disjoint : Rel::MoreGeneral;
  if (b.kind == Segment::Wild) return a.kind == Segment::End ? Rel::Disjoint : Rel::MoreSpecific;
  if (a.kind == Segment::End || b.kind == Segment::End)
    return a.kind == b.kind ? Rel::Equivalent : Rel::Disjoint;
  return a.s == b.s ? Rel::Equivalent : Rel::Disjoint;
}

Rel comparePaths(const Pattern& p1, const Pattern& p2) {
  // Without a trailing Multi, patterns of different lengths cannot match the same path.
  if (p1.segs.size() != p2.segs.size() && !p1.lastMulti() && !p2.lastMulti()) return Rel::Disjoint;
  Rel rel = Rel::Equivalent;
  size_t i = 0;
  for (; i < p1.segs.size() && i < p2.segs.size(); ++i) {
    rel = combine(rel, compareSegments(p1.segs[i], p2.segs[i]));
    if (rel == Rel::Disjoint) return rel;
  }
  size_t rest1 = p1.segs.size() - i, rest2 = p2.segs.size() - i;
  if (rest1 == 0 && rest2 == 0) return rel;
  // The shorter pattern's final Multi covers the longer one's extra segments. For /a/{x...}
  // against /a/b/c the loop gives Equivalent, then MoreGeneral, leaving rest2=1, so the result is
  // MoreGeneral.
  if (rest1 < rest2 && p1.lastMulti()) return combine(rel, Rel::MoreGeneral);
  if (rest2 < rest1 && p2.lastMulti()) return combine(rel, Rel::MoreSpecific);
  return Rel::Disjoint;
}

Rel compareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::Equivalent;
  if (p1.method.empty()) return Rel::MoreGeneral;
  if (p2.method.empty()) return Rel::MoreSpecific;
  // GET counts as more general than HEAD because methodMatches lets a GET pattern serve HEAD
  // requests.
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::MoreGeneral;
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::MoreSpecific;
  return Rel::Disjoint;
}

Rel compare(const Pattern& p1, const Pattern& p2) {
  Rel m = compareMethods(p1, p2);
  if (m == Rel::Disjoint) return m;
  return combine(m, comparePaths(p1, p2));
}

// Accepts only visible ASCII that is not one of the listed separators.
bool tokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

bool validWildcardName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Digits may appear only after the first byte; any byte of 0x80 or above is accepted.
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// For example, "GET /items/{id}/" gives method GET and the segments Literal "items", Wild "id",
// and an unnamed Multi for the trailing slash. Text before the first space or tab is the method.
util::Result<Pattern> parsePattern(std::string_view text) {
  auto bad = [&](std::string why) {
    return util::fail("parsing " + util::quote(text) + ": " + why, util::ErrorKind::Invalid);
  };
  Pattern p;
  p.text.assign(text);
  std::string_view rest = text;
  if (size_t sp = rest.find_first_of(" \t"); sp != std::string_view::npos) {
    p.method.assign(rest.substr(0, sp));
    rest = rest.substr(sp + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (p.method.empty()) return bad("empty method");
    for (unsigned char c : p.method)
      if (!tokenChar(c)) return bad("invalid method " + util::quote(p.method));
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("host/path missing /");
  if (slash != 0) return bad("host patterns are not supported");
  // Requests are looked up by their cleaned path, so a pattern such as /a/./b could never be found
  // and is rejected here.
  if (cleanUrlPath(rest) != rest) return bad("non-CONNECT pattern with unclean path can never match");
  // Wildcard names seen so far in this pattern, used to reject duplicates.
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/'
    if (rest.empty()) {
      p.segs.push_back({Segment::Multi, ""});  // a trailing slash: everything below
      break;
    }
    size_t i = rest.find('/');
    if (i == std::string_view::npos) i = rest.size();
    std::string_view seg = rest.substr(0, i);
    rest = rest.substr(i);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      auto lit = unescapePath(seg);
      // Literals are stored decoded to match the decoded request segments; if decoding fails, the
      // raw text is kept.
      p.segs.push_back({Segment::Literal, lit ? *lit : std::string(seg)});
      continue;
    }
    if (brace != 0) return bad("bad wildcard segment (must start with '{')");
    if (seg.back() != '}') return bad("bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return bad("{$} not at end");
      p.segs.push_back({Segment::End, ""});
      break;
    }
    bool multi = util::endsWith(name, "...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return bad("{...} wildcard not at end");
    if (name.empty()) return bad("empty wildcard");
    if (!validWildcardName(name)) return bad("bad wildcard name " + util::quote(name));
    if (!names.emplace(name).second) return bad("duplicate wildcard name " + util::quote(name));
    p.segs.push_back({multi ? Segment::Multi : Segment::Wild, std::string(name)});
  }
  return p;
}

// The next segment of an escaped path that begins with '/': decoded, and the rest. A trailing slash is
// its own segment "/".
std::pair<std::string, std::string_view> nextSegment(std::string_view path) {
  // A lone "/" is returned as the segment "/" so that End can match a trailing slash, and Literal
  // and Wild can refuse it. For "/a/", the first call yields ("a", "/") and the next yields ("/",
  // "").
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  size_t i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  std::string_view raw = path.substr(0, i);
  auto dec = unescapePath(raw);
  return {dec ? *dec : std::string(raw), path.substr(i)};
}

using Values = std::vector<std::pair<std::string, std::string>>;

// Consumes the path one segment at a time and succeeds only if the path is used up exactly. For
// /files/{p...} on /files/x/y, the name p gets the decoded rest "x/y".
bool matchPath(const Pattern& p, std::string_view path, Values* values) {
  for (auto& seg : p.segs) {
    // For pattern /a/ on path "/a", the path runs out before the Multi, so the match fails.
    if (path.empty()) return false;
    if (seg.kind == Segment::Multi) {
      if (values && !seg.s.empty()) {
        auto dec = unescapePath(path.substr(1));
        values->emplace_back(seg.s, dec ? *dec : std::string(path.substr(1)));
      }
      return true;
    }
    auto [s, rest] = nextSegment(path);
    switch (seg.kind) {
      case Segment::Literal:
        if (s != seg.s || s == "/") return false;
        break;
      case Segment::End:
        if (s != "/") return false;
        break;
      case Segment::Wild:
        if (s == "/") return false;
        if (values) values->emplace_back(seg.s, s);
        break;
      case Segment::Multi:
        break;
    }
    path = rest;
  }
  return path.empty();
}

bool methodMatches(const Pattern& p, std::string_view method) {
  return p.method.empty() || p.method == method || (p.method == "GET" && method == "HEAD");
}

// True when the pattern has no trailing Multi, or when that Multi matched only a trailing slash.
// Pattern /a/ (two segments) on "/a/" (two slashes) is exact, but on "/a/b" it is not.
bool exactMatch(const Pattern* p, std::string_view path) {
  if (!p) return false;
  if (!p->lastMulti()) return true;
  if (!path.empty() && path.back() != '/') return false;
  return p->segs.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// Percent-encodes every byte of an escaped path that may not stand in a URL path as it is (a
// backslash, controls, non-ASCII, ...); existing escapes are kept.
std::string safeEscapedPath(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-_.~/$&+,:;=@%!'()*", c);
    // strchr also finds the terminating NUL, so a zero byte would otherwise count as kept.
    if (keep && c != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The escaped path the router works on.
std::string escapedPathOf(const Request& req) {
  // The raw path keeps the request's original escapes, such as %2F inside a segment.
  if (!req.rawPath.empty()) return req.rawPath;
  if (!req.path.empty()) return escapePath(req.path);
  return "/";
}

}  // namespace

struct Router::Impl {
  std::vector<Pattern> patterns;

  // The most specific pattern matching method and escaped path.
  const Pattern* find(std::string_view method, std::string_view path) const {
    const Pattern* best = nullptr;
    for (auto& p : patterns) {
      if (!methodMatches(p, method) || !matchPath(p, path, nullptr)) continue;
      // The first matching pattern is kept unless a later one is strictly more specific.
      if (!best || compare(p, *best) == Rel::MoreSpecific) best = &p;
    }
    return best;
  }

  std::vector<std::string> allowedMethods(std::string_view path) const {
    std::set<std::string> ms;
    auto collect = [&](std::string_view pth) {
      for (auto& p : patterns)
        if (!p.method.empty() && matchPath(p, pth, nullptr)) {
          ms.insert(p.method);
          if (p.method == "GET") ms.insert("HEAD");
        }
    };
    collect(path);
    // A pattern that matches only with a trailing slash also counts toward the allowed methods.
    if (path.empty() || path.back() != '/') collect(std::string(path) + "/");
    return {ms.begin(), ms.end()};
  }

  struct Decision {
    const Pattern* pattern = nullptr;
    std::string redirect;  // a Location when the request is to be redirected
    bool star = false;     // the request target was "*"
  };

  Decision decide(const Request& req) const {
    Decision d;
    std::string rawStr = escapedPathOf(req);
    std::string_view raw = rawStr;
    // "*" is checked before cleaning because it is not a path.
    if (raw == "*") {
      d.star = true;
      return d;
    }
    std::string path = cleanUrlPath(raw);
    const Pattern* p = find(req.method, path);
    std::string query = req.rawQuery.empty() ? std::string() : "?" + req.rawQuery;
    // For example, with /docs/ registered, a request for "/docs" finds no exact match, but
    // "/docs/" does, so the request is redirected there with its query kept.
    if (!exactMatch(p, path) && (path.empty() || path.back() != '/')) {
      std::string slashed = path + "/";
      if (exactMatch(find(req.method, slashed), slashed)) {
        d.redirect = safeEscapedPath(slashed) + query;
        return d;
      }
    }
    // An unclean path such as "/a/../b?x=1" is redirected to "/b?x=1", never dispatched.
    if (path != raw) {
      d.redirect = safeEscapedPath(path) + query;
      return d;
    }
    d.pattern = p;
    return d;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

util::Status Router::handle(std::string_view pattern, Handler handler) {
  auto p = parsePattern(pattern);
  if (!p) return util::fail(p.error());
  // The pattern is parsed before the handler is checked, so a parse error is reported first.
  if (!handler) return util::fail("http: nil handler for " + util::quote(pattern), util::ErrorKind::Invalid);
  for (auto& q : impl_->patterns) {
    Rel r = compare(*p, q);
    // MoreGeneral and MoreSpecific pairs may coexist; find picks the more specific one per
    // request.
    if (r == Rel::Equivalent || r == Rel::Overlaps)
      return util::fail("pattern " + util::quote(pattern) + " conflicts with pattern " + util::quote(q.text),
                        util::ErrorKind::Invalid);
  }
  p->handler = std::move(handler);
  impl_->patterns.push_back(std::move(*p));
  return {};
}

void Router::serve(ResponseWriter& w, Request& req) const {
  auto d = impl_->decide(req);
  if (d.star) {
    // Only requests with a minor protocol version of 1 or more get Connection: close.
    if (req.protoMinor >= 1) w.header().set("Connection", "close");
    w.writeHeader(400);
    return;
  }
  if (!d.redirect.empty()) {
    redirect(w, req, d.redirect, 301);
    return;
  }
  if (!d.pattern) {
    auto allowed = impl_->allowedMethods(cleanUrlPath(escapedPathOf(req)));
    if (!allowed.empty()) {
      std::string allow;
      // Methods come from a std::set, so the Allow list is sorted, for example "GET, HEAD, POST".
      for (auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      w.header().set("Allow", allow);
      error(w, "Method Not Allowed", 405);
      return;
    }
    notFound(w, req);
    return;
  }
  Values values;
  // The raw path is used here because decide returns a pattern only when cleaning left the path
  // unchanged; the captured values are decoded.
  matchPath(*d.pattern, escapedPathOf(req), &values);
  for (auto& [k, v] : values) req.setPathValue(k, std::move(v));
  req.pattern = d.pattern->text;
  d.pattern->handler(w, req);
}

std::string Router::match(const Request& req) const {
  auto d = impl_->decide(req);
  // Empty when no pattern matched or the request would be redirected.
  return d.pattern && d.redirect.empty() ? d.pattern->text : std::string();
}

Handler Router::handler() const {
  // The handler captures this pointer, so the Router must outlive every copy of it.
  return [this](ResponseWriter& w, Request& r) { serve(w, r); };
}

}  // namespace http
