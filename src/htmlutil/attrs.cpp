// Reading, setting and removing attributes of the <html start tag by matching its raw text.
#include <functional>

#include "htmlutil/htmlutil.hpp"
#include "htmlutil/internal.hpp"

namespace htmlutil {

using detail::isHTMLSpace;
using detail::lowerASCII;
constexpr size_t npos = std::string_view::npos;

namespace {

struct Match {
  size_t begin, end;            // the whole match, leading spaces included
  size_t valueBegin, valueEnd;  // the value, quotes included
};

// Finds the matches of one pattern in a text, leftmost first. Successive calls cost one pass over the
// text in all: a search for a closing quote either succeeds, and the match then ends at that quote, or
// fails, and then no later value can begin with that quote either.
class Matcher {
 public:
  Matcher(std::string_view text, std::string_view name) : text_(text), name_(name) {}

  // The first match that begins at or after `from`.
  std::optional<Match> next(size_t from) {
    const size_t n = text_.size();
    size_t i = from;
    while (i < n) {
      if (!isHTMLSpace(text_[i])) {
        ++i;
        continue;
      }
      // Every start inside a run of spaces leads to the same name position, so the run's first byte
      // is the leftmost start and the run is tried once.
      size_t q = i;
      while (q < n && isHTMLSpace(text_[q])) ++q;
      if (auto m = matchAfterSpaces(i, q)) return m;
      i = q;
    }
    return std::nullopt;
  }

 private:
  std::optional<Match> matchAfterSpaces(size_t begin, size_t q) {
    const size_t n = text_.size();
    if (n - q < name_.size() + 1) return std::nullopt;
    for (size_t j = 0; j < name_.size(); ++j)
      if (lowerASCII(text_[q + j]) != name_[j]) return std::nullopt;
    size_t v = q + name_.size();
    if (text_[v] != '=') return std::nullopt;
    ++v;
    if (v >= n) return std::nullopt;
    // The alternatives in order: "...", '...', then a run of non-spaces (which also takes a quote
    // that is never closed).
    if (text_[v] == '"' || text_[v] == '\'') {
      if (size_t c = text_.find(text_[v], v + 1); c != npos) return Match{begin, c + 1, v, c + 1};
    } else if (isHTMLSpace(text_[v])) {
      return std::nullopt;
    }
    size_t e = v;
    while (e < n && !isHTMLSpace(text_[e])) ++e;
    return Match{begin, e, v, e};
  }

  std::string_view text_;
  std::string_view name_;
};

// The tag text with every match of every pattern removed, pattern by pattern: a later pattern sees
// the text the earlier ones left. `buf` holds the text when something was removed.
std::string_view removeMatches(std::string_view text, std::span<const AttrPattern> patterns, std::string& buf) {
  std::string_view cur = text;
  for (const AttrPattern& p : patterns) {
    Matcher m(cur, p.name);
    auto first = m.next(0);
    if (!first) continue;
    std::string next;
    next.reserve(cur.size() - (first->end - first->begin));
    size_t kept = 0;
    for (auto hit = first; hit; hit = m.next(hit->end)) {
      next.append(cur.substr(kept, hit->begin - kept));
      kept = hit->end;
    }
    next.append(cur.substr(kept));
    buf = std::move(next);
    cur = buf;
  }
  return cur;
}

void appendEscaped(std::string& out, std::string_view s) {
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* ref = nullptr;
    switch (s[i]) {
      case '&': ref = "&amp;"; break;
      case '\'': ref = "&#39;"; break;
      case '<': ref = "&lt;"; break;
      case '>': ref = "&gt;"; break;
      case '"': ref = "&#34;"; break;
      default: continue;
    }
    out.append(s.substr(plain, i - plain));
    out.append(ref);
    plain = i + 1;
  }
  out.append(s.substr(plain));
}

std::string_view tagText(std::string_view doc, const TagRange& r) { return doc.substr(r.start + 5, r.end - r.start - 5); }

}  // namespace

std::string detail::splice(std::string doc, size_t from, size_t to, std::string_view replacement) {
  const size_t newSize = doc.size() - (to - from) + replacement.size();
  // A replacement taken from doc itself would be overwritten while being copied.
  std::less<const char*> before;
  const bool aliases = !replacement.empty() && !before(replacement.data(), doc.data()) &&
                       before(replacement.data(), doc.data() + doc.size());
  if (newSize <= doc.capacity() && !aliases) {
    // In place: one move of the bytes after the replaced range, no allocation.
    doc.replace(from, to - from, replacement);
    return doc;
  }
  std::string out;
  out.reserve(newSize);
  out.append(std::string_view(doc).substr(0, from)).append(replacement).append(std::string_view(doc).substr(to));
  return out;
}

std::string injectAttr(std::string doc, std::span<const AttrPattern> patterns, std::string_view value,
                       std::span<const std::string_view> names) {
  auto r = findHTMLTagRange(doc);
  if (!r) return doc;
  std::string buf;
  std::string_view kept = removeMatches(tagText(doc, *r), patterns, buf);
  // The new tag text: ` name="value"` for each name, then what is left of the old one.
  std::string tag;
  tag.reserve(names.size() * (value.size() * 6 + 24) + kept.size());
  for (std::string_view name : names) {
    tag += ' ';
    tag.append(name);
    tag.append("=\"");
    appendEscaped(tag, value);
    tag += '"';
  }
  tag.append(kept);
  return detail::splice(std::move(doc), r->start + 5, r->end, tag);
}

std::string stripAttr(std::string doc, std::span<const AttrPattern> patterns) {
  auto r = findHTMLTagRange(doc);
  if (!r) return doc;
  std::string buf;
  std::string_view text = tagText(doc, *r);
  std::string_view kept = removeMatches(text, patterns, buf);
  if (kept.size() == text.size()) return doc;  // removal only shrinks, so nothing matched
  return detail::splice(std::move(doc), r->start + 5, r->end, kept);
}

std::string readAttr(std::string_view doc, std::span<const AttrPattern> patterns) {
  auto r = findHTMLTagRange(doc);
  if (!r) return {};
  // Only the text between "<html" and the closing ">" is matched, so an unquoted last value does not
  // take the ">" with it.
  std::string_view text = tagText(doc, *r);
  for (const AttrPattern& p : patterns) {
    auto m = Matcher(text, p.name).next(0);
    if (!m) continue;
    std::string_view v = text.substr(m->valueBegin, m->valueEnd - m->valueBegin);
    if (v.size() > 1 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return {};
}

namespace {
constexpr std::array<std::string_view, 2> kTokenNames{"savetoken", "ferncasttoken"};
constexpr std::array<std::string_view, 1> kIdentityNames{"documentid"};
}  // namespace

std::string InjectToken(std::string doc, std::string_view token) {
  return injectAttr(std::move(doc), kTokenPatterns, token, kTokenNames);
}

std::string StripToken(std::string doc) { return stripAttr(std::move(doc), kTokenPatterns); }

std::string SetFernCastID(std::string doc, std::string_view id) {
  return injectAttr(std::move(doc), kIdentityPatterns, id, kIdentityNames);
}

std::string StripFernCastID(std::string doc) { return stripAttr(std::move(doc), kIdentityPatterns); }

std::string ReadFernCastID(std::string_view doc) { return readAttr(doc, kIdentityPatterns); }

}  // namespace htmlutil
