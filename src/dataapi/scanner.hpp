// The selector gate's own lexer. It locates, in each comma group of a selector, every pseudo-class
// and attribute clause (also inside the arguments of pseudo-classes that take selectors), without
// judging them; the gate's checks and its rewriting work on what it finds. All offsets are byte
// offsets into the whole selector. Every scan is linear in the selector's length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dataapi {

struct PseudoToken {
  std::string name;     // escapes decoded, ASCII letters lowered
  std::string rawName;  // as written
  int colons = 1;
  std::string_view arg;  // between the parentheses, as written (a view into the scanned selector)
  bool hasArg = false;
  size_t start = 0;  // the first colon
  size_t end = 0;    // just past the identifier or the closing parenthesis
  int depth = 0;     // selector-taking pseudo-classes enclosing it
};

struct AttrToken {
  std::string name;     // escapes decoded, ASCII letters lowered
  std::string rawName;  // as written
  std::string op;       // "=", "~=", ...; empty when there is none
  std::string value;    // escapes decoded, quotes removed
  std::string flag;     // lowered; empty when none
  size_t start = 0;     // the '['
  size_t closeAt = 0;   // the ']' (the group end when there is none)
  size_t end = 0;       // just past ']' (the group end when there is none)
  int depth = 0;
  bool terminated = false;
  bool unknownOp = false;
};

struct GroupScan {
  size_t start = 0;
  size_t end = 0;  // exclusive, the comma excluded
  std::vector<PseudoToken> pseudos;
  std::vector<AttrToken> attrs;
};

// One scan per top-level comma group (an empty group too), in source order. The tokens' views point
// into `sel`, which must outlive them.
std::vector<GroupScan> scanSelector(std::string_view sel);

// --- Lexical pieces ---

// The length of the escape starting with the backslash at s[i], within s[0, end).
size_t escapeLen(std::string_view s, size_t i, size_t end);
// Just past the string whose quote is at s[i] (escapes skipped), or `end` when unterminated.
size_t skipString(std::string_view s, size_t i, size_t end);
// Just past the identifier starting at s[i]: '-', '_', ASCII letters and digits, escapes, non-ASCII.
size_t readIdent(std::string_view s, size_t i, size_t end);
// Decodes CSS escapes: hexadecimal ones to their code point (0, surrogates and values above 10FFFF
// become U+FFFD), a backslash at the very end to U+FFFD, any other escaped character to itself.
std::string unescapeIdent(std::string_view s);
// The matching ')' of the '(' at s[i] (nested parentheses counted, strings and escapes skipped), or
// `end` when there is none.
size_t matchParen(std::string_view s, size_t i, size_t end);
// [start, end) of each group: split at commas outside strings, escapes and brackets.
std::vector<std::pair<size_t, size_t>> splitTopLevelCommas(std::string_view s);
// "/*" outside strings and escapes.
bool containsComment(std::string_view s);

// Pseudo-classes whose argument is itself a selector.
bool takesSelectorArg(std::string_view lowerName);

}  // namespace dataapi
