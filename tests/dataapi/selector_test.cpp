// The selector gate (refusals and rewriting), the post-filters and the engine's matching.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dataapi/extract.hpp"
#include "dataapi/selector.hpp"
#include "html/document.hpp"
#include "util/text.hpp"

namespace dataapi {
namespace {

// The tests assume the markup parses; value() is taken on the result and moved out.
html::Document parse(std::string_view markup) { return std::move(html::ParseBytes(markup).value()); }

// The matches of `sel` in `markup`, each as tag name plus its id attribute ("li#a"), joined by blanks.
std::string matchIds(std::string_view markup, std::string_view sel) {
  auto doc = parse(markup);
  auto c = compileSelector(sel);
  if (!c) return "ERROR: " + c.error().text();
  // Matching can fail even after compiling, as the case-folding check in CheckedAndFolding shows,
  // so both kinds of error become text.
  auto m = c->match(doc.root());
  if (!m) return "ERROR: " + m.error().text();
  std::string out;
  for (const auto* n : *m) {
    if (!out.empty()) out += ' ';
    // The tag name is printed as the engine reports it, which keeps the case of foreignObject.
    out += n->name();
    if (const auto id = n->attr("id")) {
      out += "#";
      out += *id;
    }
  }
  return out;
}

std::string refusal(std::string_view sel) {
  auto c = compileSelector(sel);
  // Success is reported as the word compiled, so every case compares one string.
  if (c) return "compiled";
  return c.error().text();
}

// Each refusal has its own reason: pseudo-classes that need browser state or that the engine
// lacks, pseudo-elements, :has() whose argument starts with a combinator even inside :not, an
// empty ^= value, the regular-expression operator, flags other than i, unreadable clauses, empty
// comma groups, a second positional pseudo or one that is not last, unmodelled characters, and
// white space that the two engines split differently. [lang=é] is refused without an i flag, so
// lang is compared case-insensitively by default.
TEST(SelectorGate, RefusesWithReasons) {
  struct Case {
    std::string sel, reason;
  } cases[] = {
      {"a:hover", "unsupported selector \"a:hover\": :hover is not supported: no server can observe hover state, so "
                  "this could only ever match nothing"},
      {"a:link", "unsupported selector \"a:link\": :link is not supported: no server can observe link state; use [href]"},
      {"p::before", "unsupported selector \"p::before\": pseudo-elements like ::before are not supported"},
      {"div:is(.x)", "unsupported selector \"div:is(.x)\": :is is not supported: the server's selector engine has no :is"},
      {"p:gt(1)", "unsupported selector \"p:gt(1)\": :gt is not supported: the server's selector engine has no :gt"},
      {"p:frob", "unsupported selector \"p:frob\": :frob is not supported"},
      {"p:", "unsupported selector \"p:\": : is not supported"},
      {"div:has(> p)", "unsupported selector \"div:has(> p)\": :has() with a combinator argument is not supported; use a "
                       "descendant selector"},
      {"div:not(:has( ~p))", "unsupported selector \"div:not(:has( ~p))\": :has() with a combinator argument is not "
                             "supported; use a descendant selector"},
      {"a[href^=\"\"]", "unsupported selector \"a[href^=\\\"\\\"]\": [href^=\"\"] means different things in the two engines"},
      {"a[href#=x]", "unsupported selector \"a[href#=x]\": the [attr#=…] regular-expression operator is not supported"},
      {"a[x=y q]", "unsupported selector \"a[x=y q]\": unknown attribute flag \"q\""},
      {"a[x=y ii]", "unsupported selector \"a[x=y ii]\": unknown attribute flag \"ii\""},
      {"a[x%=y]", "unsupported selector \"a[x%=y]\": unreadable attribute clause starting at offset 1"},
      {"a[x%y]", "unsupported selector \"a[x%y]\": unknown attribute operator in the clause starting at offset 1; the "
                  "supported operators are =, ~=, |=, ^=, $=, *= and !="},
      {"b, a[x", "unsupported selector \"b, a[x\": unreadable attribute clause starting at offset 2"},
      {"[title=\"\xc3\xa9\" i]", "unsupported selector \"[title=\\\"é\\\" i]\": case-insensitive matching on the non-ASCII "
                                  "value \"é\" is not supported; the two engines fold case differently"},
      {"[lang=\xc3\xa9]", "unsupported selector \"[lang=é]\": case-insensitive matching on the non-ASCII value \"é\" is not "
                          "supported; the two engines fold case differently"},
      {"a,,b", "unsupported selector \"a,,b\": empty selector group"},
      {"a,", "unsupported selector \"a,\": empty selector group"},
      {"li:eq(1):last", "unsupported selector \"li:eq(1):last\": only one positional pseudo (:first, :last, :eq, :nth) is "
                        "allowed per comma group"},
      {"li:first :contains(a)", "unsupported selector \"li:first :contains(a)\": :first is only supported at the end of a "
                                "selector"},
      {"li:not(:checked)", "unsupported selector \"li:not(:checked)\": :checked is only supported at the end of a selector"},
      {"a@href", "unsupported selector \"a@href\": the character '@' at offset 1 is not part of any selector syntax that "
                 "this gate models; it would reach the server's selector engine unclassified"},
      {"a = b", "unsupported selector \"a = b\": the character '=' at offset 2 is not part of any selector syntax that this "
                "gate models; it would reach the server's selector engine unclassified"},
      {"a\xc2\xa0" "b", "unsupported selector " + util::quote("a\xc2\xa0" "b") + ": the whitespace character '\\u00a0' at offset 1 ends a selector "
                       "for cheerio's parser but continues an identifier for the server's selector engine, so the two "
                       "engines would read a different selector"},
      {"a\vb", "unsupported selector \"a\\vb\": the whitespace character '\\v' at offset 1 ends a selector for cheerio's "
               "parser but continues an identifier for the server's selector engine, so the two engines would read a "
               "different selector"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.sel), c.reason) << c.sel;

  // These two messages are long, so only their fixed prefix is checked.
  EXPECT_TRUE(refusal("a /* c */").starts_with("unsupported selector \"a /* c */\": CSS comments are not supported: "));
  EXPECT_TRUE(refusal("a[x=y s]").starts_with(
      "unsupported selector \"a[x=y s]\": the [attr=value s] case-sensitivity flag is not supported: "));
  // Strings hide what would otherwise be refused.
  EXPECT_EQ(refusal("[title=\"a /* b */ @\"]"), "compiled");
  EXPECT_EQ(refusal("a[title=\"x\"]:contains(\"@=\")"), "compiled");
  // Every refusal is of the selector-failure family.
  auto c = compileSelector("a:hover");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().isSelectorFailure());
  // The engine's own parse errors are SelectorErrors.
  auto bad = compileSelector("a >");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Selector);
  EXPECT_TRUE(bad.error().text().starts_with("invalid selector \"a >\": ")) << bad.error().text();
  // Only the failure family is checked here, not which layer refuses each selector.
  for (auto s : {"a[", "a:nth-child(x)", ":not(", "a:first-child(1)", "#", "a..b", "ns|a", "a:nth-child(2n+1 of p)"}) {
    auto e = compileSelector(s);
    EXPECT_FALSE(e) << s;
    if (!e) {
      EXPECT_TRUE(e.error().isSelectorFailure()) << s;
    }
  }
}

// engineText is what the engine receives. Positional pseudos, :contains and a final :checked are
// stripped for post-filtering, one standing alone after a combinator leaves * in its place, and
// trailing space is trimmed. Values of type and rel gain an i flag, also inside :not, while an
// explicit i or a bare [type] is left as written.
TEST(SelectorGate, Rewrites) {
  struct Case {
    std::string sel, engine;
  } cases[] = {
      {":first", " *"},
      {"ul > :last", "ul > *"},
      {"li :eq(2)", "li *"},
      {"li:first", "li"},
      {"li:contains(a):first", "li"},
      {"input[type=CheckBox]", "input[type=CheckBox i]"},
      {"a[rel~=x]:not([type='a'])", "a[rel~=x i]:not([type='a' i])"},
      {"a[type=x i]", "a[type=x i]"},
      {"a[type]", "a[type]"},
      {"li:first   ", "li"},
      {"li  :checked:first", "li *"},
  };
  for (const auto& c : cases) {
    auto compiled = compileSelector(c.sel);
    ASSERT_TRUE(compiled) << c.sel << ": " << compiled.error().text();
    ASSERT_EQ(compiled->groups.size(), 1u);
    EXPECT_EQ(compiled->groups[0].engineText, c.engine) << c.sel;
  }
  auto blank = compileSelector(" \t\n");
  // White space alone compiles to zero groups, which PostFilters shows matches nothing.
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->groups.empty());
}

// There are two lists so that positional filters can be seen to count across the whole match list,
// not per parent.
constexpr std::string_view kList =
    "<ul id=u1><li id=a>alpha</li><li id=b>beta</li></ul><ul id=u2><li id=c>gamma a</li></ul><p id=p>x</p>";

// Positions index the combined match list: :eq(-1) counts from the end and + is allowed. An
// out-of-range, unreadable or overflowing number matches nothing instead of failing, and in "(
// 1px)" the leading number is read. Filters apply in written order, so :first:contains(g) gives
// nothing while :contains(g):first finds c. Several groups merge in document order without
// repeats.
TEST(SelectorGate, PostFilters) {
  struct Case {
    std::string sel, want;
  } cases[] = {
      {"li:first", "li#a"},
      {"li:last", "li#c"},
      {"li:eq(-1)", "li#c"},
      {"li:eq(1)", "li#b"},
      {"li:nth(+2)", "li#c"},
      {"li:eq(5)", ""},
      {"li:eq(-4)", ""},
      {"li:eq(x)", ""},
      {"li:eq( 1px)", "li#b"},
      {"li:eq(99999999999999999999)", ""},
      {"li:first:contains(a)", "li#a"},
      {"li:first:contains(g)", ""},
      {"li:contains(g):first", "li#c"},
      {"li:contains( a)", "li#c"},
      {"li:contains(\"a a\")", "li#c"},
      {"li:contains('ph')", "li#a"},
      {":first", "html"},
      {"ul > :last", "li#c"},
      {"li, p, ul", "ul#u1 li#a li#b ul#u2 li#c p#p"},
      {"p, li:first, li", "li#a li#b li#c p#p"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(matchIds(kList, c.sel), c.want) << c.sel;
  // Text containment counts descendants, so html and body match along with p#q; the
  // backslash-quote inside the quoted argument stands for a quote.
  EXPECT_EQ(matchIds("<p id=q>a\"b</p><p id=r>ab</p>", ":contains(\"a\\\"b\")"), "html body p#q");
}

TEST(SelectorGate, CheckedAndFolding) {
  constexpr std::string_view forms =
      "<input id=c1 type=CHECKBOX checked><input id=c2 type=checkbox><input id=r1 type=radio checked>"
      "<input id=t1 type=text checked>"
      "<select id=s1><option id=o1>a</option><option id=o2>b</option></select>"
      "<select id=s2 multiple><option id=o3>a</option></select>"
      "<select id=s3><option id=o4>a</option><option id=o5 selected>b</option></select>"
      "<select id=s4><optgroup><option id=o6>a</option></optgroup></select>";
  // :checked takes checkbox and radio inputs that have checked, with type compared without case,
  // but not a text input. Among options it takes the selected one or, in a single select with none
  // selected, the first; the multiple select and the option inside an optgroup give none.
  EXPECT_EQ(matchIds(forms, ":checked"), "input#c1 input#r1 option#o1 option#o5");
  EXPECT_EQ(matchIds(forms, "option:checked"), "option#o1 option#o5");
  EXPECT_EQ(matchIds(forms, "input[type=CheckBox]"), "input#c1 input#c2");
  // title is compared exactly unless the i flag asks for folding.
  EXPECT_EQ(matchIds("<div id=d title=foo></div>", "div[title=Foo]"), "");
  EXPECT_EQ(matchIds("<div id=d title=foo></div>", "div[title=Foo i]"), "div#d");
  // A folded attribute whose value in the page is non-ASCII makes the result unreliable.
  std::string got = matchIds("<a id=x rel=\"nofollow \xc3\xa9\">x</a><a id=y rel=nofollow>y</a>", "a[rel~=nofollow]");
  EXPECT_EQ(got, "ERROR: unsupported selector \"a[rel~=nofollow]\": the document's rel=\"nofollow é\" is non-ASCII and this "
                 "selector compares rel case-insensitively; the two engines fold case differently, so the result would "
                 "be unreliable");
  // The non-ASCII rel does not matter when the selector does not compare rel.
  EXPECT_EQ(matchIds("<a id=x rel=\"nof\xc3\xa9\">x</a><a id=y rel=nofollow>y</a>", "a[id=y]"), "a#y");
}

// Standard CSS results apply: p:nth-child(2n+1) gives p1 (child 1), p2 (child 3, after the span)
// and p4 (child 1 of its section). Class names are compared exactly (.A finds nothing) but tag
// names are not (DIV > P#p1). The escaped-hash group names no element, and the escaped id finds
// d2.
TEST(Engine, StandardSemantics) {
  constexpr std::string_view page =
      "<div id=d1 class='a b' data-x='Hello-World'><p id=p1 lang=en-US>1</p><span id=s1></span><p id=p2>2</p>"
      "<p id=p3 title=''>3</p></div><div id=d2><section id=x1><p id=p4>4</p></section></div>"
      "<svg id=g><foreignObject id=fo></foreignObject></svg>";
  struct Case {
    std::string sel, want;
  } cases[] = {
      {"#d1 > p", "p#p1 p#p2 p#p3"},
      {"p + span", "span#s1"},
      {"span ~ p", "p#p2 p#p3"},
      {"div p", "p#p1 p#p2 p#p3 p#p4"},
      {"div > p:first-child", "p#p1"},
      {"p:last-child", "p#p3 p#p4"},
      {"p:nth-child(2n+1)", "p#p1 p#p2 p#p4"},
      {"p:nth-child(odd)", "p#p1 p#p2 p#p4"},
      {"p:nth-last-child(1)", "p#p3 p#p4"},
      {"p:nth-of-type(2)", "p#p2"},
      {"p:nth-last-of-type(-n+2)", "p#p2 p#p3 p#p4"},
      {"p:only-of-type", "p#p4"},
      {"p:only-child", "p#p4"},
      {"span:first-of-type:last-of-type", "span#s1"},
      {":root", "html"},
      {".a.b", "div#d1"},
      {".A", ""},
      {"[data-x|=Hello]", "div#d1"},
      {"[lang|=en]", "p#p1"},
      {"[data-x^=Hell][data-x$=World][data-x*=o-W]", "div#d1"},
      {"[data-x=hello-world i]", "div#d1"},
      {"[title]", "p#p3"},
      {"p[title!=x]", "p#p1 p#p2 p#p3 p#p4"},
      {"[class~=b]", "div#d1"},
      {"div:has(p)", "div#d1 div#d2"},
      {"div:has(section p)", "div#d2"},
      {"section:has(section p)", ""},
      {"div:not(:has(section))", "div#d1"},
      {"p:not(#p1, #p2)", "p#p3 p#p4"},
      {"div:not(div p) > p:not(:nth-child(3))", "p#p1 p#p3"},
      {"DIV > P#p1", "p#p1"},
      {"foreignObject", "foreignObject#fo"},
      {"\\#d1, #\\64 2", "div#d2"},
  };
  for (const auto& c : cases) EXPECT_EQ(matchIds(page, c.sel), c.want) << c.sel;
}

TEST(Engine, FindIsGlobalForAncestors) {
  // Matching below an element still sees that element's ancestors, as standard selector matching does.
  auto doc = parse("<div><section id=s><p id=a>x</p></section></div>");
  auto sec = Find(doc.root(), "section", false);
  ASSERT_TRUE(sec);
  ASSERT_EQ(sec->size(), 1u);
  // The descendant combinator reaches the div above the section, outside the subtree being
  // searched.
  auto inner = Find(sec->front(), "div p", false);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->size(), 1u);
  // Matches come only from below the context element, so the element itself is never returned even
  // when it fits.
  auto self = Find(sec->front(), "section", false);
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->empty());  // never the element itself
}

// The bound is one second in optimised builds; sanitizer builds run several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kStressBoundMs = 5000;
#else
constexpr long kStressBoundMs = 1000;
#endif

// On a flat page of 5000 p each holding a span, and on 10000 nested divs around one b, nested :has
// and :not chains must finish within the bound on both shapes.
TEST(Engine, NestedHasAndNotStayLinear) {
  // 10,000 elements, both flat and deeply nested.
  std::string flat = "<div>";
  for (int i = 0; i < 5000; ++i) flat += "<p><span>x</span></p>";
  flat += "</div>";
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<div>";
  deep += "<b>x</b>";
  for (const std::string* page : {&flat, &deep}) {
    auto doc = parse(*page);
    for (auto sel : {"div:has(:has(:has(span)))", "*:not(:has(:not(:has(b))))", ":has(div div div:has(b)) > div",
                     "div:has(div:not(:has(p:not(:has(span:not(:has(*)))))))", "div div div div div b"}) {
      // Only Find is timed; parsing the page falls outside the measured span.
      auto start = std::chrono::steady_clock::now();
      auto r = Find(doc.root(), sel, false);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      ASSERT_TRUE(r) << sel << ": " << r.error().text();
      EXPECT_LT(ms, kStressBoundMs) << sel << (page == &flat ? " (flat)" : " (deep)");
    }
  }
}

}  // namespace
}  // namespace dataapi

namespace dataapi {
namespace {

// Selectors of up to a megabyte, typed or generated to hurt: each answers (mostly with a refusal) in
// about linear time and without deep recursion.
TEST(SelectorGate, HostileSelectorsFailQuickly) {
  auto doc = html::ParseBytes("<ul><li>a</li></ul>").value();
  // The inputs are a mebibyte of commas (all empty groups), 20000 unclosed and closed :not(
  // levels, a 200000-step descendant chain, 40 nested :has, and long runs of single characters.
  const std::string mib(1 << 20, ',');
  std::string nested;
  for (int i = 0; i < 20000; ++i) nested += ":not(";
  std::string nestedClosed = nested + "a" + std::string(20000, ')');
  std::string compounds;
  for (int i = 0; i < 200000; ++i) compounds += "a ";
  std::string hasDeep;
  for (int i = 0; i < 40; ++i) hasDeep += "div:has(";
  hasDeep += "p" + std::string(40, ')');
  for (const std::string& sel : {mib, nested, nestedClosed, compounds, hasDeep, std::string(100000, '['),
                                 std::string(100000, '"'), std::string(100000, '\\'), std::string(50000, '(') + "a",
                                 std::string("a:contains(") + std::string(100000, 'x'), std::string(300000, 'a')}) {
    auto start = std::chrono::steady_clock::now();
    auto r = Find(doc.root(), sel, false);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The bound is twice the matching bound; a selector may still succeed, and only a failure must
    // belong to the selector-failure family.
    EXPECT_LT(ms, 2 * kStressBoundMs) << sel.substr(0, 40);
    if (!r) {
      EXPECT_TRUE(r.error().isSelectorFailure()) << sel.substr(0, 40);
    }
  }
  // The closed 20000-level nesting is refused with the engine's Selector kind, not as a gate
  // refusal.
  auto tooDeep = compileSelector(nestedClosed);
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().kind(), ErrorKind::Selector);
}

}  // namespace
}  // namespace dataapi
