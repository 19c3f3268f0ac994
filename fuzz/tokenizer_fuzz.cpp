// HTML tokenizer over any bytes: it must reach the end of the input without crashing, and every token
// must be well formed (valid UTF-8 throughout, lower-case names, no repeated attribute names, a bounded
// number of tokens). The first byte picks how a tree builder would drive it: fragment switches, a text
// state with an appropriate end tag set up front, and foreign content turned on and off between tokens.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "html/tokenizer.hpp"
#include "util/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool noUpper(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  html::Options opt;
  opt.fragmentSwitches = mode & 1;
  opt.scripting = mode & 2;
  size_t errors = 0;
  opt.onError = [&errors](html::ParseError e) {
    ++errors;
    check(!html::parseErrorCode(e).empty());
  };
  html::Tokenizer tok(input, opt);
  if (mode & 4) {
    static constexpr html::TextState kStates[] = {html::TextState::RCDATA, html::TextState::RAWTEXT,
                                                   html::TextState::ScriptData, html::TextState::PLAINTEXT};
    tok.setState(kStates[(mode >> 3) & 3]);
    tok.setLastStartTagName((mode & 32) ? "script" : "title");
  }

  size_t tokens = 0;
  bool foreign = false;
  for (;;) {
    const html::Token& t = tok.next();
    check(++tokens <= 2 * input.size() + 4);
    check(util::validUtf8(t.name) && util::validUtf8(t.data));
    switch (t.kind) {
      case html::TokenKind::StartTag:
      case html::TokenKind::EndTag: {
        check(!t.name.empty() && noUpper(t.name));
        std::set<std::string_view> names;
        for (const auto& a : t.attributes) {
          check(noUpper(a.name) && util::validUtf8(a.name) && util::validUtf8(a.value));
          check(names.insert(a.name).second);
        }
        check(t.kind == html::TokenKind::StartTag || t.attributes.empty());
        if (mode & 64) {
          // A tree builder would enter foreign content at svg/math and leave it at their end tags.
          if (t.name == "svg" || t.name == "math") foreign = t.kind == html::TokenKind::StartTag;
          tok.setForeignContent(foreign);
        }
        break;
      }
      case html::TokenKind::Doctype:
        check(noUpper(t.name) && util::validUtf8(t.publicId) && util::validUtf8(t.systemId));
        break;
      case html::TokenKind::Character:
        check(!t.data.empty());
        break;
      case html::TokenKind::Comment:
        break;
      case html::TokenKind::EndOfFile:
        check(tok.next().kind == html::TokenKind::EndOfFile);
        return 0;
    }
  }
}
