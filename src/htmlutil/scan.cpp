// Finding the <html start tag and the </html> end tag without parsing the document.
#include <array>

#include "htmlutil/internal.hpp"
#include "htmlutil/htmlutil.hpp"

namespace htmlutil {

using detail::equalFoldASCII;
using detail::findLT;
using detail::isHTMLSpace;
constexpr size_t npos = std::string_view::npos;

namespace {

// All four bytes of "<!--" must be present; a document ending in "<!-" is not treated as a
// comment.
bool commentAt(std::string_view doc, size_t i) { return i + 3 < doc.size() && doc.compare(i, 4, "<!--") == 0; }

// Elements whose contents may hold "</html>" as text; checked in this order.
constexpr std::array<std::string_view, 4> kRawTextNames{"script", "style", "textarea", "title"};

// The raw-text element whose start tag begins at doc[i] ("<"), or empty.
std::string_view rawTextNameAt(std::string_view doc, size_t i) {
  // Each name needs at least one byte after it, and that byte must be a space, "/" or ">".
  // "<scripts" is therefore not a script tag, and "<script" at the very end of the document is not
  // one either.
  for (std::string_view name : kRawTextNames) {
    if (i + 1 + name.size() >= doc.size()) continue;
    if (!equalFoldASCII(doc.substr(i + 1, name.size()), name)) continue;
    char after = doc[i + 1 + name.size()];
    if (isHTMLSpace(after) || after == '/' || after == '>') return name;
  }
  return {};
}

}  // namespace

std::optional<size_t> findHTMLTagStart(std::string_view doc) {
  const size_t n = doc.size();
  // After a comment, i already points past "-->", and otherwise it was advanced by one, so findLT
  // always makes progress.
  for (size_t i = findLT(doc, 0); i != npos; i = findLT(doc, i)) {
    if (commentAt(doc, i)) {
      size_t close = doc.find("-->", i + 4);
      // An unterminated comment runs to the end of the document, so nothing after it can be a tag.
      if (close == npos) return std::nullopt;
      i = close + 3;
      continue;
    }
    // A byte must follow "<html": "<HTML>" and "<html lang=en>" match, but "<htmlx" and a trailing
    // "<html" do not.
    if (i + 5 < n && equalFoldASCII(doc.substr(i + 1, 4), "html") && (isHTMLSpace(doc[i + 5]) || doc[i + 5] == '>'))
      return i;
    ++i;
  }
  return std::nullopt;
}

std::optional<TagRange> findHTMLTagRange(std::string_view doc) {
  auto start = findHTMLTagStart(doc);
  if (!start) return std::nullopt;
  bool inDouble = false, inSingle = false;
  // The quote state lets ">" inside attribute values pass: in <html data-x="a>b"> the tag ends at
  // the last ">". A quote character never closed leaves the tag unterminated.
  for (size_t i = *start + 5; i < doc.size(); ++i) {
    switch (doc[i]) {
      case '"':
        if (!inSingle) inDouble = !inDouble;
        break;
      case '\'':
        if (!inDouble) inSingle = !inSingle;
        break;
      case '>':
        if (!inDouble && !inSingle) return TagRange{*start, i};
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

std::optional<size_t> findHTMLCloseTag(std::string_view doc, size_t from) {
  const size_t n = doc.size();
  size_t a = findLT(doc, from);
  while (a != npos) {
    if (commentAt(doc, a)) {
      size_t close = doc.find("-->", a + 4);
      if (close == npos) return std::nullopt;
      a = findLT(doc, close + 3);
      continue;
    }
    // Raw-text contents are skipped whole, so a "</html>" written inside a script or title is not
    // taken as the end tag.
    if (std::string_view name = rawTextNameAt(doc, a); !name.empty()) {
      // The element's contents run to the first "</name" followed by a space, "/" or ">"; a longer
      // name such as "</scripts" does not end it.
      size_t gt = doc.find('>', a);
      // A start tag with no ">" means the element never opens properly, so no end tag is reported.
      if (gt == npos) return std::nullopt;
      size_t from2 = gt + 1;
      for (;;) {
        size_t k = detail::indexEndTagFold(doc, name, from2);
        if (k == npos) return std::nullopt;
        size_t after = k + 2 + name.size();
        // An end tag cut off by the end of the document cannot close the element, so nothing after
        // it is searched.
        if (after >= n) return std::nullopt;
        if (isHTMLSpace(doc[after]) || doc[after] == '/' || doc[after] == '>') {
          // Resuming one byte past the end tag's "<" lets findLT below land on the next tag.
          a = k + 1;
          break;
        }
        // Skipping past "</" avoids finding the same longer-named candidate again.
        from2 = k + 2;
      }
      a = findLT(doc, a);
      continue;
    }
    // Spaces may come between the name and ">": "</HTML  >" matches, but "</htmlx>" and "</html"
    // with no ">" do not.
    if (a + 6 <= n && doc[a + 1] == '/' && equalFoldASCII(doc.substr(a + 2, 4), "html")) {
      size_t j = a + 6;
      while (j < n && isHTMLSpace(doc[j])) ++j;
      if (j < n && doc[j] == '>') return a;
    }
    a = findLT(doc, a + 1);
  }
  return std::nullopt;
}

bool HasHTMLTag(std::string_view doc) { return findHTMLTagRange(doc).has_value(); }

bool IsCompleteHTMLDocument(std::string_view doc) {
  auto range = findHTMLTagRange(doc);
  // The end tag is searched only after the start tag's closing ">", so a "</html>" placed before
  // "<html" does not count.
  return range && findHTMLCloseTag(doc, range->end + 1).has_value();
}

}  // namespace htmlutil
