// Byte-level edits and reads of a document's markup. The document is never parsed and re-serialised:
// whatever a page saved comes back byte for byte except for the small, well-delimited changes made
// here (attributes of the `<html` start tag, the read-only banner block).
//
// Every operation is a pure function of its inputs (GenerateFernCastID apart) and safe to call from
// any number of threads. Inputs are arbitrary bytes; an operation that does not find what it looks
// for returns its input unchanged or an empty result. All scans are single forward passes.
//
// The operations that edit a document take it by value and return it: pass it with std::move and it
// is edited in place (a document of tens of megabytes is then moved once within its own buffer, and
// returned as it came when nothing changes). Growth that does not fit the string's capacity costs one
// allocation of the final size; reading documents with a little spare capacity avoids it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace htmlutil {

// The comments that delimit the read-only banner block.
inline constexpr std::string_view kBannerStart = "<!--ferncast-banner-->";
inline constexpr std::string_view kBannerEnd = "<!--/ferncast-banner-->";

// How many declared helper names ReadHelperNames returns at most, and how much of the document it reads.
inline constexpr size_t kMaxHelperNames = 8;
inline constexpr size_t kHelperScanBytes = 524288;

// An attribute of the `<html` start tag as matched in its raw text: one or more HTML spaces, the name
// (ASCII letter case ignored), "=" with no blanks around it, then the value: a double-quoted run without
// double quotes, else a single-quoted run without single quotes, else a run of non-space bytes. Matches
// are found leftmost first and do not overlap; the leading spaces belong to the match.
struct AttrPattern {
  std::string_view name;  // lower case
};

constexpr AttrPattern attrPattern(std::string_view name) { return AttrPattern{name}; }

// The save token a page uses to save itself.
inline constexpr std::array<AttrPattern, 2> kTokenPatterns{attrPattern("savetoken"), attrPattern("ferncasttoken")};
// The document's stable identity; "ferncastid" is the older name, read and removed but never written.
inline constexpr std::array<AttrPattern, 2> kIdentityPatterns{attrPattern("documentid"), attrPattern("ferncastid")};

// --- Scanners -------------------------------------------------------------------------------------

// The index of the "<" of the first `<html` start tag ("<html" in any letter case followed by an HTML
// space or ">"), skipping comments only. An unterminated comment hides everything after it.
std::optional<size_t> findHTMLTagStart(std::string_view doc);

// The `<html` start tag: `start` is its "<", `end` the first ">" after "<html" that lies outside
// single or double quotes. The tag text is doc[start + 5, end).
struct TagRange {
  size_t start;
  size_t end;
};
std::optional<TagRange> findHTMLTagRange(std::string_view doc);

// The index of the "<" of the first `</html>` end tag (spaces allowed before ">") at or after `from`,
// skipping comments and the contents of script, style, textarea and title elements.
std::optional<size_t> findHTMLCloseTag(std::string_view doc, size_t from);

// --- Attributes of the <html start tag ------------------------------------------------------------

// Deletes every match of every pattern (pattern by pattern, in order) from the tag text, then puts
// ` name="value"` for each of `names` right after "<html", the value escaped for HTML ("&", "'", "<",
// ">" and the double quote as character references). Unchanged when there is no `<html` tag.
std::string injectAttr(std::string doc, std::span<const AttrPattern> patterns, std::string_view value,
                       std::span<const std::string_view> names);
// Deletes every match of every pattern from the tag text. Unchanged when there is no `<html` tag.
std::string stripAttr(std::string doc, std::span<const AttrPattern> patterns);
// The value of the first pattern (in list order) that matches the tag text: its first match, with the
// surrounding quotes dropped when quoted. Character references are not decoded. Empty when none.
std::string readAttr(std::string_view doc, std::span<const AttrPattern> patterns);

// --- Operations -----------------------------------------------------------------------------------

bool HasHTMLTag(std::string_view doc);
// An `<html` start tag and, after its closing ">", an `</html>` end tag.
bool IsCompleteHTMLDocument(std::string_view doc);

// Sets `savetoken` and `ferncasttoken` (same value) as the first attributes of the `<html` tag,
// replacing any earlier ones.
std::string InjectToken(std::string doc, std::string_view token);
std::string StripToken(std::string doc);
// Sets `documentid`, removing any `documentid` or legacy `ferncastid`.
std::string SetFernCastID(std::string doc, std::string_view id);
std::string StripFernCastID(std::string doc);
// `documentid`, else `ferncastid`, else empty.
std::string ReadFernCastID(std::string_view doc);

// Start marker + html + end marker.
std::string WrapBanner(std::string_view html);
// The block inserted right before the `</html>` end tag that follows the `<html` start tag, or at the
// end when there is none. Unchanged when there is no `<html` tag.
std::string InjectBanner(std::string doc, std::string_view block);
// Removes every block from a start marker through the first end marker after it. A start marker
// without an end marker after it stays, with everything that follows it.
std::string StripBanner(std::string doc);

// The helper programs a document declares in its head with `<meta name="ferncast-helper"
// content="...">`, in document order, each once, at most kMaxHelperNames. Only the first
// kHelperScanBytes bytes are read, and only up to the first visible content or body element;
// declarations inside template, script, style, title, noframes and noscript are ignored.
std::vector<std::string> ReadHelperNames(std::string_view doc);

// A new random version-4 UUID in lower case (36 characters).
util::Result<std::string> GenerateFernCastID();

}  // namespace htmlutil
