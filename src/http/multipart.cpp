/*
 * Reads a multipart body part by part from a pull-style byte source. MultipartReader owns a
 * MultipartState, which buffers source bytes, recognises delimiter lines, parses each part's
 * header block and Content-Disposition, and then hands out body bytes up to the next delimiter.
 * The state holds a single Part object that is refilled on each nextPart, and the unread body of
 * the previous part is drained first. The first error is stored, and later reads and nextPart
 * calls return it again. The total read from the source is capped at maxBytes.
 */
#include "http/multipart.hpp"

#include <cstring>
#include <map>
#include <vector>

#include "http/request.hpp"
#include "http/url.hpp"
#include "util/text.hpp"

namespace http {

namespace {

// Bytes asked of the source per fill, unless the remaining maxBytes allowance is smaller.
constexpr size_t kFill = 32 * 1024;
constexpr size_t kMaxLine = 16 * 1024;             // boundary and preamble lines
constexpr size_t kMaxHeaderBytes = 10 << 20;       // one part's header block
constexpr size_t kMaxHeaders = 10000;              // header lines of one part

util::Error invalid(std::string msg) { return util::Error("multipart: " + msg, util::ErrorKind::Invalid); }

// Byte 0 is rejected by the range check, so strchr matching the string's terminator never matters.
bool tokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return !std::strchr("()<>@,;:\\\"/[]?=", c);
}

std::string_view skipLWSP(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A media type with parameters ("form-data; name=\"file\"; filename=\"a.png\""): the type in lower
// case and the parameters (names in lower case). RFC 2231 extended and continued values are decoded
// when their charset is UTF-8 or US-ASCII. nullopt when malformed.
std::optional<std::pair<std::string, std::map<std::string, std::string>>> parseMediaType(std::string_view v) {
  size_t semi = v.find(';');
  std::string type = util::asciiLower(util::trimSpace(v.substr(0, semi)));
  if (type.empty()) return std::nullopt;
  for (unsigned char c : type)
    if (!tokenChar(c) && c != '/') return std::nullopt;
  std::map<std::string, std::string> params;
  // Pieces are kept by base name and then by index; std::map keeps the indices in ascending order
  // for joining.
  std::map<std::string, std::map<int, std::pair<std::string, bool>>> continued;  // name → index → (value, ext)
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (!rest.empty()) {
    rest = util::trimSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    rest = util::trimSpace(rest);
    // A trailing semicolon is accepted.
    if (rest.empty()) break;  // a trailing semicolon
    size_t k = 0;
    while (k < rest.size() && tokenChar(static_cast<unsigned char>(rest[k]))) ++k;
    if (k == 0) return std::nullopt;
    std::string key = util::asciiLower(rest.substr(0, k));
    rest = util::trimSpace(rest.substr(k));
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = util::trimSpace(rest.substr(1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '\\' && i + 1 < rest.size()) {
          value.push_back(rest[++i]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
      rest = rest.substr(i + 1);
    } else {
      size_t i = 0;
      while (i < rest.size() && tokenChar(static_cast<unsigned char>(rest[i]))) ++i;
      if (i == 0) return std::nullopt;
      value.assign(rest.substr(0, i));
      rest = rest.substr(i);
    }
    // RFC 2231: name*=charset'lang'value, name*0=..., name*1*=...
    std::string base = key;
    bool ext = false;
    int index = -1;
    if (util::endsWith(base, "*")) {
      ext = true;
      base.pop_back();
    }
    if (size_t star = base.find('*'); star != std::string::npos) {
      auto n = util::parseInt64(base.substr(star + 1));
      // Indices outside 0..1000, or a non-numeric index, make the whole media type malformed.
      if (!n || *n < 0 || *n > 1000) return std::nullopt;
      index = static_cast<int>(*n);
      base.resize(star);
    }
    if (index >= 0) {
      // The same index given twice makes the media type malformed.
      if (!continued[base].emplace(index, std::make_pair(value, ext)).second) return std::nullopt;
      continue;
    }
    // An extended value has the form charset'lang'value. If the second quote is missing, the
    // charset is unsupported or unescapePath fails, only this parameter is skipped.
    if (ext) {
      size_t q1 = value.find('\'');
      size_t q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
      if (q2 == std::string::npos) continue;
      std::string charset = util::asciiLower(value.substr(0, q1));
      if (charset != "utf-8" && charset != "us-ascii") continue;
      auto dec = unescapePath(value.substr(q2 + 1));
      if (!dec) continue;
      value = *dec;
    }
    // A repeated plain parameter is malformed. An extended value replaces an earlier value of the
    // same name, but a plain value after it counts as a duplicate.
    if (params.count(base) && !ext) return std::nullopt;  // a duplicate parameter
    params[base] = value;
  }
  // Continued pieces are used only when no whole parameter of that name exists. They are joined
  // from index 0 and stop at the first gap (0, 1, 3 uses 0 and 1). The charset comes from an
  // extended piece 0, so an extended piece after a plain piece 0 has no charset and drops the
  // parameter.
  for (auto& [name, pieces] : continued) {
    if (params.count(name)) continue;
    std::string value;
    bool ok = true;
    int expect = 0;
    std::string charset;
    for (auto& [idx, piece] : pieces) {
      if (idx != expect++) break;
      std::string_view pv = piece.first;
      std::string part(pv);
      if (piece.second) {
        if (idx == 0) {
          size_t q1 = part.find('\'');
          size_t q2 = q1 == std::string::npos ? q1 : part.find('\'', q1 + 1);
          if (q2 == std::string::npos) {
            ok = false;
            break;
          }
          charset = util::asciiLower(part.substr(0, q1));
          part = part.substr(q2 + 1);
        }
        auto dec = unescapePath(part);
        if (!dec || (charset != "utf-8" && charset != "us-ascii")) {
          ok = false;
          break;
        }
        part = *dec;
      }
      value += part;
    }
    if (ok) params[name] = value;
  }
  return std::make_pair(std::move(type), std::move(params));
}

}  // namespace

namespace detail {

// nl and nlDash start as CRLF forms and may switch to bare LF at the first delimiter; part keeps a
// pointer back to this state.
struct MultipartState {
  MultipartState(MultipartReader::Source s, std::string boundary, uint64_t max)
      : source(std::move(s)),
        dash("--" + boundary),
        nl("\r\n"),
        nlDash("\r\n--" + boundary),
        maxBytes(max),
        part(this) {}

  MultipartReader::Source source;
  // dash begins a delimiter line; nlDash is how a delimiter appears inside body bytes, preceded by
  // the line break.
  std::string dash, nl, nlDash;
  uint64_t maxBytes;
  uint64_t consumed = 0;
  std::string buf;   // bytes [pos, end) are unread; the rest is room for reading
  size_t pos = 0, end = 0;
  size_t lineScanned = 0;  // bytes after pos already known to hold no line break
  bool eof = false;
  std::optional<util::Error> failure;
  bool done = false;
  bool inPart = false;
  bool partStart = false;  // no byte of the current part's body delivered yet
  bool partEnded = false;
  size_t partsRead = 0;
  Part part;

  std::string_view data() const { return std::string_view(buf.data() + pos, end - pos); }

  // Recording the error makes later next, readPart and drainPart calls fail with it again.
  util::Status fail(util::Error e) {
    failure = e;
    return util::fail(std::move(e));
  }

  // Reads more of the source into the buffer.
  util::Status fill() {
    if (eof) return {};
    // Unread bytes are moved to the front when at least half the data is already consumed or no
    // room is left: pos=40, end=60 moves 20 bytes.
    if (pos > 0 && (pos * 2 >= end || end == buf.size())) {
      std::memmove(buf.data(), buf.data() + pos, end - pos);
      end -= pos;
      pos = 0;
    }
    size_t want = kFill;
    // One byte past the allowance is requested so that going over the limit is detected. With
    // maxBytes=100 and consumed=90, want is 11, and a full read makes consumed 101, which fails.
    if (maxBytes - consumed < want) want = static_cast<size_t>(maxBytes - consumed + 1);
    // Grow (zero-filling once) only when the room left is too small.
    if (buf.size() - end < want) buf.resize(std::max(buf.size() * 2, end + want));
    auto r = source(buf.data() + end, want);
    if (!r) return fail(r.error());
    end += *r;
    consumed += *r;
    if (consumed > maxBytes) return fail(util::Error("multipart: body too large", util::ErrorKind::TooLarge));
    // A zero-byte read marks the end of the source; later fills return at once.
    if (*r == 0) eof = true;
    return {};
  }

  // One line with its line ending; `ended` tells whether a line ending was found (else the input
  // ended first).
  util::Result<std::string> readLine(bool& ended) {
    // lineScanned holds offsets from pos, which compaction keeps valid, so fills do not make the
    // search rescan. The returned line keeps its '\n'. At end of input, the remaining bytes
    // (possibly none) are returned with ended=false.
    lineScanned = 0;
    for (;;) {
      auto d = data();
      size_t i = d.find('\n', lineScanned);
      if (i != std::string_view::npos) {
        if (i + 1 > kMaxLine) return util::fail(*(failure = invalid("line too long")));
        std::string line(d.substr(0, i + 1));
        pos += i + 1;
        ended = true;
        return line;
      }
      lineScanned = d.size();
      // More than kMaxLine bytes with no line break fails, without waiting for further input.
      if (d.size() > kMaxLine) return util::fail(*(failure = invalid("line too long")));
      if (eof) {
        std::string line(d);
        pos = end;
        ended = false;
        return line;
      }
      if (auto st = fill(); !st) return util::fail(st.error());
    }
  }

  // Spaces and tabs may follow the boundary. The ending must equal nl, so after a first "--b\n"
  // every later delimiter line must also end in a bare LF.
  bool isDelimiterLine(std::string_view line) {
    if (!util::startsWith(line, dash)) return false;
    auto rest = skipLWSP(line.substr(dash.size()));
    if (partsRead == 0 && rest == "\n") {  // the first delimiter tells whether lines end in LF only
      nl = "\n";
      nlDash = "\n" + dash;
    }
    return rest == nl;
  }

  // Both line endings are accepted after the closing "--", as is end of input with no ending.
  bool isFinalLine(std::string_view line) const {
    if (!util::startsWith(line, dash + "--")) return false;
    auto rest = skipLWSP(line.substr(dash.size() + 2));
    return rest.empty() || rest == nl || rest == "\r\n" || rest == "\n";
  }

  // What follows a delimiter prefix of length plen at the start of d: +1 a delimiter, -1 not one,
  // 0 more input needed.
  int matchAfter(std::string_view d, size_t plen) const {
    if (d.size() == plen) return eof ? +1 : 0;
    char c = d[plen];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
    if (c == '-') {
      if (d.size() == plen + 1) return eof ? -1 : 0;
      if (d[plen + 1] == '-') return +1;
    }
    return -1;
  }

  // Content bytes of the current part that can be delivered now; 0 with partEnded set at its end.
  util::Result<size_t> available() {
    for (;;) {
      auto d = data();
      if (partStart && util::startsWith(d, dash)) {
        int m = matchAfter(d, dash.size());
        if (m > 0) {
          partEnded = true;
          return size_t{0};
        }
        if (m == 0) {
          if (auto st = fill(); !st) return util::fail(st.error());
          continue;
        }
      }
      size_t i = d.find(nlDash);
      if (i == 0) {
        int m = matchAfter(d, nlDash.size());
        if (m > 0) {
          // Consuming the line break here leaves the delimiter line starting with dash for the
          // readLine in next.
          pos += nl.size();  // the line break before the delimiter belongs to it
          partEnded = true;
          return size_t{0};
        }
        if (m == 0) {
          if (auto st = fill(); !st) return util::fail(st.error());
          continue;
        }
        size_t j = d.find(nlDash, 1);
        // Not a delimiter, so bytes are delivered up to the next candidate, or at least one byte,
        // so the loop always advances.
        return j != std::string_view::npos ? j : std::max<size_t>(1, safeLength(d));
      }
      if (i != std::string_view::npos) return i;
      // Bytes before the match are all body.
      size_t safe = safeLength(d);
      if (safe > 0) return safe;
      // Input ended inside a part with no closing delimiter.
      if (eof) return util::fail(*(failure = invalid("unexpected EOF in a part")));
      if (auto st = fill(); !st) return util::fail(st.error());
    }
  }

  // Bytes at the front that cannot be the start of a delimiter.
  size_t safeLength(std::string_view d) const { return d.size() >= nlDash.size() ? d.size() - nlDash.size() + 1 : 0; }

  // Appends the rest of the current part to `out` (nullptr: drops it).
  util::Status drainPart(std::string* out) {
    if (failure) return util::fail(*failure);
    while (inPart && !partEnded) {
      auto avail = available();
      if (!avail) return util::fail(avail.error());
      if (*avail == 0) break;
      // A null out discards bytes, which is how next skips an unread body.
      if (out) out->append(buf.data() + pos, *avail);
      pos += *avail;
      partStart = false;
    }
    return {};
  }

  util::Result<size_t> readPart(char* out, size_t n) {
    if (failure) return util::fail(*failure);
    // A request for zero bytes returns 0, the same result as the end of the part.
    if (!inPart || partEnded || n == 0) return size_t{0};
    auto avail = available();
    if (!avail) return avail;
    if (*avail == 0) return size_t{0};
    size_t take = std::min(n, *avail);
    std::memcpy(out, buf.data() + pos, take);
    pos += take;
    partStart = false;
    return take;
  }

  // Fields are gathered first and added to h only at the blank line, so a failed header block adds
  // nothing. Lines may end in CRLF or bare LF.
  util::Status readHeaders(Header& h) {
    size_t total = 0, count = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    for (;;) {
      bool ended = false;
      auto line = readLine(ended);
      if (!line) return util::fail(line.error());
      if (!ended) return fail(invalid("unexpected EOF in part headers"));
      total += line->size();
      // Both the byte total and the line count include the terminating blank line.
      if (total > kMaxHeaderBytes || ++count > kMaxHeaders) return fail(invalid("part headers too large"));
      std::string_view l = *line;
      l.remove_suffix(1);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.empty()) {
        for (auto& [k, v] : fields) h.add(k, v);
        return {};
      }
      if (l.front() == ' ' || l.front() == '\t') {
        // A continuation line: appended to the previous field's value with one space.
        if (fields.empty()) return fail(invalid("malformed MIME header initial line"));
        fields.back().second += " ";
        fields.back().second += util::trimSpace(l);
        continue;
      }
      size_t colon = l.find(':');
      if (colon == std::string_view::npos) return fail(invalid("malformed MIME header line"));
      std::string_view name = l.substr(0, colon);
      if (name.empty()) return fail(invalid("malformed MIME header line"));
      for (unsigned char c : name)
        if (!tokenChar(c)) return fail(invalid("malformed MIME header line"));
      fields.emplace_back(std::string(name), std::string(util::trimSpace(l.substr(colon + 1))));
    }
  }

  // Lines before the first delimiter are skipped as preamble; after that, any line other than a
  // delimiter is an error.
  util::Result<Part*> next() {
    if (failure) return util::fail(*failure);
    if (done) return static_cast<Part*>(nullptr);
    if (inPart) {
      if (auto st = drainPart(nullptr); !st) return util::fail(st.error());
      inPart = false;
    }
    for (;;) {
      bool ended = false;
      auto line = readLine(ended);
      if (!line) return util::fail(line.error());
      if (!ended) {
        if (isFinalLine(*line)) {
          done = true;
          return static_cast<Part*>(nullptr);
        }
        return util::fail(*(failure = invalid("unexpected EOF")));
      }
      if (isDelimiterLine(*line)) {
        ++partsRead;
        // Assigning a fresh Part clears the previous part's header, name and filename.
        part = Part(this);
        if (auto st = readHeaders(part.header_); !st) return util::fail(st.error());
        if (auto* cd = part.header_.find("Content-Disposition")) {
          // A missing or malformed Content-Disposition leaves the disposition, name and filename
          // empty without failing.
          if (auto mt = parseMediaType(*cd)) {
            part.disposition_ = mt->first;
            if (auto it = mt->second.find("name"); it != mt->second.end()) part.name_ = it->second;
            if (auto it = mt->second.find("filename"); it != mt->second.end()) part.filename_ = it->second;
          }
        }
        inPart = true;
        partStart = true;
        partEnded = false;
        return &part;
      }
      if (isFinalLine(*line)) {
        done = true;
        return static_cast<Part*>(nullptr);
      }
      if (partsRead == 0) continue;  // preamble
      return util::fail(*(failure = invalid("expecting a new part; got line " + util::quote(*line))));
    }
  }
};

}  // namespace detail

// The name is given only for a form-data disposition; for any other it is empty.
std::string Part::formName() const { return disposition_ == "form-data" ? name_ : std::string(); }
std::string Part::fileName() const { return filename_; }

// A result of 0 means the part has ended, or that n was 0.
util::Result<size_t> Part::read(char* buf, size_t n) { return st_->readPart(buf, n); }

util::Result<std::string> Part::readAll() {
  std::string out;
  if (auto st = st_->drainPart(&out); !st) return util::fail(st.error());
  return out;
}

MultipartReader::MultipartReader(Source source, std::string boundary, uint64_t maxBytes)
    : impl_(std::make_unique<detail::MultipartState>(std::move(source), std::move(boundary), maxBytes)) {}
MultipartReader::~MultipartReader() = default;
MultipartReader::MultipartReader(MultipartReader&&) noexcept = default;
MultipartReader& MultipartReader::operator=(MultipartReader&&) noexcept = default;

// The source lambda keeps a raw pointer to req, so the request must outlive the reader and every
// Part it returns.
util::Result<MultipartReader> MultipartReader::fromRequest(Request& req, uint64_t maxBytes) {
  std::string ct = req.header.get("Content-Type");
  if (ct.empty()) return util::fail("request Content-Type isn't multipart/form-data", util::ErrorKind::Invalid);
  auto mt = parseMediaType(ct);
  if (!mt || mt->first != "multipart/form-data")
    return util::fail("request Content-Type isn't multipart/form-data", util::ErrorKind::Invalid);
  auto it = mt->second.find("boundary");
  // An empty boundary is refused, since "--" alone would match any line starting with two dashes.
  if (it == mt->second.end() || it->second.empty())
    return util::fail("no multipart boundary param in Content-Type", util::ErrorKind::Invalid);
  Request* r = &req;
  return MultipartReader([r](char* b, size_t n) { return r->readBody(b, n); }, it->second, maxBytes);
}

util::Result<Part*> MultipartReader::nextPart() { return impl_->next(); }

}  // namespace http
