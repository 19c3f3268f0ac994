// Element names the tree builder branches on, interned as small integers, and the name tables of
// foreign content (SVG case adjustments, namespaced attributes) and of quirks-mode doctypes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace html::detail {

// Known lower-case element names. Other names get ids from kTagCount upwards, per parse.
#define FERNCAST_HTML_TAGS(X)                                                                          \
  X(a, "a") X(address, "address") X(annotation_xml, "annotation-xml") X(applet, "applet")              \
  X(area, "area") X(article, "article") X(aside, "aside") X(b, "b") X(base, "base")                     \
  X(basefont, "basefont") X(bgsound, "bgsound") X(big, "big") X(blockquote, "blockquote")               \
  X(body, "body") X(br, "br") X(button, "button") X(caption, "caption") X(center, "center")            \
  X(code, "code") X(col, "col") X(colgroup, "colgroup") X(dd, "dd") X(desc, "desc")                     \
  X(details, "details") X(dialog, "dialog") X(dir, "dir") X(div, "div") X(dl, "dl") X(dt, "dt")         \
  X(em, "em") X(embed, "embed") X(fieldset, "fieldset") X(figcaption, "figcaption")                    \
  X(figure, "figure") X(font, "font") X(footer, "footer") X(foreignobject, "foreignobject")            \
  X(form, "form") X(frame, "frame") X(frameset, "frameset") X(h1, "h1") X(h2, "h2") X(h3, "h3")         \
  X(h4, "h4") X(h5, "h5") X(h6, "h6") X(head, "head") X(header, "header") X(hgroup, "hgroup")           \
  X(hr, "hr") X(html, "html") X(i, "i") X(iframe, "iframe") X(image, "image") X(img, "img")            \
  X(input, "input") X(keygen, "keygen") X(li, "li") X(link, "link") X(listing, "listing")              \
  X(main, "main") X(malignmark, "malignmark") X(marquee, "marquee") X(math, "math")                    \
  X(menu, "menu") X(meta, "meta") X(mglyph, "mglyph") X(mi, "mi") X(mn, "mn") X(mo, "mo")              \
  X(ms, "ms") X(mtext, "mtext") X(nav, "nav") X(nobr, "nobr") X(noembed, "noembed")                    \
  X(noframes, "noframes") X(noscript, "noscript") X(object, "object") X(ol, "ol")                      \
  X(optgroup, "optgroup") X(option, "option") X(p, "p") X(param, "param") X(plaintext, "plaintext")    \
  X(pre, "pre") X(rb, "rb") X(rp, "rp") X(rt, "rt") X(rtc, "rtc") X(ruby, "ruby") X(s, "s")            \
  X(script, "script") X(search, "search") X(section, "section") X(select, "select")                   \
  X(small, "small") X(source, "source") X(span, "span") X(strike, "strike") X(strong, "strong")       \
  X(style, "style") X(sub, "sub") X(summary, "summary") X(sup, "sup") X(svg, "svg")                    \
  X(table, "table") X(tbody, "tbody") X(td, "td") X(template_, "template") X(textarea, "textarea")     \
  X(tfoot, "tfoot") X(th, "th") X(thead, "thead") X(title, "title") X(tr, "tr") X(track, "track")     \
  X(tt, "tt") X(u, "u") X(ul, "ul") X(var, "var") X(wbr, "wbr") X(xmp, "xmp")

namespace tag {
enum : uint32_t {
  kUnknown = 0,
#define FERNCAST_TAG_ENUM(id, str) id,
  FERNCAST_HTML_TAGS(FERNCAST_TAG_ENUM)
#undef FERNCAST_TAG_ENUM
  kTagCount
};
}  // namespace tag

// The id of a known lower-case name, or tag::kUnknown.
uint32_t knownTagId(std::string_view lowerName);

// The SVG element name for a lower-case tag name ("foreignobject" -> "foreignObject"); the name
// itself when it needs no adjustment.
std::string_view adjustSvgTagName(std::string_view lowerName);
// The SVG attribute name for a lower-case attribute name ("viewbox" -> "viewBox").
std::string_view adjustSvgAttributeName(std::string_view lowerName);

// A foreign attribute split into prefix and local name ("xlink:href" -> {"xlink", "href"}).
struct ForeignAttr {
  bool adjusted = false;
  std::string_view prefix;
  std::string_view local;
};
ForeignAttr adjustForeignAttribute(std::string_view lowerName);

// Whether a doctype puts the document in quirks mode.
bool doctypeQuirks(bool forceQuirks, bool hasName, std::string_view name, bool hasPublic,
                   std::string_view publicId, bool hasSystem, std::string_view systemId);

}  // namespace html::detail
