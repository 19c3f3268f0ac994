/*
 * Table-driven tests for how htmlutil finds the root html start tag and its close tag, and for how
 * it edits that tag and the banner block. The scan tests fix where the tag starts and ends, which
 * close tag counts, and when a document is complete. The edit tests cover inserting, reading and
 * stripping the token and identity attributes, and wrapping and removing the banner. Each case
 * pairs a document with its expected result, and a failure prints the document. The large tests
 * check that edits stay fast at 50 MiB and that a string passed in by move keeps its own buffer.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "htmlutil/htmlutil.hpp"

using namespace htmlutil;
using namespace std::string_literals;

namespace {

// Shorthand for an expected "not found" from the scanners that return std::optional<size_t>.
constexpr std::optional<size_t> none = std::nullopt;

}  // namespace

// The start is the offset of the '<' of the first html start tag outside comments, and the end is
// the offset of its closing '>'. For "<!DOCTYPE html><html lang=en>" the doctype is 15 bytes, so
// the start is 15, and the tag is 14 bytes, so the end is 15 + 13 = 28. The name must be followed
// by a space character (form feed included) or '>', so "<htmlx>" is passed over. A '>' inside a
// quoted value does not end the tag.
TEST(HtmlUtilScan, Range) {
  struct Case {
    std::string doc;
    std::optional<size_t> start, end;
  } cases[] = {
      {"", none, none},
      {"<html>", 0, 5},
      {"<!DOCTYPE html><html lang=en>", 15, 28},
      {"<!-- <html lang=\"x\"> --><html>", 24, 29},
      {"<!-- <html lang=\"x\"> <html>", none, none},  // unterminated comment hides the rest
      {"<!--><html>", none, none},                   // "-->" is looked for after "<!--"
      {"<htmlx><html\f>", 7, 13},
      {"<HTML\tLang=en>", 0, 13},
      {"<html data-x='a>b' lang=en>", 0, 26},
      {"<html a='x\"y' b=\"p'q\">", 0, 21},
      {"<html a=\"x>", 0, none},  // unterminated quote
      {"<html lang=en", 0, none},
      {"<html", none, none},
      {"x <html", none, none},
      {"<html\0>"s, none, none},
  };
  // The start is checked on its own because findHTMLTagStart can succeed where the range fails, as
  // in "<html a=\"x>". HasHTMLTag follows the full range, not just the start. The ASSERT ends the
  // test before r is dereferenced when presence disagrees.
  for (const auto& c : cases) {
    EXPECT_EQ(findHTMLTagStart(c.doc), c.start) << c.doc;
    auto r = findHTMLTagRange(c.doc);
    EXPECT_EQ(HasHTMLTag(c.doc), c.end.has_value()) << c.doc;
    ASSERT_EQ(r.has_value(), c.end.has_value()) << c.doc;
    if (c.end) {
      EXPECT_EQ(r->start, *c.start) << c.doc;
      EXPECT_EQ(r->end, *c.end) << c.doc;
    }
  }
}

// The result is the offset of the '<' of the first "</html" that is followed only by space
// characters and '>', outside comments and outside the bodies of script, style, textarea and
// title. For "<html><script>w(\"</html>\")</script></html>" the parts are 6 + 8 + 12 + 9 bytes, so
// the answer is 35. A raw-text body ends only at its own end tag, in any case. "<titles>" is not
// raw text.
TEST(HtmlUtilScan, CloseTag) {
  struct Case {
    std::string doc;
    std::optional<size_t> at;
  } cases[] = {
      {"<html></html>", 6},
      {"</html>", 0},
      {"<html></html \t\n\r\f>", 6},
      {"<html></HTML>", 6},
      {"<html></html foo></html>", 17},
      {"<html></html", none},
      {"<html><!-- </html> --></html>", 22},
      {"<html><!-- </html>", none},
      {"<html><script>w(\"</html>\")</script></html>", 35},
      {"<html><script></scripts></html></script></html>", 40},
      {"<html><SCRIPT type=x></Script ></html>", 31},
      {"<html><style></html></style/></html>", 29},
      {"<html><textarea></html></textarea></html>", 34},
      {"<html><title></html></title></html>", 28},
      {"<html><titles></html>", 14},   // not a raw-text element
      {"<html><script></html>", none},  // raw text never closed
      {"<html><script", none},
      {"<html><script></script", none},
  };
  // The second argument is where the scan begins: from 1 the "</html>" at 0 is not seen, and an
  // offset past the end yields none.
  for (const auto& c : cases) EXPECT_EQ(findHTMLCloseTag(c.doc, 0), c.at) << c.doc;
  EXPECT_EQ(findHTMLCloseTag("</html>", 1), none);
  EXPECT_EQ(findHTMLCloseTag("</html>", 100), none);
}

// A document counts as complete only when an accepted html close tag follows the html start tag. A
// close tag before the start, one with attributes, or one inside a script does not count.
TEST(HtmlUtilScan, CompleteDocument) {
  struct Case {
    std::string doc;
    bool complete;
  } cases[] = {
      {"<html></html>", true},
      {"<!DOCTYPE html>\n<html lang=en><body></body></html >\n", true},
      {"<html>", false},
      {"</html><html>", false},
      {"<html></html foo>", false},
      {"<html><script>x = '</html>'</script>", false},
      {"no markup", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCompleteHTMLDocument(c.doc), c.complete) << c.doc;
}

// Both attributes are written with the token right after "<html", keeping the tag name's case.
// Earlier copies of either name are removed together with their leading space, whatever their case
// or quoting. The token is escaped for a double-quoted value. A document without a complete html
// start tag comes back unchanged.
TEST(HtmlUtilAttr, InjectToken) {
  struct Case {
    std::string doc, token, want;
  } cases[] = {
      {"<html>", "T", "<html savetoken=\"T\" ferncasttoken=\"T\">"},
      {"<!DOCTYPE html><html lang=\"en\" savetoken=\"old\"><body>x</body></html>", "T",
       "<!DOCTYPE html><html savetoken=\"T\" ferncasttoken=\"T\" lang=\"en\"><body>x</body></html>"},
      {"<HTML SaveToken=Old\tferncastTOKEN='x' lang=en>", "T", "<HTML savetoken=\"T\" ferncasttoken=\"T\" lang=en>"},
      {"<!-- <html lang=\"x\"> --><html>", "T", "<!-- <html lang=\"x\"> --><html savetoken=\"T\" ferncasttoken=\"T\">"},
      {"<html data-x='a>b'>", "T", "<html savetoken=\"T\" ferncasttoken=\"T\" data-x='a>b'>"},
      {"<html savetoken=a savetoken=\"b\"\nsavetoken='c' ferncasttoken=d>", "T",
       "<html savetoken=\"T\" ferncasttoken=\"T\">"},
      {"<html>", "a&b'c<d>e\"f", "<html savetoken=\"a&amp;b&#39;c&lt;d&gt;e&#34;f\" ferncasttoken=\"a&amp;b&#39;c&lt;d&gt;e&#34;f\">"},
      // Not the attribute: blanks around "=", a longer name, a name that does not follow a space.
      {"<html savetoken = \"a\" savetokens=b data-savetoken=c savetoken=>", "T",
       "<html savetoken=\"T\" ferncasttoken=\"T\" savetoken = \"a\" savetokens=b data-savetoken=c savetoken=>"},
      // The patterns see the raw tag text, quotes of other attributes included; a value opened by a
      // quote that is never closed runs to the next space.
      {"<html a=' savetoken=\"x' b>", "T", "<html savetoken=\"T\" ferncasttoken=\"T\" a=' b>"},
      {"no html here <body>", "T", "no html here <body>"},
      {"<html lang=\"en", "T", "<html lang=\"en"},
  };
  for (const auto& c : cases) EXPECT_EQ(InjectToken(c.doc, c.token), c.want) << c.doc;
}

// Attributes are removed only inside the html start tag, in any case, with their leading space; a
// body tag is left alone. The "s" literals keep the embedded NUL, showing that an unquoted value
// runs to the next space whatever its bytes.
TEST(HtmlUtilAttr, Strip) {
  struct Case {
    std::string doc, tokensStripped, idsStripped;
  } cases[] = {
      {"<html savetoken=\"T\" ferncasttoken=\"T\" lang=en documentid=\"d\">", "<html lang=en documentid=\"d\">",
       "<html savetoken=\"T\" ferncasttoken=\"T\" lang=en>"},
      {"<HTML SAVETOKEN=abc>\n</HTML>", "<HTML>\n</HTML>", "<HTML SAVETOKEN=abc>\n</HTML>"},
      {"<html ferncastid='x' DocumentID=y ferncastid=z>", "<html ferncastid='x' DocumentID=y ferncastid=z>", "<html>"},
      {"<html savetoken=\xff\x00\x01 a>"s, "<html a>", "<html savetoken=\xff\x00\x01 a>"s},
      // Pattern by pattern: removing ferncasttoken joins " save" and "token=1" into a new savetoken
      // attribute, which stays because the savetoken pattern ran first.
      {"<html save ferncasttoken=\"q\"token=1>", "<html savetoken=1>", "<html save ferncasttoken=\"q\"token=1>"},
      {"<body savetoken=x>", "<body savetoken=x>", "<body savetoken=x>"},
  };
  // Each function is applied to the original document, never to the other's output.
  for (const auto& c : cases) {
    EXPECT_EQ(StripToken(c.doc), c.tokensStripped) << c.doc;
    EXPECT_EQ(StripFernCastID(c.doc), c.idsStripped) << c.doc;
  }
}

// The documentid value is read in preference to ferncastid, whatever their order. The first copy
// wins, and quotes are taken off without decoding entities. An unquoted value stops before '>'.
// Setting leaves one double-quoted documentid right after "<html" and drops every ferncastid.
// Without a complete html start tag, reading gives "" and setting changes nothing.
TEST(HtmlUtilAttr, Identity) {
  struct Case {
    std::string doc, read, afterSet;
  } cases[] = {
      {"<html documentid=\"a\" ferncastid=\"b\">", "a", "<html documentid=\"ID\">"},
      {"<html ferncastid=\"b\" documentid=\"a\">", "a", "<html documentid=\"ID\">"},
      {"<html lang=en ferncastid='b'>", "b", "<html documentid=\"ID\" lang=en>"},
      {"<html documentid=abc>", "abc", "<html documentid=\"ID\">"},  // the closing ">" is not part of the value
      {"<html documentid=\"x\" documentid=\"y\">", "x", "<html documentid=\"ID\">"},
      {"<html documentid='a\"b'>", "a\"b", "<html documentid=\"ID\">"},
      {"<html documentid=\"\">", "", "<html documentid=\"ID\">"},
      {"<html documentid=\" spaced \">", " spaced ", "<html documentid=\"ID\">"},
      {"<html documentid=&quot;x&#34;>", "&quot;x&#34;", "<html documentid=\"ID\">"},  // not decoded
      {"<html documentid=\"unclosed x>", "", "<html documentid=\"unclosed x>"},
      {"<html lang=en><body documentid=x>", "", "<html documentid=\"ID\" lang=en><body documentid=x>"},
      {"<!-- <html documentid=x> --><html>", "", "<!-- <html documentid=x> --><html documentid=\"ID\">"},
      {"plain text", "", "plain text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadFernCastID(c.doc), c.read) << c.doc;
    EXPECT_EQ(SetFernCastID(c.doc, "ID"), c.afterSet) << c.doc;
  }
  // readAttr tries the patterns in order, so savetoken wins over ferncasttoken even when that
  // comes first, and ferncasttoken is only the fallback.
  EXPECT_EQ(readAttr("<html savetoken=\"s\" ferncasttoken=f>", kTokenPatterns), "s");
  EXPECT_EQ(readAttr("<html ferncasttoken=f>", kTokenPatterns), "f");
}

// The block goes immediately before the first accepted close tag after the html start tag, or at
// the end when there is none. A document with no html start tag is unchanged. StripBanner must
// give back each input exactly, so injecting and stripping round-trip.
TEST(HtmlUtilBanner, InjectAndStrip) {
  const std::string block = WrapBanner("<div>B</div>");
  EXPECT_EQ(block, "<!--ferncast-banner--><div>B</div><!--/ferncast-banner-->");
  struct Case {
    std::string doc, injected;
  } cases[] = {
      {"<html><body>x</body></html>\n", "<html><body>x</body>" + block + "</html>\n"},
      {"<html><body>x", "<html><body>x" + block},
      {"<html><script>'</html>'</script></html >", "<html><script>'</html>'</script>" + block + "</html >"},
      {"</html><html>x", "</html><html>x" + block},
      {"<p>no html tag</p></html>", "<p>no html tag</p></html>"},
  };
  for (const auto& c : cases) {
    std::string got = InjectBanner(c.doc, block);
    EXPECT_EQ(got, c.injected) << c.doc;
    EXPECT_EQ(StripBanner(got), c.doc) << c.doc;
  }
}

// Each span runs from a start marker through the first end marker after it. Removal rescans joined
// text: in the last case, dropping the inner span joins "<!--fern" and "cast-banner-->" into a new
// start marker whose span is also removed, which leaves "z".
TEST(HtmlUtilBanner, Strip) {
  const std::string s(kBannerStart), e(kBannerEnd);
  struct Case {
    std::string doc, want;
  } cases[] = {
      {"a" + s + "x" + e + "b" + s + "y" + e + "c", "abc"},
      {"a" + s + "x", "a" + s + "x"},                          // start without end stays
      {"a" + s + "x" + e + "b" + s + "tail", "ab" + s + "tail"},
      {e + "a" + s, e + "a" + s},                              // end before start
      {s + s + "x" + e + e, e},                                // first end after the first start
      {"<!--fern" + s + "x" + e + "cast-banner-->y" + e + "z", "z"},  // the join spells a new start marker
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripBanner(c.doc), c.want) << c.doc;
}

// The checks pin the lowercase text form of a random (version 4) UUID. It is 36 bytes with dashes
// at 8, 13, 18 and 23, '4' at 14, and one of 8, 9, a or b at 19.
TEST(HtmlUtilIdentity, Generate) {
  auto a = GenerateFernCastID();
  auto b = GenerateFernCastID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& id : {*a, *b}) {
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23)
        EXPECT_EQ(id[i], '-') << id;
      else
        EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

// Documents at the save limit, and shapes that would make a careless scanner quadratic.
TEST(HtmlUtilLarge, FiftyMiB) {
  // The html tag carries one savetoken, which InjectToken must replace and StripToken must remove.
  const std::string head = "<!DOCTYPE html><html lang=en savetoken=old>";
  const size_t n = 50u << 20;
  std::string doc;
  doc.reserve(head.size() + n + 7);
  doc.append(head).append(n, 'x').append("</html>");
  // About 540,000 stray '<' bytes that open no tag, one every 97 bytes, so every scanner has to
  // reject them across the whole body.
  for (size_t i = head.size(); i < head.size() + n; i += 97) doc[i] = '<';
  const std::string_view body = std::string_view(doc).substr(head.size(), n);

  std::string page;
  page.reserve(doc.size() + 4096);  // room to grow: the edits below work in place
  page.assign(doc);
  // The 43-byte head grows to the 65-byte newHead; the n body bytes and the 7-byte "</html>" stay
  // as they were.
  page = InjectToken(std::move(page), "tok");
  const std::string newHead = "<!DOCTYPE html><html savetoken=\"tok\" ferncasttoken=\"tok\" lang=en>";
  ASSERT_EQ(page.size(), newHead.size() + n + 7);
  EXPECT_EQ(page.compare(0, newHead.size(), newHead), 0);
  EXPECT_TRUE(std::string_view(page).substr(newHead.size(), n) == body);
  // Completeness needs the final "</html>", so this walks past every stray '<'.
  EXPECT_TRUE(IsCompleteHTMLDocument(page));
  page = InjectBanner(std::move(page), WrapBanner("b"));
  // The banner lands after the whole body, right before the final "</html>".
  EXPECT_EQ(page.compare(newHead.size() + n, std::string::npos, WrapBanner("b") + "</html>"), 0);
  page = StripToken(StripBanner(std::move(page)));
  EXPECT_EQ(page.size(), doc.size() - 14);  // " savetoken=old" is gone too
  // Everything from "<html" onward now equals the original minus the 14 bytes of " savetoken=old".
  EXPECT_TRUE(std::string_view(page).substr(head.size() - 14) == std::string_view(doc).substr(head.size()));

  // No <html tag: every edit hands the document back untouched, in its own buffer.
  std::string plain = std::move(doc);
  // Blanking the head removes the only "<html", so no edit finds a tag to change.
  plain.replace(0, head.size(), head.size(), ' ');
  // Each function hands back the moved-in string itself when it changes nothing, so the data
  // pointer survives all five calls.
  const char* buffer = plain.data();
  plain = StripBanner(InjectBanner(SetFernCastID(StripToken(InjectToken(std::move(plain), "t")), "i"), "b"));
  EXPECT_EQ(plain.data(), buffer);
  EXPECT_EQ(plain.size(), head.size() + n + 7);
  EXPECT_FALSE(HasHTMLTag(plain));

  // Many attributes to remove, a start tag that never closes, many almost-matching raw-text end tags.
  std::string manyTokens = "<html";
  while (manyTokens.size() < (2u << 20)) manyTokens += " savetoken=x FernCastToken='y'";
  // About 70,000 pairs of 30 bytes each, removed in both spellings regardless of case.
  EXPECT_EQ(StripToken(manyTokens + "><body>"), "<html><body>");
  // The trailing unclosed quote means the start tag never ends, so nothing is injected.
  EXPECT_EQ(InjectToken(manyTokens + " a=\"", "t"), manyTokens + " a=\"");
  std::string scripts = "<html><script>";
  while (scripts.size() < (2u << 20)) scripts += "</scripts></scriptx";
  // Every "</scripts" and "</scriptx" must be rejected as a script end. The answer is the
  // "</html>" after the 9-byte "</script>".
  EXPECT_EQ(findHTMLCloseTag(scripts + "</script></html>", 0), scripts.size() + 9);
}

// Documents handed over by move are edited in their own buffer when it has room, and come back as
// they were handed over when nothing changes.
TEST(HtmlUtilLarge, EditsInPlace) {
  // The spare capacity lets the insertions grow the string without reallocating, which the final
  // pointer check depends on.
  std::string doc;
  doc.reserve(4096);
  doc = "<html lang=en savetoken=old><body>text</body></html>";
  const char* buffer = doc.data();
  doc = InjectToken(std::move(doc), "tok");
  EXPECT_EQ(doc, "<html savetoken=\"tok\" ferncasttoken=\"tok\" lang=en><body>text</body></html>");
  doc = SetFernCastID(std::move(doc), "id");
  doc = InjectBanner(std::move(doc), WrapBanner("b"));
  doc = StripBanner(std::move(doc));
  doc = StripToken(std::move(doc));
  doc = StripFernCastID(std::move(doc));
  // Nothing is left to remove here, so the string passes through untouched.
  doc = StripToken(std::move(doc));
  EXPECT_EQ(doc, "<html lang=en><body>text</body></html>");
  // All seven edits worked in the buffer reserved at the start.
  EXPECT_EQ(doc.data(), buffer);
}
