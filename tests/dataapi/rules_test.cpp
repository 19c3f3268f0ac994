// Reading rules (strict and relaxed forms), the key order of objects, and the JSON output.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "dataapi/rules.hpp"
#include "dataapi/value.hpp"

namespace dataapi {
namespace {

// Each stage's failure gets its own prefix, so a case can tell whether reading or writing failed.
std::string roundTrip(std::string_view text) {
  auto v = ParseRelaxed(text);
  if (!v) return "ERROR: " + v.error().text();
  auto out = Marshal(*v);
  return out ? *out : "MARSHAL ERROR: " + out.error().text();
}

// Keys that are array indices (see isArrayIndex) move to the front in ascending order while all
// other keys keep insertion order, so "01" and 4294967295 stay where they were written. A repeated
// key keeps its first position and its last value, and a space before the colon stays part of the
// key, as "title " shows.
TEST(Rules, ReadsStrictAndRelaxedForms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"b":1,"2":1,"a":1,"1":1})", R"({"1":1,"2":1,"b":1,"a":1})"},
      {R"({"b":1,"01":1,"1":1})", R"({"1":1,"b":1,"01":1})"},
      {R"({"x":1,"4294967295":1,"4294967294":1})", R"({"4294967294":1,"x":1,"4294967295":1})"},
      {"{title:h1,}", R"({"title":"h1"})"},
      {"['li',]", R"(["li"])"},
      {"{title : h1}", R"({"title ":"h1"})"},
      {R"({a: 'it\'s "x"'})", R"({"a":"it's \"x\""})"},
      {R"({link: 'a[href="x"]'})", R"({"link":"a[href=\"x\"]"})"},
      {R"({"a":1,"b":2,"a":"z"})", R"({"a":"z","b":2})"},
      {"{title:h1, items:['.item', {name:'.name', link:a@href}],}",
       R"({"title":"h1","items":[".item",{"name":".name","link":"a@href"}]})"},
      {"{first:li:first-child, n:-1.5, t:true, z:null}", R"({"first":"li:first-child","n":-1.5,"t":true,"z":null})"},
      {"{x:[data-id]}", R"({"x":"[data-id]"})"},
      {"{x:[title=\"a,b\"]}", "ERROR: "},  // the bare word holds double quotes
      {"h1", R"("h1")"},
      {R"("<a>&")", R"("<a>&")"},
      {"\"\\u2028x\"", R"("\u2028x")"},
  };
  for (const auto& c : cases) {
    std::string got = roundTrip(c.in);
    // The bare "ERROR: " marker means that only the generic syntax-error prefix is checked.
    if (c.out == "ERROR: ") {
      EXPECT_TRUE(got.starts_with("ERROR: Invalid extraction rules syntax: ")) << c.in << " -> " << got;
    } else {
      EXPECT_EQ(got, c.out) << c.in;
    }
  }
}

TEST(Rules, Failures) {
  struct Case {
    std::string in, text;
  } cases[] = {
      {R"({"a":"b"} {})", "Invalid extraction rules syntax: unexpected trailing content"},
      {"{a:last}", ""},  // one bare word "a:last", not valid JSON
      {"", ""},
      {"[1,", ""},
      {"{\"a\" 1}", ""},
  };
  for (const auto& c : cases) {
    auto v = ParseRelaxed(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().kind(), ErrorKind::RulesParse);
    EXPECT_TRUE(v.error().text().starts_with("Invalid extraction rules syntax: ")) << v.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(v.error().text(), c.text);
    }
    // Every parse failure carries an underlying cause.
    ASSERT_NE(v.error().cause(), nullptr);
  }
  // The bare word swallows the colon, giving the three tokens {, a:last and }, which is why that
  // case is not an object.
  auto t = tokenize("{a:last}");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1].value, "a:last");
}

TEST(Rules, NestingCap) {
  auto nested = [](int n) { return std::string(n, '[') + "1" + std::string(n, ']'); };
  // 512 levels of nesting are accepted and 513 are refused with a fixed message; the
  // 262144-character inputs are unclosed and must fail without deep recursion.
  EXPECT_TRUE(ParseRelaxed(nested(512)));
  auto deep = ParseRelaxed(nested(513));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "Invalid extraction rules syntax: rules nested deeper than 512 levels");
  // Deep input of any size fails without exhausting the stack.
  EXPECT_FALSE(ParseRelaxed(std::string(1 << 18, '[')));
  EXPECT_FALSE(ParseRelaxed(std::string(1 << 18, '{')));
}

TEST(Rules, TokenizerPieces) {
  // A double quote is escaped unless one backslash already escapes it; after a doubled backslash
  // the quote is escaped again.
  EXPECT_EQ(escapeBareQuotes(R"(a"b\"c\\"d)"), R"(a\"b\"c\\\"d)");
  auto t = tokenize("{ a : [ 'li:nth-child(2)', {t: li:first-child} ] }");
  EXPECT_EQ(tokensToJSON(t), R"j({"a ":["li:nth-child(2)",{"t":"li:first-child"}]})j");
  auto w = tokenize("12 -3.5 true foo a.b [x] a b");
  ASSERT_EQ(w.size(), 1u);  // one word: whitespace belongs to bare words
  auto n = tokenize("{a:12,b:-3.5,c:true,d:foo,e:a.b}");
  // Key, colon, value and comma are separate tokens, so index 3 is 12, 7 is -3.5, 11 is true, 15
  // is foo and 19 is a.b, which is typed a selector.
  EXPECT_EQ(n[3].type, RelaxedToken::Type::Number);
  EXPECT_EQ(n[7].type, RelaxedToken::Type::Number);
  EXPECT_EQ(n[11].type, RelaxedToken::Type::Boolean);
  EXPECT_EQ(n[15].type, RelaxedToken::Type::Identifier);
  EXPECT_EQ(n[19].type, RelaxedToken::Type::Selector);
}

TEST(Marshal, OutputForms) {
  Object o;
  o.Set("s", Value::ofString("<b>&\xe2\x80\xa8\xff\x01"));
  o.Set("n", Value::ofNumber(1e21));
  o.Set("m", Value::ofNumber(1e-7));
  o.Set("k", Value::ofNumber(12.5));
  o.Set("l", Value::ofList({Value::null(), Value::ofBool(false)}));
  auto out = Marshal(Value::ofObject(o));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"s":"<b>&\u2028\ufffd\u0001","n":1e+21,"m":1e-7,"k":12.5,"l":[null,false]})");
  // A non-finite number cannot be written, so Marshal fails.
  EXPECT_FALSE(Marshal(Value::ofNumber(std::numeric_limits<double>::infinity())));
}

TEST(Value, ArrayIndexAndSpace) {
  for (auto k : {"0", "1", "4294967294", "123"}) EXPECT_TRUE(isArrayIndex(k)) << k;
  // An array index is a decimal number without leading zeros and below 4294967295.
  for (auto k : {"", "01", "4294967295", "-1", "1a", "12345678901"}) EXPECT_FALSE(isArrayIndex(k)) << k;
  // Only leading and trailing white space is removed: the blank inside x y stays, and a lone
  // invalid byte is kept.
  EXPECT_EQ(trimJSSpace("\xef\xbb\xbf\xc2\xa0 x y\xe3\x80\x80\n"), "x y");
  EXPECT_EQ(trimJSSpace("\xc2\x85x"), "\xc2\x85x");  // U+0085 is not JavaScript white space
  EXPECT_EQ(trimJSSpace(" \xff "), "\xff");
}

}  // namespace
}  // namespace dataapi
