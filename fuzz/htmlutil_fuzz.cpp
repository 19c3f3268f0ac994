// Markup of any bytes through every htmlutil operation. Besides never reading out of bounds, the
// attribute edits must agree with a plain reference matcher that tries every start position, the
// banner removal with a reference that searches the whole text again after each removal, and the
// round trips the operations promise must hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "htmlutil/htmlutil.hpp"

namespace {

using namespace htmlutil;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "htmlutil property violated: %s\n", what);
    std::abort();
  }
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

struct RefMatch {
  size_t begin, end, valueBegin, valueEnd;
};

// The leftmost-first match of \s+NAME=("[^"]*"|'[^']*'|\S+) at or after `from`, found by trying each
// start position and each split of the leading spaces (longest first), as a backtracking engine does.
std::optional<RefMatch> refFind(std::string_view t, size_t from, std::string_view name) {
  for (size_t p = from; p < t.size(); ++p) {
    size_t run = 0;
    while (p + run < t.size() && space(t[p + run])) ++run;
    for (size_t k = run; k >= 1; --k) {
      size_t q = p + k;
      bool ok = q + name.size() < t.size();
      for (size_t j = 0; ok && j < name.size(); ++j) ok = lower(t[q + j]) == name[j];
      if (!ok || t[q + name.size()] != '=') continue;
      size_t v = q + name.size() + 1;
      if (v >= t.size()) continue;
      if (t[v] == '"') {
        size_t c = t.find('"', v + 1);
        if (c != std::string_view::npos) return RefMatch{p, c + 1, v, c + 1};
      }
      if (t[v] == '\'') {
        size_t c = t.find('\'', v + 1);
        if (c != std::string_view::npos) return RefMatch{p, c + 1, v, c + 1};
      }
      size_t e = v;
      while (e < t.size() && !space(t[e])) ++e;
      if (e > v) return RefMatch{p, e, v, e};
    }
  }
  return std::nullopt;
}

std::string refRemove(std::string_view t, std::string_view name) {
  std::string out;
  size_t kept = 0;
  for (auto m = refFind(t, 0, name); m; m = refFind(t, m->end, name)) {
    out.append(t.substr(kept, m->begin - kept));
    kept = m->end;
  }
  out.append(t.substr(kept));
  return out;
}

std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string refStripBanner(std::string doc) {
  for (;;) {
    size_t s = doc.find(kBannerStart);
    if (s == std::string::npos) return doc;
    size_t e = doc.find(kBannerEnd, s + kBannerStart.size());
    if (e == std::string::npos) return doc;
    doc.erase(s, e + kBannerEnd.size() - s);
  }
}

const std::string_view kValues[] = {"tok", "a&b'c<d>e\"f", "", "0f9c1c1e-7e0b-4a39-9d5e-3f1c2b4a5d6e",
                                    "x savetoken=y"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  const std::string docS(doc);
  // The edits work in place when the document's buffer has room and build a new one otherwise; both
  // ways must give the same bytes.
  auto roomy = [&] {
    std::string s;
    s.reserve(size + 512);
    s.assign(doc);
    return s;
  };
  std::string_view value = kValues[size % std::size(kValues)];
  const bool valueHasSpace = value.find(' ') != std::string_view::npos;

  auto range = findHTMLTagRange(doc);
  check(HasHTMLTag(doc) == range.has_value(), "HasHTMLTag agrees with findHTMLTagRange");
  if (!range) {
    check(InjectToken(docS, value) == doc && StripToken(docS) == doc && SetFernCastID(docS, value) == doc &&
              StripFernCastID(docS) == doc && InjectBanner(docS, "<b>") == doc && ReadFernCastID(doc).empty() &&
              !IsCompleteHTMLDocument(doc),
          "no <html tag: unchanged");
  } else {
    check(range->start < range->end && doc[range->end] == '>' && lower(doc[range->start + 1]) == 'h',
          "tag range");
    std::string_view text = doc.substr(range->start + 5, range->end - range->start - 5);
    std::string_view head = doc.substr(0, range->start + 5), tail = doc.substr(range->end);

    std::string strippedTokens = refRemove(refRemove(text, "savetoken"), "ferncasttoken");
    std::string strippedIds = refRemove(refRemove(text, "documentid"), "ferncastid");
    std::string esc = escape(value);
    check(StripToken(docS) == std::string(head) + strippedTokens + std::string(tail), "StripToken");
    check(StripFernCastID(docS) == std::string(head) + strippedIds + std::string(tail), "StripFernCastID");
    std::string injected = InjectToken(docS, value);
    check(InjectToken(roomy(), value) == injected, "InjectToken in place");
    check(injected == std::string(head) + " savetoken=\"" + esc + "\" ferncasttoken=\"" + esc + "\"" +
                          strippedTokens + std::string(tail),
          "InjectToken");
    std::string withId = SetFernCastID(docS, value);
    check(SetFernCastID(roomy(), value) == withId, "SetFernCastID in place");
    check(withId == std::string(head) + " documentid=\"" + esc + "\"" + strippedIds + std::string(tail),
          "SetFernCastID");

    // ReadFernCastID: the first pattern with a match, quotes dropped.
    std::string want;
    for (std::string_view name : {"documentid", "ferncastid"}) {
      if (auto m = refFind(text, 0, name)) {
        std::string_view v = text.substr(m->valueBegin, m->valueEnd - m->valueBegin);
        if (v.size() > 1 && (v[0] == '"' || v[0] == '\'')) v = v.substr(1, v.size() - 2);
        want = v;
        break;
      }
    }
    check(ReadFernCastID(doc) == want, "ReadFernCastID");

    // Round trips: the inserted attributes come first, so they are read back and removed exactly,
    // as long as removing the old attributes left the tag ending at the same ">" (a removed value
    // holding an unpaired quote can move it).
    auto injectedRange = findHTMLTagRange(injected);
    if (!valueHasSpace && injectedRange && injectedRange->end + tail.size() == injected.size()) {
      check(readAttr(injected, kTokenPatterns) == esc, "token read back");
      check(StripToken(injected) == std::string(head) +
                                        refRemove(refRemove(strippedTokens, "savetoken"), "ferncasttoken") +
                                        std::string(tail),
            "StripToken(InjectToken)");
    }
    auto idRange = findHTMLTagRange(withId);
    if (!valueHasSpace && idRange && idRange->end + tail.size() == withId.size())
      check(ReadFernCastID(withId) == esc, "identity read back");

    bool complete = IsCompleteHTMLDocument(doc);
    auto close = findHTMLCloseTag(doc, range->end + 1);
    check(complete == close.has_value(), "IsCompleteHTMLDocument");
    if (close) check(doc[*close] == '<' && doc[*close + 1] == '/' && *close > range->end, "close tag");
    std::string block = WrapBanner("<div>read only</div>");
    std::string withBanner = InjectBanner(docS, block);
    check(InjectBanner(roomy(), block) == withBanner, "InjectBanner in place");
    check(withBanner.size() == doc.size() + block.size(), "InjectBanner size");
    if (doc.find(kBannerStart) == std::string_view::npos)
      check(StripBanner(withBanner) == doc, "StripBanner(InjectBanner)");
  }

  for (size_t from : {size_t{0}, size / 2, size, size + 1}) {
    auto close = findHTMLCloseTag(doc, from);
    if (close) check(*close >= from && *close + 6 <= size && doc[*close + 1] == '/', "findHTMLCloseTag");
  }

  check(StripBanner(docS) == refStripBanner(docS), "StripBanner");

  auto names = ReadHelperNames(doc);
  check(names.size() <= kMaxHelperNames, "at most 8 helper names");
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    bool ok = !n.empty() && n.size() <= 32 && n.front() != '-' && n.back() != '-';
    for (char c : n) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    for (size_t j = 0; j < i; ++j) ok = ok && names[j] != n;
    check(ok, "helper names valid and distinct");
  }
  return 0;
}
