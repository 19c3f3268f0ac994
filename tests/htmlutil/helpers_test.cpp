#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "htmlutil/htmlutil.hpp"

using htmlutil::ReadHelperNames;
using Names = std::vector<std::string>;

namespace {

std::string meta(const std::string& content) { return "<meta name=\"ferncast-helper\" content=\"" + content + "\">"; }

}  // namespace

TEST(HtmlUtilHelpers, Table) {
  const std::string head = "<!DOCTYPE html>\n<html lang=en>\n<head>\n<meta charset=utf-8>\n";
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += meta("h" + std::to_string(i));
  struct Case {
    std::string doc;
    Names want;
  } cases[] = {
      {head + meta("git") + "\n" + meta("build-2") + "</head><body></body></html>", {"git", "build-2"}},
      {head + ten, {"h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7"}},
      {head + meta("a") + meta("b") + meta("a"), {"a", "b"}},
      // Refused names; the scan goes on after them.
      {head + meta("Git") + meta("-a") + meta("a-") + meta(std::string(33, 'x')) + meta("") + meta("a_b") +
           meta(" a") + meta(std::string(32, 'y')),
       {std::string(32, 'y')}},
      // The name is compared exactly; attribute names and tag names in any case; values decoded.
      {head + "<meta name=\"FernCast-Helper\" content=\"a\"><META NAME=ferncast-helper CONTENT='b'>" +
           "<meta content=\"c&#45;d\" name=\"ferncast-helper\"/>",
       {"b", "c-d"}},
      // A repeated attribute keeps its first occurrence, as in a browser.
      {head + "<meta name=\"ferncast-helper\" content=\"first\" content=\"second\">", {"first"}},
      // Declarations inside template and raw-text head elements are not read.
      {head + "<template><meta name=ferncast-helper content=t><template></template>" + meta("t2") + "</template>" +
           "<script>" + meta("s") + "</script><style>" + meta("st") + "</style><title>" + meta("ti") +
           "</title><noscript>" + meta("ns") + "</noscript><noframes>" + meta("nf") + "</noframes>" + meta("ok"),
       {"ok"}},
      {head + "<script>\"</scripts>" + meta("s") + "\"</script>" + meta("ok"), {"ok"}},
      // The head ends at visible text, a body element or the end of the head.
      {head + meta("a") + "text" + meta("b"), {"a"}},
      {head + meta("a") + " \t\r\n\f<!-- c --><link rel=x><base href=/><bgsound><basefont>" + meta("b"), {"a", "b"}},
      {head + meta("a") + "<body>" + meta("b"), {"a"}},
      {head + meta("a") + "<div>" + meta("b"), {"a"}},
      {head + meta("a") + "</head>" + meta("b"), {"a"}},
      {head + meta("a") + "</br>" + meta("b"), {"a"}},
      {head + meta("a") + "</p>" + meta("b"), {"a", "b"}},
      {meta("bare"), {"bare"}},
      {"", {}},
      {"\xff\xfe<meta name=ferncast-helper content=x>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadHelperNames(c.doc), c.want) << c.doc;
}

TEST(HtmlUtilHelpers, ReadsOnlyTheFirst512KiB) {
  std::string pad = "<head><!--" + std::string(htmlutil::kHelperScanBytes - 64, ' ') + "-->";
  EXPECT_EQ(ReadHelperNames(pad + meta("in")), Names{"in"});
  EXPECT_EQ(ReadHelperNames(pad + std::string(64, ' ') + meta("out")), Names{});
  EXPECT_EQ(ReadHelperNames(pad + std::string(40, ' ') + meta("cut")), Names{});  // the tag is cut off
}
