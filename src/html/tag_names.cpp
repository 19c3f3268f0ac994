// Name tables of the tree builder.
#include "html/tag_names.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace html::detail {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Sorted by the first member, for binary search.
constexpr Pair kSvgTags[] = {
    {"altglyph", "altGlyph"},
    {"altglyphdef", "altGlyphDef"},
    {"altglyphitem", "altGlyphItem"},
    {"animatecolor", "animateColor"},
    {"animatemotion", "animateMotion"},
    {"animatetransform", "animateTransform"},
    {"clippath", "clipPath"},
    {"feblend", "feBlend"},
    {"fecolormatrix", "feColorMatrix"},
    {"fecomponenttransfer", "feComponentTransfer"},
    {"fecomposite", "feComposite"},
    {"feconvolvematrix", "feConvolveMatrix"},
    {"fediffuselighting", "feDiffuseLighting"},
    {"fedisplacementmap", "feDisplacementMap"},
    {"fedistantlight", "feDistantLight"},
    {"fedropshadow", "feDropShadow"},
    {"feflood", "feFlood"},
    {"fefunca", "feFuncA"},
    {"fefuncb", "feFuncB"},
    {"fefuncg", "feFuncG"},
    {"fefuncr", "feFuncR"},
    {"fegaussianblur", "feGaussianBlur"},
    {"feimage", "feImage"},
    {"femerge", "feMerge"},
    {"femergenode", "feMergeNode"},
    {"femorphology", "feMorphology"},
    {"feoffset", "feOffset"},
    {"fepointlight", "fePointLight"},
    {"fespecularlighting", "feSpecularLighting"},
    {"fespotlight", "feSpotLight"},
    {"fetile", "feTile"},
    {"feturbulence", "feTurbulence"},
    {"foreignobject", "foreignObject"},
    {"glyphref", "glyphRef"},
    {"lineargradient", "linearGradient"},
    {"radialgradient", "radialGradient"},
    {"textpath", "textPath"},
};

// Must stay sorted by the first member, like kSvgTags: lookup's lower_bound relies on the order,
// and an entry out of place can be missed and its name left unadjusted.
constexpr Pair kSvgAttrs[] = {
    {"attributename", "attributeName"},
    {"attributetype", "attributeType"},
    {"basefrequency", "baseFrequency"},
    {"baseprofile", "baseProfile"},
    {"calcmode", "calcMode"},
    {"clippathunits", "clipPathUnits"},
    {"diffuseconstant", "diffuseConstant"},
    {"edgemode", "edgeMode"},
    {"filterunits", "filterUnits"},
    {"glyphref", "glyphRef"},
    {"gradienttransform", "gradientTransform"},
    {"gradientunits", "gradientUnits"},
    {"kernelmatrix", "kernelMatrix"},
    {"kernelunitlength", "kernelUnitLength"},
    {"keypoints", "keyPoints"},
    {"keysplines", "keySplines"},
    {"keytimes", "keyTimes"},
    {"lengthadjust", "lengthAdjust"},
    {"limitingconeangle", "limitingConeAngle"},
    {"markerheight", "markerHeight"},
    {"markerunits", "markerUnits"},
    {"markerwidth", "markerWidth"},
    {"maskcontentunits", "maskContentUnits"},
    {"maskunits", "maskUnits"},
    {"numoctaves", "numOctaves"},
    {"pathlength", "pathLength"},
    {"patterncontentunits", "patternContentUnits"},
    {"patterntransform", "patternTransform"},
    {"patternunits", "patternUnits"},
    {"pointsatx", "pointsAtX"},
    {"pointsaty", "pointsAtY"},
    {"pointsatz", "pointsAtZ"},
    {"preservealpha", "preserveAlpha"},
    {"preserveaspectratio", "preserveAspectRatio"},
    {"primitiveunits", "primitiveUnits"},
    {"refx", "refX"},
    {"refy", "refY"},
    {"repeatcount", "repeatCount"},
    {"repeatdur", "repeatDur"},
    {"requiredextensions", "requiredExtensions"},
    {"requiredfeatures", "requiredFeatures"},
    {"specularconstant", "specularConstant"},
    {"specularexponent", "specularExponent"},
    {"spreadmethod", "spreadMethod"},
    {"startoffset", "startOffset"},
    {"stddeviation", "stdDeviation"},
    {"stitchtiles", "stitchTiles"},
    {"surfacescale", "surfaceScale"},
    {"systemlanguage", "systemLanguage"},
    {"tablevalues", "tableValues"},
    {"targetx", "targetX"},
    {"targety", "targetY"},
    {"textlength", "textLength"},
    {"viewbox", "viewBox"},
    {"viewtarget", "viewTarget"},
    {"xchannelselector", "xChannelSelector"},
    {"ychannelselector", "yChannelSelector"},
    {"zoomandpan", "zoomAndPan"},
};

// lower_bound finds the first entry whose name is not less than key, and the equality check
// confirms it. A miss returns key itself, so the result can point into the caller's string. For
// "viewbox" the result is "viewBox", and for "width" it is "width".
template <size_t N>
std::string_view lookup(const Pair (&table)[N], std::string_view key) {
  auto it = std::lower_bound(std::begin(table), std::end(table), key,
                             [](const Pair& p, std::string_view k) { return p.first < k; });
  return it != std::end(table) && it->first == key ? it->second : key;
}

// ASCII-only folding: 'A' (65) becomes 'a' (97). Bytes outside A–Z, including every non-ASCII
// byte, compare as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// Both sides are folded, so the case of the table entries does not matter. An empty prefix always
// matches, and a prefix longer than s never does.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != lower(prefix[i])) return false;
  return true;
}

// Equal length plus a folded prefix match over the whole of b amounts to folded equality.
bool equalsFold(std::string_view a, std::string_view b) { return a.size() == b.size() && startsWithFold(a, b); }

// Matched with startsWithFold in a linear scan, so the entries may appear in any order; the public
// id only needs to begin with one of them.
constexpr std::string_view kQuirksPublicPrefixes[] = {
    "+//silmaril//dtd html pro v0r11 19970101//",
    "-//as//dtd html 3.0 aswedit + extensions//",
    "-//advasoft ltd//dtd html 3.0 aswedit + extensions//",
    "-//ietf//dtd html 2.0 level 1//",
    "-//ietf//dtd html 2.0 level 2//",
    "-//ietf//dtd html 2.0 strict level 1//",
    "-//ietf//dtd html 2.0 strict level 2//",
    "-//ietf//dtd html 2.0 strict//",
    "-//ietf//dtd html 2.0//",
    "-//ietf//dtd html 2.1e//",
    "-//ietf//dtd html 3.0//",
    "-//ietf//dtd html 3.2 final//",
    "-//ietf//dtd html 3.2//",
    "-//ietf//dtd html 3//",
    "-//ietf//dtd html level 0//",
    "-//ietf//dtd html level 1//",
    "-//ietf//dtd html level 2//",
    "-//ietf//dtd html level 3//",
    "-//ietf//dtd html strict level 0//",
    "-//ietf//dtd html strict level 1//",
    "-//ietf//dtd html strict level 2//",
    "-//ietf//dtd html strict level 3//",
    "-//ietf//dtd html strict//",
    "-//ietf//dtd html//",
    "-//metrius//dtd metrius presentational//",
    "-//microsoft//dtd internet explorer 2.0 html strict//",
    "-//microsoft//dtd internet explorer 2.0 html//",
    "-//microsoft//dtd internet explorer 2.0 tables//",
    "-//microsoft//dtd internet explorer 3.0 html strict//",
    "-//microsoft//dtd internet explorer 3.0 html//",
    "-//microsoft//dtd internet explorer 3.0 tables//",
    "-//netscape comm. corp.//dtd html//",
    "-//netscape comm. corp.//dtd strict html//",
    "-//o'reilly and associates//dtd html 2.0//",
    "-//o'reilly and associates//dtd html extended 1.0//",
    "-//o'reilly and associates//dtd html extended relaxed 1.0//",
    "-//sq//dtd html 2.0 hotmetal + extensions//",
    "-//softquad software//dtd hotmetal pro 6.0::19990601::extensions to html 4.0//",
    "-//softquad//dtd hotmetal pro 4.0::19971010::extensions to html 4.0//",
    "-//spyglass//dtd html 2.0 extended//",
    "-//sun microsystems corp.//dtd hotjava html//",
    "-//sun microsystems corp.//dtd hotjava strict html//",
    "-//w3c//dtd html 3 1995-03-24//",
    "-//w3c//dtd html 3.2 draft//",
    "-//w3c//dtd html 3.2 final//",
    "-//w3c//dtd html 3.2//",
    "-//w3c//dtd html 3.2s draft//",
    "-//w3c//dtd html 4.0 frameset//",
    "-//w3c//dtd html 4.0 transitional//",
    "-//w3c//dtd html experimental 19960712//",
    "-//w3c//dtd html experimental 970421//",
    "-//w3c//dtd w3 html//",
    "-//w3o//dtd w3 html 3.0//",
    "-//webtechs//dtd mozilla html 2.0//",
    "-//webtechs//dtd mozilla html//",
};

}  // namespace

// The map is built once, on the first call, from the name list macro. Its keys view string
// literals, so they stay valid for the program's life. Lookup is exact, so "div" gives tag::div
// and "DIV" gives tag::kUnknown.
uint32_t knownTagId(std::string_view lowerName) {
  static const std::unordered_map<std::string_view, uint32_t> table = [] {
    std::unordered_map<std::string_view, uint32_t> m;
// Each X(id, str) entry becomes m.emplace(str, tag::id); the ids follow the list order starting
// from 1, since kUnknown takes 0.
#define FERNCAST_TAG_ENTRY(id, str) m.emplace(str, tag::id);
    FERNCAST_HTML_TAGS(FERNCAST_TAG_ENTRY)
#undef FERNCAST_TAG_ENTRY
    return m;
  }();
  auto it = table.find(lowerName);
  return it == table.end() ? tag::kUnknown : it->second;
}

// For example, "clippath" gives "clipPath", and names absent from kSvgTags come back unchanged.
std::string_view adjustSvgTagName(std::string_view lowerName) { return lookup(kSvgTags, lowerName); }

std::string_view adjustSvgAttributeName(std::string_view lowerName) { return lookup(kSvgAttrs, lowerName); }

// Returns adjusted together with a prefix and local name for the recognised forms, and a default,
// unadjusted value otherwise. Comparisons are exact, so the name must already be lower-case. The
// returned views point into n or into string literals.
ForeignAttr adjustForeignAttribute(std::string_view n) {
  static constexpr std::string_view kXlink[] = {"actuate", "arcrole", "href", "role", "show", "title", "type"};
  if (n.starts_with("xlink:")) {
    // Drops the six bytes of "xlink:"; an xlink: name outside kXlink, such as "xlink:foo", is not
    // adjusted.
    std::string_view local = n.substr(6);
    for (std::string_view k : kXlink)
      if (local == k) return {true, "xlink", local};
    return {};
  }
  // "xml:lang" becomes prefix "xml" and local "lang" by dropping the four bytes of "xml:".
  if (n == "xml:lang" || n == "xml:space") return {true, "xml", n.substr(4)};
  // A bare xmlns gets an empty prefix with local "xmlns", while "xmlns:xlink" below gets prefix
  // "xmlns" and local "xlink".
  if (n == "xmlns") return {true, "", "xmlns"};
  if (n == "xmlns:xlink") return {true, "xmlns", "xlink"};
  return {};
}

// The checks run in order, and the first one that holds returns true. The name comparison is
// exact, so only a lower-case "html" avoids quirks here, while public and system ids compare with
// ASCII case folding.
bool doctypeQuirks(bool forceQuirks, bool hasName, std::string_view name, bool hasPublic,
                   std::string_view publicId, bool hasSystem, std::string_view systemId) {
  if (forceQuirks || !hasName || name != "html") return true;
  if (hasPublic) {
    // These are whole-id matches, unlike the prefix list below.
    if (equalsFold(publicId, "-//W3O//DTD W3 HTML Strict 3.0//EN//") ||
        equalsFold(publicId, "-/W3C/DTD HTML 4.0 Transitional/EN") || equalsFold(publicId, "HTML"))
      return true;
    for (std::string_view prefix : kQuirksPublicPrefixes)
      if (startsWithFold(publicId, prefix)) return true;
    // These two prefixes force quirks only when there is no system id. With one present, for
    // example "-//W3C//DTD HTML 4.01 Transitional//EN" plus any system id, the checks fall through
    // to the system id test.
    if (!hasSystem && (startsWithFold(publicId, "-//W3C//DTD HTML 4.01 Frameset//") ||
                       startsWithFold(publicId, "-//W3C//DTD HTML 4.01 Transitional//")))
      return true;
  }
  // This test runs whether or not a public id is present.
  if (hasSystem && equalsFold(systemId, "http://www.ibm.com/data/dtd/v11/ibmxhtml1-transitional.dtd")) return true;
  // No rule matched, as for "<!DOCTYPE html>" with no public or system id, so there are no quirks.
  return false;
}

}  // namespace html::detail
