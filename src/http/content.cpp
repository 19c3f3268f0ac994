/*
 * Chooses content types and serves a body with HTTP conditional-request and range handling. A type
 * comes from the extension table, or else from sniffing the first 512 bytes: first against HTML
 * signatures, then against an ordered signature list that ends with a text check. serveContent
 * sets Last-Modified and runs checkPreconditions, which evaluates If-Match/If-Unmodified-Since,
 * If-None-Match/If-Modified-Since and then If-Range. It then parses Range into zero, one or
 * several byte ranges and writes a whole body, a single 206 part, or a multipart/byteranges body
 * whose length is computed in advance. Content is either an in-memory string or a file descriptor,
 * and copyContent writes both kinds.
 */
#include "http/content.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace http {

// ---- content types ----

namespace {

// Lookups take a string_view without building a string, through the transparent comparator
// std::less<>.
const std::map<std::string, std::string, std::less<>>& typeTable() {
  static const std::map<std::string, std::string, std::less<>> t = {
      {".apng", "image/apng"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".cjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".epub", "application/epub+zip"},
      {".flac", "audio/flac"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m4a", "audio/mp4"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".opus", "audio/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".rtf", "application/rtf"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".vtt", "text/vtt; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xhtml", "application/xhtml+xml"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  return t;
}

// The same five whitespace bytes HTML uses; leading runs of them are skipped before most signature
// checks.
bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

struct Masked {
  std::string_view mask, pat;
  bool skipWS;
  const char* type;
};

// The length is the array size minus the terminating NUL, so literals with embedded zero bytes
// keep them all; a view built from a plain pointer would stop at the first zero.
template <size_t N>
constexpr std::string_view sv(const char (&s)[N]) {
  return std::string_view(s, N - 1);
}

// Tried after leading whitespace is skipped and before every entry of sigs(); any match gives
// text/html.
const char* kHtmlSigs[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",   "<DIV",  "<FONT",
                           "<TABLE",         "<A",    "<STYLE", "<TITLE", "<B",      "<BODY", "<BR", "<P", "<!--"};

// Signatures checked after the HTML ones, in order (prefix signatures and masked ones mixed, as the
// sniffing algorithm orders them).
struct Sig {
  // Exact compares a prefix from byte 0, Mask ANDs each data byte with the mask before comparing,
  // Mp4 checks the box structure, and Text accepts data with no binary control bytes.
  enum Kind { Exact, Mask, Mp4, Text } kind;
  std::string_view a, b;  // Exact: prefix; Mask: mask, pattern
  bool skipWS;
  const char* type;
};

// The first matching entry wins, and the Text entry comes last, so it applies only when nothing
// else matched.
const std::vector<Sig>& sigs() {
  static const std::vector<Sig> s = {
      {Sig::Mask, sv("\xFF\xFF\xFF\xFF\xFF"), sv("<?xml"), true, "text/xml; charset=utf-8"},
      {Sig::Exact, sv("%PDF-"), {}, false, "application/pdf"},
      {Sig::Exact, sv("%!PS-Adobe-"), {}, false, "application/postscript"},
      {Sig::Mask, sv("\xFF\xFF\x00\x00"), sv("\xFE\xFF\x00\x00"), false, "text/plain; charset=utf-16be"},
      {Sig::Mask, sv("\xFF\xFF\x00\x00"), sv("\xFF\xFE\x00\x00"), false, "text/plain; charset=utf-16le"},
      {Sig::Mask, sv("\xFF\xFF\xFF\x00"), sv("\xEF\xBB\xBF\x00"), false, "text/plain; charset=utf-8"},
      {Sig::Exact, sv("\x00\x00\x01\x00"), {}, false, "image/x-icon"},
      {Sig::Exact, sv("\x00\x00\x02\x00"), {}, false, "image/x-icon"},
      {Sig::Exact, sv("BM"), {}, false, "image/bmp"},
      {Sig::Exact, sv("GIF87a"), {}, false, "image/gif"},
      {Sig::Exact, sv("GIF89a"), {}, false, "image/gif"},
      {Sig::Mask, sv("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"), sv("RIFF\x00\x00\x00\x00WEBPVP"),
       false, "image/webp"},
      {Sig::Exact, sv("\x89PNG\x0D\x0A\x1A\x0A"), {}, false, "image/png"},
      {Sig::Exact, sv("\xFF\xD8\xFF"), {}, false, "image/jpeg"},
      {Sig::Mask, sv("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), sv("FORM\x00\x00\x00\x00" "AIFF"), false,
       "audio/aiff"},
      {Sig::Mask, sv("\xFF\xFF\xFF"), sv("ID3"), false, "audio/mpeg"},
      {Sig::Mask, sv("\xFF\xFF\xFF\xFF\xFF"), sv("OggS\x00"), false, "application/ogg"},
      {Sig::Mask, sv("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), sv("MThd\x00\x00\x00\x06"), false, "audio/midi"},
      {Sig::Mask, sv("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), sv("RIFF\x00\x00\x00\x00" "AVI "), false,
       "video/avi"},
      {Sig::Mask, sv("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), sv("RIFF\x00\x00\x00\x00WAVE"), false,
       "audio/wave"},
      {Sig::Mp4, {}, {}, false, "video/mp4"},
      {Sig::Exact, sv("\x1A\x45\xDF\xA3"), {}, false, "video/webm"},
      {Sig::Mask,
       sv("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
          "\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"),
       sv("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
          "\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"),
       false, "application/vnd.ms-fontobject"},
      {Sig::Exact, sv("\x00\x01\x00\x00"), {}, false, "font/ttf"},
      {Sig::Exact, sv("OTTO"), {}, false, "font/otf"},
      {Sig::Exact, sv("ttcf"), {}, false, "font/collection"},
      {Sig::Exact, sv("wOFF"), {}, false, "font/woff"},
      {Sig::Exact, sv("wOF2"), {}, false, "font/woff2"},
      {Sig::Exact, sv("\x1F\x8B\x08"), {}, false, "application/x-gzip"},
      {Sig::Exact, sv("PK\x03\x04"), {}, false, "application/zip"},
      {Sig::Exact, sv("Rar!\x1A\x07\x00"), {}, false, "application/x-rar-compressed"},
      {Sig::Exact, sv("Rar!\x1A\x07\x01\x00"), {}, false, "application/x-rar-compressed"},
      {Sig::Exact, sv("\x00\x61\x73\x6D"), {}, false, "application/wasm"},
      {Sig::Text, {}, {}, false, "text/plain; charset=utf-8"},
  };
  return s;
}

// Signature letters are upper case, so clearing bit 0x20 of the data byte folds a-z only where the
// signature has a letter. Example: "<body>" matches "<BODY" followed by ">", while "<bodyx" fails
// on the byte after the signature.
bool matchHtml(std::string_view data, std::string_view sig) {
  // One byte is needed after the signature for the space-or-">" test.
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(sig[i]);
    unsigned char d = static_cast<unsigned char>(data[i]);
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  char t = data[sig.size()];
  return t == ' ' || t == '>';
}

// Reads the big-endian box size from bytes 0-3 and requires the whole box to be present, a
// multiple of 4, and of type "ftyp". It then tests each 4-byte brand from offset 8 for an "mp4"
// prefix. Example: a 24-byte box tests offsets 8, 16 and 20.
bool matchMp4(std::string_view d) {
  if (d.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[i])); };
  uint32_t box = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// ".PNG" misses the exact lookup and finds image/png after lowering; an unknown or empty extension
// gives an empty string, and serveContent then falls back to sniffing.
std::string mimeTypeByExtension(std::string_view ext) {
  auto& t = typeTable();
  if (auto it = t.find(ext); it != t.end()) return it->second;
  if (auto it = t.find(util::asciiLower(ext)); it != t.end()) return it->second;
  return {};
}

std::string detectContentType(std::string_view data) {
  // Only the first 512 bytes count, so a signature placed later has no effect.
  if (data.size() > 512) data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && isWS(static_cast<unsigned char>(data[ws]))) ++ws;
  for (const char* h : kHtmlSigs)
    if (matchHtml(data.substr(ws), h)) return "text/html; charset=utf-8";
  for (auto& s : sigs()) {
    switch (s.kind) {
      case Sig::Exact:
        if (util::startsWith(data, s.a)) return s.type;
        break;
      case Sig::Mask: {
        std::string_view d = s.skipWS ? data.substr(ws) : data;
        // Entries whose mask and pattern lengths differ, or that are longer than the data, are
        // passed over.
        if (s.a.size() != s.b.size() || d.size() < s.b.size()) break;
        bool ok = true;
        // Example: with mask FF FF and pattern "ID", data starting "ID3" matches and data starting
        // "id3" does not.
        for (size_t i = 0; i < s.b.size() && ok; ++i)
          ok = (static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(s.a[i])) ==
               static_cast<unsigned char>(s.b[i]);
        if (ok) return s.type;
        break;
      }
      case Sig::Mp4:
        if (matchMp4(data)) return s.type;
        break;
      case Sig::Text: {
        bool binary = false;
        for (unsigned char b : data.substr(ws))
          if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
            binary = true;
            break;
          }
        if (!binary) return s.type;
        break;
      }
    }
  }
  return "application/octet-stream";
}

// ---- conditional responses ----

namespace {

// None means the header is absent or does not apply, True means the condition holds, and False
// means it fails.
enum class Cond { None, True, False };

// A default SystemTime stands for an unknown modification time; the date-based checks are then
// skipped.
bool zeroTime(util::SystemTime t) { return t == util::SystemTime{}; }

// Both sides are floored to whole seconds because HTTP dates carry no fractions; otherwise a
// file's own Last-Modified would compare as older than its mtime.
int64_t unixSecs(util::SystemTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One entity tag at the start of s (W/"x" or "x"), and the rest; empty on a malformed tag.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  // Example: W/"a1", "b" gives the tag W/"a1" and the rest , "b"; an opening quote never closed
  // gives an empty tag.
  s = trimOWS(s);
  size_t start = util::startsWith(s, "W/") ? 2 : 0;
  // An opening quote plus at least one more byte is required, since the closing quote must follow
  // it.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

// Both tags must be strong (starting with a quote, not W/) and byte-equal.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

// The W/ prefixes are dropped, so W/"x" and "x" match here but not in strongMatch.
bool weakMatch(std::string_view a, std::string_view b) {
  if (util::startsWith(a, "W/")) a.remove_prefix(2);
  if (util::startsWith(b, "W/")) b.remove_prefix(2);
  return a == b;
}

// Scans an entity-tag list header: whether it holds "*", a tag that `same` says equals `etag`, or neither.
enum class ListMatch { Star, Tag, None };
// Commas and whitespace between tags are skipped. A "*" reached before a matching tag gives Star,
// and a malformed tag stops the scan with None.
template <class Same>
ListMatch scanTagList(std::string_view s, std::string_view etag, Same same) {
  for (;;) {
    s = trimOWS(s);
    if (s.empty()) break;
    if (s[0] == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s[0] == '*') return ListMatch::Star;
    auto [tag, rest] = scanETag(s);
    if (tag.empty()) break;
    if (same(tag, etag)) return ListMatch::Tag;
    s = rest;
  }
  return ListMatch::None;
}

// "*" passes even when the response has no Etag. A weak listed tag never passes, because
// strongMatch rejects W/ tags.
Cond checkIfMatch(ResponseWriter& w, const Request& r) {
  std::string im = r.header.get("If-Match");
  if (im.empty()) return Cond::None;
  std::string etag = w.header().get("Etag");
  return scanTagList(im, etag, strongMatch) == ListMatch::None ? Cond::False : Cond::True;
}

// Passes when the resource was modified at or before the given date; an unparsable date makes the
// header count as absent.
Cond checkIfUnmodifiedSince(const Request& r, util::SystemTime modtime) {
  std::string ius = r.header.get("If-Unmodified-Since");
  if (ius.empty() || zeroTime(modtime)) return Cond::None;
  auto t = parseHttpDate(ius);
  if (!t) return Cond::None;
  return unixSecs(modtime) <= unixSecs(*t) ? Cond::True : Cond::False;
}

// A match or "*" makes the condition fail, which checkPreconditions turns into 304 for GET and
// HEAD.
Cond checkIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string inm = r.header.get("If-None-Match");
  if (inm.empty()) return Cond::None;
  std::string etag = w.header().get("Etag");
  return scanTagList(inm, etag, weakMatch) == ListMatch::None ? Cond::True : Cond::False;
}

// Applies only to GET and HEAD; "not modified since" is reported as False so that the caller sends
// 304.
Cond checkIfModifiedSince(const Request& r, util::SystemTime modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string ims = r.header.get("If-Modified-Since");
  if (ims.empty() || zeroTime(modtime)) return Cond::None;
  auto t = parseHttpDate(ims);
  if (!t) return Cond::None;
  return unixSecs(modtime) <= unixSecs(*t) ? Cond::False : Cond::True;
}

// Tag form needs a strong match, while date form needs the exact modification second. An unknown
// modtime or unparsable date gives False, so the Range is dropped and the whole body is sent.
Cond checkIfRange(ResponseWriter& w, const Request& r, util::SystemTime modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string ir = r.header.get("If-Range");
  if (ir.empty()) return Cond::None;
  auto [tag, rest] = scanETag(ir);
  if (!tag.empty()) return strongMatch(tag, w.header().get("Etag")) ? Cond::True : Cond::False;
  if (zeroTime(modtime)) return Cond::False;
  auto t = parseHttpDate(ir);
  if (!t) return Cond::False;
  return unixSecs(*t) == unixSecs(modtime) ? Cond::True : Cond::False;
}

// The fields describing a body are removed; Last-Modified is kept only when there is no Etag.
void writeNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  if (!h.get("Etag").empty()) h.del("Last-Modified");
  w.writeHeader(304);
}

// Answers the preconditions. Returns true when the response is complete; `range` gets the Range
// header to honour ("" for none).
bool checkPreconditions(ResponseWriter& w, const Request& r, util::SystemTime modtime, std::string& range) {
  // If-Unmodified-Since is consulted only when If-Match is absent.
  Cond c = checkIfMatch(w, r);
  if (c == Cond::None) c = checkIfUnmodifiedSince(r, modtime);
  if (c == Cond::False) {
    w.writeHeader(412);
    return true;
  }
  // A matching If-None-Match gives 304 for GET and HEAD, but 412 for any other method.
  switch (checkIfNoneMatch(w, r)) {
    case Cond::False:
      if (r.method == "GET" || r.method == "HEAD")
        writeNotModified(w);
      else
        w.writeHeader(412);
      return true;
    case Cond::None:
      // If-Modified-Since is consulted only when If-None-Match is absent.
      if (checkIfModifiedSince(r, modtime) == Cond::False) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  range = r.header.get("Range");
  // A failed If-Range keeps the response at 200 with the full body instead of rejecting the
  // request.
  if (!range.empty() && checkIfRange(w, r, modtime) == Cond::False) range.clear();
  return false;
}

struct ByteRange {
  int64_t start, length;
  // Example: start 0, length 500, size 1000 gives "bytes 0-499/1000".
  std::string contentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

std::optional<int64_t> parseNonNeg(std::string_view s) {
  // Eighteen digits keep v below 10^18, under the int64 maximum, so the loop cannot overflow;
  // longer values are rejected as invalid.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

enum class RangeErr { None, Invalid, NoOverlap };

// Parses a Range header against the content size.
RangeErr parseRange(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeErr::None;
  // Any unit other than "bytes=" makes the whole header invalid, which becomes 416.
  if (!util::startsWith(s, "bytes=")) return RangeErr::Invalid;
  bool noOverlap = false;
  for (std::string_view ra : util::split(s.substr(6), ',')) {
    ra = trimOWS(ra);
    // Empty elements such as the gap in ",," are skipped.
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeErr::Invalid;
    std::string_view start = trimOWS(ra.substr(0, dash)), end = trimOWS(ra.substr(dash + 1));
    ByteRange r{};
    if (start.empty()) {
      // A suffix: the last `end` bytes.
      auto n = parseNonNeg(end);
      if (!n) return RangeErr::Invalid;
      if (*n == 0) {  // no bytes can satisfy "the last zero bytes"
        noOverlap = true;
        continue;
      }
      // Example: size 1000 with "-300" gives start 700, length 300; "-5000" is clamped to the
      // whole file, start 0, length 1000.
      int64_t i = std::min(*n, size);
      r.start = size - i;
      r.length = size - r.start;
    } else {
      auto i = parseNonNeg(start);
      if (!i) return RangeErr::Invalid;
      // A start at or past the end cannot be satisfied; it is skipped, not rejected.
      if (*i >= size) {
        noOverlap = true;
        continue;
      }
      r.start = *i;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        auto e = parseNonNeg(end);
        // A start after its end, as in "500-400", makes the whole header invalid.
        if (!e || r.start > *e) return RangeErr::Invalid;
        // Example: size 1000 with "900-2000" is clamped to last 999, length 100.
        int64_t last = std::min(*e, size - 1);
        r.length = last - r.start + 1;
      }
    }
    out.push_back(r);
  }
  // NoOverlap is returned only when every element was unsatisfiable; otherwise the satisfiable
  // ones are kept.
  if (noOverlap && out.empty()) return RangeErr::NoOverlap;
  return RangeErr::None;
}

// Writes `length` bytes of the content from `offset`.
util::Status copyContent(ResponseWriter& w, const Content& c, int64_t offset, int64_t length) {
  // A negative fd means the content is the in-memory bytes, checked against their real length
  // before slicing.
  if (c.fd < 0) {
    if (offset < 0 || static_cast<uint64_t>(offset + length) > c.bytes.size())
      return util::fail("http: content shorter than its size", util::ErrorKind::Invalid);
    return w.write(c.bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
  }
  // File content is written through writeFile from the given offset.
  return w.writeFile(c.fd, offset, length);
}

// Scans back from the end and stops at "/": "a/b.tar.gz" gives ".gz", while "dir.d/file" gives an
// empty string.
std::string extensionOf(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(name.substr(i - 1));
  }
  return {};
}

}  // namespace

util::Status serveContent(ResponseWriter& w, const Request& r, std::string_view name, util::SystemTime modtime,
                          Content content, int64_t size) {
  // Set before the preconditions so that a 304 can carry it, unless writeNotModified drops it
  // because an Etag is present.
  if (!zeroTime(modtime)) w.header().set("Last-Modified", formatHttpDate(modtime));
  std::string rangeReq;
  if (checkPreconditions(w, r, modtime, rangeReq)) return {};

  std::string ctype;
  // A Content-Type already set by the caller takes precedence over the extension and sniffing.
  if (auto* ct = w.header().find("Content-Type")) {
    ctype = *ct;
  } else {
    ctype = mimeTypeByExtension(extensionOf(name));
    if (ctype.empty()) {
      std::string first;
      if (content.fd >= 0) {
        first.resize(512);
        ssize_t n;
        // pread at offset 0 leaves the descriptor's file position unchanged and is retried on
        // EINTR; a short read just sniffs fewer bytes.
        do n = ::pread(content.fd, first.data(), first.size(), 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
          int err = errno;
          error(w, "seeker can't seek", 500);
          return util::failErrno("read", "", err);
        }
        first.resize(static_cast<size_t>(n));
      } else {
        first.assign(content.bytes.substr(0, 512));
      }
      ctype = detectContentType(first);
    }
    w.header().set("Content-Type", ctype);
  }
  if (size < 0) {
    error(w, "negative content size computed", 500);
    return util::fail("http: negative content size", util::ErrorKind::Invalid);
  }

  int code = 200;
  int64_t sendSize = size;
  std::vector<ByteRange> ranges;
  switch (parseRange(rangeReq, size, ranges)) {
    case RangeErr::None:
      break;
    case RangeErr::NoOverlap:
      // For an empty file every "N-" range is unsatisfiable, so the whole empty body is sent with
      // 200 instead of 416.
      if (size == 0) {
        ranges.clear();  // an empty file is served whole, whatever the range
        break;
      }
      w.header().set("Content-Range", "bytes */" + std::to_string(size));
      error(w, "invalid range: failed to overlap", 416);
      return {};
    case RangeErr::Invalid:
      error(w, "invalid range", 416);
      return {};
  }
  int64_t sum = 0;
  for (auto& ra : ranges) sum += ra.length;
  if (sum > size) ranges.clear();  // more bytes asked for than there are: serve the whole

  std::string boundary;
  std::vector<std::string> partHeads;
  std::string closing;
  if (ranges.size() == 1) {
    sendSize = ranges[0].length;
    code = 206;
    w.header().set("Content-Range", ranges[0].contentRange(size));
  } else if (ranges.size() > 1) {
    // The boundary is 60 hex characters made from 30 random bytes.
    auto rnd = util::randomBytes(30);
    if (!rnd) {
      error(w, "Internal Server Error", 500);
      return util::fail(rnd.error());
    }
    boundary = util::hexLower(*rnd);
    sendSize = 0;
    // The length is computed in advance: each part head (all but the first start with CRLF) plus
    // its bytes, then the closing delimiter.
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string h = i == 0 ? "--" + boundary + "\r\n" : "\r\n--" + boundary + "\r\n";
      h += "Content-Range: " + ranges[i].contentRange(size) + "\r\n";
      h += "Content-Type: " + ctype + "\r\n\r\n";
      sendSize += static_cast<int64_t>(h.size()) + ranges[i].length;
      partHeads.push_back(std::move(h));
    }
    closing = "\r\n--" + boundary + "--\r\n";
    sendSize += static_cast<int64_t>(closing.size());
    code = 206;
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.header().set("Accept-Ranges", "bytes");
  // Content-Length is left out when a Content-Encoding is present.
  if (w.header().get("Content-Encoding").empty()) w.header().set("Content-Length", std::to_string(sendSize));
  w.writeHeader(code);
  // HEAD gets the same status and fields as GET, but no body.
  if (r.method == "HEAD") return {};

  if (ranges.empty()) return copyContent(w, content, 0, size);
  if (ranges.size() == 1) return copyContent(w, content, ranges[0].start, ranges[0].length);
  // Part heads and part bytes are interleaved, and the first write error is returned at once.
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (auto st = w.write(partHeads[i]); !st) return st;
    if (auto st = copyContent(w, content, ranges[i].start, ranges[i].length); !st) return st;
  }
  return w.write(closing);
}

}  // namespace http
