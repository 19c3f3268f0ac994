// The read-only banner block: wrapped in two marker comments, put before </html>, removed on save.
#include <algorithm>
#include <cstring>

#include "htmlutil/htmlutil.hpp"
#include "htmlutil/internal.hpp"

namespace htmlutil {

constexpr size_t npos = std::string_view::npos;

std::string WrapBanner(std::string_view html) {
  std::string out;
  out.reserve(kBannerStart.size() + html.size() + kBannerEnd.size());
  out.append(kBannerStart).append(html).append(kBannerEnd);
  return out;
}

std::string InjectBanner(std::string doc, std::string_view block) {
  auto r = findHTMLTagRange(doc);
  if (!r) return doc;
  size_t at = findHTMLCloseTag(doc, r->end + 1).value_or(doc.size());
  return detail::splice(std::move(doc), at, at, block);
}

// The blocks are cut out in place, moving each kept stretch left once. Removing a block joins the
// bytes on either side of it, and the join may itself spell a start marker ("<!--fern" + block +
// "cast-banner-->"); the removal goes on over the joined text as if the document were searched again
// from its beginning. The kept part doc[0, w) holds no start marker, so only its last bytes need to be
// looked at again.
std::string StripBanner(std::string doc) {
  size_t first = doc.find(kBannerStart);
  if (first == npos || doc.find(kBannerEnd, first + kBannerStart.size()) == npos) return doc;

  char* p = doc.data();
  size_t w = 0;  // end of the kept part
  size_t r = 0;  // start of the part not looked at yet; the text is doc[0, w) + doc[r, end)
  for (;;) {
    std::string_view kept(p, w), rest(p + r, doc.size() - r);
    size_t joinK = 0;  // a start marker whose first joinK bytes end the kept part
    for (size_t k = std::min(w, kBannerStart.size() - 1); k > 0; --k) {
      if (kept.substr(w - k) == kBannerStart.substr(0, k) && rest.starts_with(kBannerStart.substr(k))) {
        joinK = k;
        break;
      }
    }
    size_t markerBegin = r, markerEnd = r + (kBannerStart.size() - joinK);
    if (joinK == 0) {
      markerBegin = doc.find(kBannerStart, r);
      if (markerBegin == npos) break;
      markerEnd = markerBegin + kBannerStart.size();
    }
    size_t endMarker = doc.find(kBannerEnd, markerEnd);
    if (endMarker == npos) break;
    if (joinK > 0) {
      w -= joinK;
    } else {
      if (w != r) std::memmove(p + w, p + r, markerBegin - r);
      w += markerBegin - r;
    }
    r = endMarker + kBannerEnd.size();
  }
  if (w != r) std::memmove(p + w, p + r, doc.size() - r);
  doc.resize(w + (doc.size() - r));
  return doc;
}

}  // namespace htmlutil
