// Extraction: rules applied to parsed pages, property and attribute reads, rules tags and failures.
#include <gtest/gtest.h>

#include <string>

#include "dataapi/extract.hpp"
#include "dataapi/rules.hpp"
#include "html/document.hpp"

namespace dataapi {
namespace {

// The JSON of `rules` applied to `markup`, or "ERROR <kind>: <text>".
std::string extract(std::string_view markup, std::string_view rules) {
  auto doc = html::ParseBytes(markup);
  if (!doc) return "PARSE ERROR";
  // Rules go through the relaxed reader, which is why the cases can write bare words such as h1 or
  // li[] without quotes.
  auto r = ParseRelaxed(rules);
  if (!r) return "ERROR rules: " + r.error().text();
  // extractAt fills this with the object keys it descends through; the depth failure in the
  // Failures test prints them joined by dots, outermost key first.
  std::vector<std::string> path;
  auto v = extractAt(*doc, doc->root(), *r, 0, path);
  // The kind is printed as its integer, so expectations such as "ERROR 2" rely on the order of the
  // ErrorKind enumerators: in these cases 1 is an engine parse error, 2 a gate refusal and 3 the
  // depth cap.
  if (!v) return "ERROR " + std::to_string(static_cast<int>(v.error().kind())) + ": " + v.error().text();
  return Marshal(*v).value();
}

// One page holds every construct the cases probe: an h1 whose surrounding space is trimmed, list
// items with and without attributes, empty and missing attributes, form controls, a hidden
// paragraph with entities, and template, cms-template and script content that selector rules do
// not reach.
constexpr std::string_view kPage =
    "<!DOCTYPE html><html><head><title>T</title></head><body>"
    "<h1>\xc2\xa0 Main title\n</h1>"
    "<ul><li id=a title=first>One</li><li id=b>Two <b>bold</b></li></ul>"
    "<a id=l href='/x?a=1&amp;b=2' alt=''>link</a><span id=e title=''></span>"
    "<form><input id=c1 type=checkbox><input id=t type=text value=v required>"
    "<select><option>Opt A</option><option value=b selected>B</option></select></form>"
    "<p hidden class='c d'>a &amp; b&nbsp;c</p>"
    "<template><p class=tp>inside</p></template>"
    "<div cms-template><span class=cms>hidden</span></div>"
    "<script data-rules-name=api data-rules-version=1>{t:h1}</script>"
    "</body></html>";

// In these cases a string selector gives the trimmed text of its first match or null, a non-string
// value gives null, and a key named __proto__ is dropped. A list whose first element is a selector
// gives one item per match, built from its second element, and [] when the first element is not a
// string. Attribute reads follow DOM properties: href is entity-decoded, checked reads "false",
// and an unchecked checkbox's value reads "on".
TEST(Extract, RulesShapes) {
  struct Case {
    std::string rules, want;
  } cases[] = {
      {"h1", R"("Main title")"},
      {R"({"x":1})", R"({"x":null})"},
      {R"({"__proto__":"h1","t":"h1"})", R"({"t":"Main title"})"},
      {"{items:['li', {n:'.', id:'@id'}]}", R"({"items":[{"n":"One","id":"a"},{"n":"Two bold","id":"b"}]})"},
      {"{items:['dl dt', {n:'.'}]}", R"({"items":[]})"},
      {"{items:['li']}", R"({"items":[null,null]})"},
      {"{items:[]}", R"({"items":[]})"},
      {"{items:[1,'li']}", R"({"items":[]})"},
      {"['li', 'b']", R"([null,"bold"])"},
      {"li[]", R"(["One","Two bold"])"},
      {"{a:'ul li:first@title', b:'li@title', c:'li:eq(1)@title'}", R"({"a":"first","b":"first","c":null})"},
      {"{h:'a@href', alt:'a@alt', title:'a@title', et:'#e@title', ed:'#e@data-x', nt:'a@nodeType', tag:'a@tagName'}",
       R"({"h":"/x?a=1&b=2","alt":null,"title":null,"et":"","ed":null,"nt":"1","tag":"A"})"},
      {"{v:'#c1@value', c:'#c1@checked', r:'#t@required', ro:'#t@readOnly', ty:'#t@type', tv:'#t@value'}",
       R"({"v":"on","c":"false","r":"required","ro":"false","ty":"text","tv":"v"})"},
      {"{o:'option@value', s:'option:checked@value', sel:'option:last@selected'}", R"({"o":"Opt A","s":"b","sel":"true"})"},
      {"{h:'p@hidden', cls:'p@className', in:'p@innerHTML', out:'p@outerHTML', dataset:'p@dataset'}",
       R"({"h":"hidden","cls":"c d","in":"a &amp; b&nbsp;c","out":"<p hidden=\"\" class=\"c d\">a &amp; b&nbsp;c</p>","dataset":null})"},
      {"{t:'template@innerHTML', tt:'template', tp:'template p', cms:'.cms', s:'script'}",
       R"({"t":"<p class=\"tp\">inside</p>","tt":"","tp":null,"cms":null,"s":null})"},
      {"{dot:'.'}", "{\"dot\":\"T\xc2\xa0 Main title\\nOneTwo boldlinkOpt ABa & b\xc2\xa0" "chidden{t:h1}\"}"},
      {"{n:'@nodeType', name:'@nodeName'}", R"({"n":"9","name":null})"},
      {R"({"2":"h1","1":"title","b":"h1"})", R"({"1":"T","2":"Main title","b":"Main title"})"},
      {"{x:'li:contains(bold)@id', y:'li, h1'}", R"({"x":"b","y":"Main title"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract(kPage, c.rules), c.want) << c.rules;
}

TEST(Extract, Failures) {
  EXPECT_EQ(extract(kPage, "li@title[]"),
            "ERROR 2: unsupported selector \"li@title\": a list rule cannot read an attribute: \"sel@name[]\" is not "
            "supported by either engine. Use the array form, which reads one object per match: [\"sel\", {\"name\": "
            "\"@name\"}]");
  // Only a prefix is compared, so the wording after the pseudo-class name can change without
  // breaking the test.
  EXPECT_EQ(extract(kPage, "li:hover[]").substr(0, 44), "ERROR 2: unsupported selector \"li:hover\": :h");
  // A selector that passes the gate but fails in the engine reports kind 1, not the gate's kind 2.
  EXPECT_EQ(extract(kPage, "{a:'li >'}").substr(0, 37), "ERROR 1: invalid selector \"li >\": exp");

  std::string deep = "h1", deeper = "h1";
  // After these loops deep is {k19:{k18:…{k0:h1}}}, 20 objects, and deeper adds k20 around it, 21
  // objects.
  for (int i = 0; i < 20; ++i) deep = "{k" + std::to_string(i) + ":" + deep + "}";
  for (int i = 0; i < 21; ++i) deeper = "{k" + std::to_string(i) + ":" + deeper + "}";
  EXPECT_NE(extract(kPage, deep).find("Main title"), std::string::npos);
  // The 21st level fails, and the path names all 21 keys from k20 down to k0.
  EXPECT_EQ(extract(kPage, deeper),
            "ERROR 3: rule depth exceeded 20 at path: k20.k19.k18.k17.k16.k15.k14.k13.k12.k11.k10.k9.k8.k7.k6.k5.k4.k3.k2."
            "k1.k0");
  // At every level the first element is a list rather than a selector string, so the outer list
  // rule gives [] instead of descending or failing.
  EXPECT_EQ(extract(kPage, "[['li', ['li', ['li', 'b']]]]"), "[]");  // the first element is not a string
}

TEST(Extract, RulesTag) {
  struct Case {
    std::string page, want;
  } cases[] = {
      {"<script data-rules-name=\"site api\" data-rules-version=\"1\"> {title:h1} </script><h1>x</h1>", "ok {\"title\":\"h1\"}"},
      {"<script data-rules-name=\"apis\" data-rules-version=\"1\">{}</script>", "none"},
      {"<div cms-template><script data-rules-name=api data-rules-version=1>{}</script></div>", "none"},
      {"<p>no tag</p>", "none"},
      {"<script data-rules-name=api>{}</script>", "error unknown rules version: . Library supports \"1\"."},
      {"<script data-rules-name=api data-rules-version=2>{}</script>", "error unknown rules version: 2. Library supports \"1\"."},
      {"<script data-rules-name=api data-rules-version=1>{a:</script>", "error Invalid extraction rules syntax: "},
  };
  for (const auto& c : cases) {
    auto doc = html::ParseBytes(c.page).value();
    // FindRulesIn has three outcomes: an error, an empty result when no matching tag exists, or a
    // tag whose Rules hold the parsed body. Per the cases, the name attribute is split into words
    // matched whole ("site api" matches, "apis" does not), a tag inside a cms-template element is
    // ignored, and a missing version reads as empty.
    auto tag = FindRulesIn(doc, "api");
    std::string got;
    if (!tag) {
      got = "error " + tag.error().text();
      // For syntax errors only the fixed prefix is compared, so the parser's detail after the
      // colon does not matter.
      if (c.want.ends_with(": ")) got = got.substr(0, c.want.size());
    } else if (!*tag) {
      got = "none";
    } else {
      got = "ok " + Marshal((*tag)->Rules).value();
      // When the rules object has a title entry, the result is rebuilt from that string alone, so
      // other keys do not affect the comparison.
      auto* rules = (*tag)->Rules.object->Get("title");
      if (rules) got = "ok {\"title\":\"" + rules->str + "\"}";
    }
    EXPECT_EQ(got, c.want) << c.page;
  }
  auto doc = html::ParseBytes("<p>").value();
  // The token is checked before any search, so even a page without a rules tag fails for a token
  // containing a space.
  auto bad = FindRulesIn(doc, "a b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid rules token \"a b\" (must match ^[a-zA-Z0-9_-]+$)");
}

// ruleAttrIndex returns the position of the last '@' that is not inside quotes or parentheses and
// not escaped by a backslash; a stray ')' opens nothing, so in a)@b the '@' at 2 still counts.
TEST(Extract, RuleAttrIndex) {
  EXPECT_EQ(ruleAttrIndex("a@href"), 1u);
  EXPECT_EQ(ruleAttrIndex("a[x='@']@y"), 8u);
  EXPECT_EQ(ruleAttrIndex("a:contains(@)"), std::string_view::npos);
  EXPECT_EQ(ruleAttrIndex("a\\@b"), std::string_view::npos);
  EXPECT_EQ(ruleAttrIndex("a@b@c"), 3u);
  EXPECT_EQ(ruleAttrIndex("a)@b"), 2u);
}

}  // namespace
}  // namespace dataapi
