// The helper programs a document declares in its head.
#include <algorithm>
#include <array>

#include "html/tokenizer.hpp"
#include "htmlutil/internal.hpp"
#include "htmlutil/htmlutil.hpp"

namespace htmlutil {

namespace {

// Start tags that may appear in a head; any other start tag ends the scan, since it would begin
// the body.
constexpr std::array<std::string_view, 12> kHeadElements{"link",  "meta",   "head",    "base",
                                                         "html",  "style",  "title",   "script",
                                                         "bgsound", "noframes", "basefont", "noscript"};
// The subset whose contents are skipped up to their matching end tag, so a meta written inside
// them is never read.
constexpr std::array<std::string_view, 5> kRawHeadElements{"style", "title", "script", "noframes", "noscript"};

bool isHeadElement(std::string_view name) {
  return std::find(kHeadElements.begin(), kHeadElements.end(), name) != kHeadElements.end();
}
bool isRawHeadElement(std::string_view name) {
  return std::find(kRawHeadElements.begin(), kRawHeadElements.end(), name) != kRawHeadElements.end();
}

// Lower-case letters, digits and inner dashes, 1 to 32 bytes: "pdf-export" passes, while "PDF",
// "-x", "x-" and any 33-byte name fail.
bool validHelperName(std::string_view s) {
  if (s.empty() || s.size() > 32 || s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The value of the last attribute called `name`, or nullptr.
const std::string_view* lastAttribute(const html::Token& t, std::string_view name) {
  // Keeping the last match means a repeated attribute is judged by its final value.
  const std::string_view* found = nullptr;
  for (const html::Attribute& a : t.attributes)
    if (a.name == name) found = &a.value;
  return found;
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return detail::isHTMLSpace(c); });
}

}  // namespace

// A forward token walk with three modes: inside a raw element, inside template (depth counted so
// that nested templates close correctly), or at head level. Example: a declaring meta, then a
// template holding another declaration, then <p> yields only the first name; the nested one is
// skipped and <p> ends the walk.
std::vector<std::string> ReadHelperNames(std::string_view doc) {
  html::Options options;
  options.fragmentSwitches = true;  // script, style, title and the other raw-text contents come as text
  // Only the scan window is given to the tokenizer, so a declaration past kHelperScanBytes is
  // never seen.
  html::Tokenizer tokenizer(doc.substr(0, std::min(doc.size(), kHelperScanBytes)), options);

  std::vector<std::string> names;
  int templateDepth = 0;
  std::string rawElement;  // the raw head element we are inside, if any
  for (;;) {
    const html::Token& t = tokenizer.next();
    if (t.kind == html::TokenKind::EndOfFile) break;
    const bool start = t.kind == html::TokenKind::StartTag;  // self-closing tags are start tags too
    const bool end = t.kind == html::TokenKind::EndTag;

    if (!rawElement.empty()) {
      if (end && t.name == rawElement) rawElement.clear();
      continue;
    }
    if (templateDepth > 0) {
      if (start && t.name == "template") ++templateDepth;
      if (end && t.name == "template") --templateDepth;
      continue;
    }
    if (start) {
      if (t.name == "template") {
        templateDepth = 1;
      } else if (!isHeadElement(t.name)) {
        break;
      } else if (isRawHeadElement(t.name)) {
        rawElement = t.name;
      } else if (t.name == "meta") {
        const std::string_view* name = lastAttribute(t, "name");
        const std::string_view* content = lastAttribute(t, "content");
        // The name and content attributes must both be present, the name must be the helper
        // marker, and the value must pass validHelperName; duplicates are dropped, keeping
        // first-seen order.
        if (name && content && *name == "ferncast-helper" && validHelperName(*content) &&
            std::find(names.begin(), names.end(), *content) == names.end()) {
          names.emplace_back(*content);
          // Stops as soon as the cap is reached instead of reading further.
          if (names.size() == kMaxHelperNames) break;
        }
      }
      continue;
    }
    if (t.kind == html::TokenKind::Character) {
      // Only whitespace text may sit among head elements; any visible character ends the scan.
      if (!blank(t.data)) break;
      continue;
    }
    // These end tags close the head region; other end tags fall through and change nothing.
    if (end && (t.name == "head" || t.name == "body" || t.name == "html" || t.name == "br")) break;
    // Other end tags, comments and doctypes change nothing.
  }
  return names;
}

}  // namespace htmlutil
