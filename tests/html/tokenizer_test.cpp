/*
 * Checks the tokenizer and its input helpers against expected output: byte normalization,
 * longest-prefix named-reference matching, token streams, the fragment text-state switches, the
 * controls a tree builder sets between tokens, duplicate-attribute handling and reported parse
 * errors. Most tests reduce a token stream to one compact string with render, which pulls tokens
 * with next() until EndOfFile and reads each token fully before asking for the next. errors drives
 * the same loop but keeps only the codes passed to the onError callback, in the order they were
 * reported.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "html/internal.hpp"
#include "html/tokenizer.hpp"

using namespace html;
using namespace std::string_literals;

namespace {

// A compact rendering of a token stream, adjacent character tokens merged:
//   text as is, [start a x="1" /], [end a], [!--data--], [doctype name|pub|sys quirks], [dup] after a
//   tag that dropped a repeated attribute. Missing doctype parts print as "-".
std::string render(Tokenizer& tok) {
  std::string out;
  // The guard caps the loop at 10,000 tokens, so a tokenizer that never yields EndOfFile fails the
  // test below instead of hanging it.
  for (int guard = 0; guard < 10000; ++guard) {
    const Token& t = tok.next();
    switch (t.kind) {
      case TokenKind::Character:
        // Character tokens are joined with no separator, so text split over several tokens prints
        // the same as one run; "a<" renders as plain "a<".
        out += t.data;
        break;
      case TokenKind::StartTag:
      case TokenKind::EndTag:
        out += t.kind == TokenKind::StartTag ? "[start " : "[end ";
        out += t.name;
        // Values are printed raw between double quotes, so the expectations show references
        // already decoded, e.g. i=&lt; appears as i="<".
        for (const auto& a : t.attributes) out += " " + std::string(a.name) + "=\"" + std::string(a.value) + "\"";
        if (t.selfClosing) out += " /";
        out += "]";
        // The [dup] marker follows the closing bracket of the tag that dropped a repeated
        // attribute.
        if (t.duplicateAttributes) out += "[dup]";
        break;
      case TokenKind::Comment:
        out += "[!--" + std::string(t.data) + "--]";
        break;
      case TokenKind::Doctype:
        // Each doctype part prints "-" only when its has-flag is false, so a present but empty
        // identifier prints as nothing between the bars.
        out += "[doctype " + (t.hasName ? std::string(t.name) : "-") + "|" +
               (t.hasPublicId ? std::string(t.publicId) : "-") + "|" +
               (t.hasSystemId ? std::string(t.systemId) : "-") + (t.forceQuirks ? " quirks]" : "]");
        break;
      case TokenKind::EndOfFile:
        return out;
    }
  }
  ADD_FAILURE() << "no end of file";
  return out;
}

std::string render(std::string_view input, Options opt = {}) {
  // Most callers pass no options, so the tokenizer runs with default Options.
  Tokenizer tok(input, std::move(opt));
  return render(tok);
}

std::vector<std::string> errors(std::string_view input, bool fragment = false) {
  std::vector<std::string> codes;
  Options opt;
  // Fragment switches let start tags move the tokenizer into script and other text states; the
  // script comment-like error below needs them.
  opt.fragmentSwitches = fragment;
  // The lambda writes into codes by reference, and codes outlives the tokenizer because both are
  // locals of this function.
  opt.onError = [&codes](ParseError e) { codes.emplace_back(parseErrorCode(e)); };
  Tokenizer tok(input, opt);
  // Tokens are drained only so that every error callback fires; their contents are ignored.
  while (tok.next().kind != TokenKind::EndOfFile) {
  }
  return codes;
}

// U+FFFD encoded in UTF-8, the expected output for every invalid or disallowed input sequence.
const std::string kFFFD = "\xEF\xBF\xBD";

}  // namespace

TEST(HtmlInput, NormalizesLikeABrowserDecoder) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\xEF\xBB\xBF<p>", "<p>"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // only one mark is dropped
      {"a\r\nb\rc\n\rd\r", "a\nb\nc\n\nd\n"},
      {"\xE2\x82" "A", kFFFD + "A"},                   // truncated sequence: one U+FFFD
      {"x\xF0\x9F\x98", "x" + kFFFD},                  // truncated at the end
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},         // encoded surrogate
      {"\xC0\xAF", kFFFD + kFFFD},                     // overlong
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"\xE0\x80", kFFFD + kFFFD},
      {"\xFF\r\n", kFFFD + "\n"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    std::string storage;
    // storage is a buffer normalizeInput may write into; the view it returns is compared, so
    // storage must outlive the comparison.
    EXPECT_EQ(detail::normalizeInput(c.in, storage), c.want) << c.in;
  }
  // Clean input is used in place.
  std::string clean = "<p>caf\xC3\xA9</p>\n", storage;
  // Equal data pointers show that input needing no change is returned in place, without a copy
  // into storage.
  EXPECT_EQ(detail::normalizeInput(clean, storage).data(), clean.data());
}

TEST(HtmlEntities, LongestPrefixMatch) {
  // Pinning the table size makes a truncated or duplicated reference table fail here, before any
  // match case does.
  EXPECT_EQ(detail::namedReferenceCount(), 2231u);
  struct Case {
    std::string text;
    size_t length;
    std::string value;
  } cases[] = {
      {"amp;x", 4, "&"},
      {"amp", 3, "&"},
      {"ampx", 3, "&"},        // legacy name without semicolon
      {"AMP;", 4, "&"},
      {"notin;", 6, "\xE2\x88\x89"},
      {"notit;", 3, "\xC2\xAC"},  // "not" is the longest name that matches
      {"notin", 3, "\xC2\xAC"},   // "notin" needs its semicolon
      {"no", 0, ""},
      {"xyz;", 0, ""},
      {"", 0, ""},
      {"CounterClockwiseContourIntegral;", 32, "\xE2\x88\xB3"},
      {"NotEqualTilde;", 14, "\xE2\x89\x82\xCC\xB8"},  // two code points
      {"Aacute", 6, "\xC3\x81"},
      {"aacute;", 7, "\xC3\xA1"},
  };
  for (const auto& c : cases) {
    // A length of 0 with an empty value means no match; for "notit;" the name "notin;" fails at
    // the 't', leaving "not" as the longest match, length 3.
    auto m = detail::matchNamedReference(c.text.data(), c.text.data() + c.text.size());
    EXPECT_EQ(m.length, c.length) << c.text;
    EXPECT_EQ(m.value, c.value) << c.text;
  }
}

TEST(HtmlTokenizer, TokenStreams) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<A HREF=\"x\" href=y B>t</A >", "[start a href=\"x\" b=\"\"][dup]t[end a]"},
      {"<br/><img src=a/>", "[start br /][start img src=\"a/\"]"},
      {"</div class=x />", "[end div /]"},
      {"a &notit; &copy=x &#x41;&#65 &#0; &#x80; &#xD800; &#x110000;",
       "a \xC2\xACit; \xC2\xA9=x AA " + kFFFD + " \xE2\x82\xAC " + kFFFD + " " + kFFFD},
      {"<a h=\"?a=1&copy=2&amp;b&notit\" i=&lt; j='&copy'>",
       "[start a h=\"?a=1&copy=2&b&notit\" i=\"<\" j=\"\xC2\xA9\"]"},
      {"a\0b<t\0 x\0='\0'>"s, "a\0b"s + "[start t" + kFFFD + " x" + kFFFD + "=\"" + kFFFD + "\"]"},
      {"<!-- a --><!----><!--><!-x><?php ?></3>", "[!-- a --][!----][!----][!---x--][!--?php ?--][!--3--]"},
      {"<!--a--!>b<!--c<!--d-->", "[!--a--]b[!--c<!--d--]"},
      {"<!DOCTYPE html>", "[doctype html|-|-]"},
      {"<!doctype HTML PUBLIC \"-//W3C\" 'x.dtd'>", "[doctype html|-//W3C|x.dtd]"},
      {"<!DOCTYPE>", "[doctype -|-|- quirks]"},
      {"<!DOCTYPE html SYSTEM>", "[doctype html|-|- quirks]"},
      {"<!DOCTYPE html junk>", "[doctype html|-|- quirks]"},
      {"<![CDATA[x]]>", "[!--[CDATA[x]]--]"},
      {"a<", "a<"},
      {"a</", "a</"},
      {"a</>b", "ab"},
      {"<div class='x", ""},  // a tag cut off by the end is dropped
      {"<!-- open", "[!-- open--]"},
      {"<!DOCTYPE html PUBLIC \"x", "[doctype html|x|- quirks]"},
      {"x\r\ny\rz", "x\ny\nz"},
  };
  // A tag cut off by end of input yields nothing, so "<div class='x" renders as the empty string.
  for (const auto& c : cases) EXPECT_EQ(render(c.in), c.want) << c.in;
}

TEST(HtmlTokenizer, FragmentSwitchesTextStates) {
  Options on;
  on.fragmentSwitches = true;
  Options noScripting = on;
  // noScripting copies the switches from on and clears only scripting, which makes noscript
  // content tokenize as markup.
  noScripting.scripting = false;
  struct Case {
    std::string in;
    Options opt;
    std::string want;
  } cases[] = {
      {"<title><b>&amp;\0</TITLE>x"s, on, "[start title]<b>&" + kFFFD + "[end title]x"},
      {"<textarea></textarea x=1>", on, "[start textarea][end textarea]"},
      {"<style>a</b>&amp;</style>", on, "[start style]a</b>&amp;[end style]"},
      {"<noscript><p></noscript>", on, "[start noscript]<p>[end noscript]"},
      {"<noscript><p></noscript>", noScripting, "[start noscript][start p][end noscript]"},
      {"<script>a</scripts>b</script>", on, "[start script]a</scripts>b[end script]"},
      {"<script><!--<script>x</script>y--></script>", on, "[start script]<!--<script>x</script>y-->[end script]"},
      {"<script/>x</script>", on, "[start script /]x[end script]"},
      {"<plaintext></plaintext><b>", on, "[start plaintext]</plaintext><b>"},
      {"<xmp></xmp><iframe><p></iframe>", on, "[start xmp][end xmp][start iframe]<p>[end iframe]"},
      {"<title>open", on, "[start title]open"},
      {"<title><b>", Options{}, "[start title][start b]"},  // without the switches
  };
  for (auto& c : cases) EXPECT_EQ(render(c.in, c.opt), c.want) << c.in;
}

TEST(HtmlTokenizer, TreeBuilderControls) {
  // A text state set before the first token, with the appropriate end tag named by the caller.
  {
    Tokenizer tok("a<b></STYLE>c");
    // The state is set before the first next() call, as a tree builder would for a fragment inside
    // a raw-text element.
    tok.setState(TextState::RAWTEXT);
    // With the last start tag name supplied, </STYLE> counts as the appropriate end tag, since tag
    // names compare lowercased.
    tok.setLastStartTagName("style");
    EXPECT_EQ(render(tok), "a<b>[end style]c");
  }
  // Without any start tag no end tag is appropriate.
  {
    Tokenizer tok("a</x>b");
    tok.setState(TextState::RCDATA);
    EXPECT_EQ(render(tok), "a</x>b");
  }
  // CDATA sections only in foreign content; the flag is read when the section starts.
  {
    Tokenizer tok("<svg><![CDATA[x<y]]]>z</svg><![CDATA[w]]>");
    std::string out;
    for (;;) {
      const Token& t = tok.next();
      if (t.kind == TokenKind::EndOfFile) break;
      // The flag is toggled here as a tree builder would do on entering and leaving svg, so the
      // CDATA after </svg> becomes the comment "[c]".
      if (t.kind == TokenKind::StartTag && t.name == "svg") tok.setForeignContent(true);
      if (t.kind == TokenKind::EndTag && t.name == "svg") tok.setForeignContent(false);
      out += t.kind == TokenKind::Character ? std::string(t.data) : t.kind == TokenKind::Comment ? "[c]" : "[t]";
    }
    // In "x<y]]]>" only the final "]]>" ends the section, so the extra "]" stays in the text.
    EXPECT_EQ(out, "[t]x<y]z[t][c]");
  }
  // Characters before a tag come first as their own token; the end keeps repeating.
  {
    Tokenizer tok("ab<p id=1>");
    const Token& chars = tok.next();
    ASSERT_EQ(chars.kind, TokenKind::Character);
    EXPECT_EQ(chars.data, "ab");
    const Token& tag = tok.next();
    ASSERT_EQ(tag.kind, TokenKind::StartTag);
    ASSERT_NE(tag.attribute("id"), nullptr);
    EXPECT_EQ(*tag.attribute("id"), "1");
    EXPECT_EQ(tag.attribute("class"), nullptr);
    EXPECT_EQ(tok.next().kind, TokenKind::EndOfFile);
    // EndOfFile repeats on every call after the end, so a caller may call next() again without
    // checking.
    EXPECT_EQ(tok.next().kind, TokenKind::EndOfFile);
  }
}

TEST(HtmlTokenizer, ManyAttributesKeepFirstOfEachName) {
  std::string tag = "<x";
  for (int i = 0; i < 40; ++i) tag += " a" + std::to_string(i) + "=" + std::to_string(i);
  // Uppercase copies of every third name (A0, A3, … A39) collide with the lowercased originals, so
  // all 14 are dropped and 40 attributes remain.
  for (int i = 0; i < 40; i += 3) tag += " A" + std::to_string(i) + "=dup";
  tag += ">";
  Tokenizer tok(tag);
  const Token& t = tok.next();
  ASSERT_EQ(t.kind, TokenKind::StartTag);
  ASSERT_EQ(t.attributes.size(), 40u);
  EXPECT_TRUE(t.duplicateAttributes);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(t.attributes[i].name, "a" + std::to_string(i));
    EXPECT_EQ(t.attributes[i].value, std::to_string(i));
  }
}

TEST(HtmlTokenizer, ReportsParseErrors) {
  using V = std::vector<std::string>;
  // Each expected vector lists codes in the order the tokenizer reported them.
  EXPECT_EQ(errors("<a x=1 x=2>"), V{"duplicate-attribute"});
  EXPECT_EQ(errors("&xyz; <a b='&xyz;'>"), (V{"unknown-named-character-reference", "unknown-named-character-reference"}));
  EXPECT_EQ(errors("&amp &#0;"), (V{"missing-semicolon-after-character-reference", "null-character-reference"}));
  EXPECT_EQ(errors("<!-- <!-- -->"), V{"nested-comment"});
  EXPECT_EQ(errors("<div"), V{"eof-in-tag"});
  EXPECT_EQ(errors("</a b=1 />"), (V{"end-tag-with-attributes", "end-tag-with-trailing-solidus"}));
  // The comment-like-text error needs the fragment switches, which put the tokenizer in the script
  // state after <script>.
  EXPECT_EQ(errors("<script><!--", true), V{"eof-in-script-html-comment-like-text"});
  EXPECT_EQ(errors("<![CDATA[x]]>"), V{"cdata-in-html-content"});
  // A well-formed document reports no errors at all, so the vector must be empty.
  EXPECT_EQ(errors("<!DOCTYPE html><p>ok</p>"), V{});
}

TEST(HtmlTokenizer, InvalidBytesBecomeReplacementCharacters) {
  // The byte order mark is dropped, and the invalid bytes in the attribute value, the text and the
  // end tag name each become one U+FFFD.
  EXPECT_EQ(render("\xEF\xBB\xBF<a t='\xFF'>\xC3</a\xFE>"),
            "[start a t=\"" + kFFFD + "\"]" + kFFFD + "[end a" + kFFFD + "]");
}
