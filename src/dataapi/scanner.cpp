/*
 * Finds, in each comma group of a selector, every pseudo-class and attribute clause, with byte
 * offsets into the whole selector. splitTopLevelCommas gives the group ranges. scanGroup then
 * walks each range with an explicit stack of frames, pushing a deeper frame for the argument of a
 * selector-taking pseudo-class so that the tokens found inside it get depth + 1. Strings and
 * escapes are stepped over by the same helpers everywhere (stringEnd, escapeLen, readIdent), so a
 * quote, bracket, colon or comma inside them never starts or splits a token. Parentheses are
 * paired once per group by ParenIndex rather than rescanned for each argument.
 */
#include "dataapi/scanner.hpp"

#include <algorithm>
#include <unordered_map>

#include "util/text.hpp"

namespace dataapi {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isCssSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Just past the string whose quote is at s[i]; `closed` tells whether a closing quote ended it.
size_t stringEnd(std::string_view s, size_t i, size_t end, bool& closed) {
  // The escape is skipped as a whole, so an escaped quote such as \" never closes the string.
  char q = s[i];
  size_t j = i + 1;
  while (j < end) {
    if (s[j] == '\\') {
      j += escapeLen(s, j, end);
      continue;
    }
    if (s[j] == q) {
      closed = true;
      return j + 1;
    }
    ++j;
  }
  // When unterminated, the string runs to `end`, and callers treat everything after the opening
  // quote as its content.
  closed = false;
  return end;
}

size_t skipSpace(std::string_view s, size_t i, size_t end) {
  while (i < end && isCssSpace(s[i])) ++i;
  return i;
}

// Matching parentheses of one range, found in one pass; positions the pass did not see as an opening
// parenthesis fall back to a direct scan.
class ParenIndex {
 public:
  // One left-to-right pass with a stack of open positions. A ')' with nothing open is ignored.
  ParenIndex(std::string_view s, size_t start, size_t end) : s_(s) {
    std::vector<size_t> open;
    size_t i = start;
    while (i < end) {
      char c = s[i];
      if (c == '"' || c == '\'') {
        i = skipString(s, i, end);
      } else if (c == '\\') {
        i += escapeLen(s, i, end);
      } else if (c == '(') {
        open.push_back(i++);
      } else if (c == ')') {
        if (!open.empty()) {
          match_[open.back()] = i;
          open.pop_back();
        }
        ++i;
      } else {
        ++i;
      }
    }
    // Each '(' still open at the end is paired with `end`, matching what matchParen returns for an
    // unclosed parenthesis.
    for (size_t o : open) match_[o] = end;
  }
  // A recorded match is used only when it lies within rangeEnd. If it lies past rangeEnd, or i was
  // never recorded as an opening parenthesis, matchParen scans [i, rangeEnd) directly.
  size_t match(size_t i, size_t rangeEnd) const {
    auto it = match_.find(i);
    if (it != match_.end() && it->second <= rangeEnd) return std::min(it->second, rangeEnd);
    return matchParen(s_, i, rangeEnd);
  }

 private:
  std::string_view s_;
  std::unordered_map<size_t, size_t> match_;
};

// One range still being scanned: the next position, its exclusive end, and how many
// selector-taking pseudo-classes enclose it.
struct Frame {
  size_t i, end;
  int depth;
};

void scanGroup(std::string_view s, GroupScan& g) {
  // Tokens start only at ':' and '['.
  std::string_view range = s.substr(g.start, g.end - g.start);
  if (range.find_first_of(":[") == std::string_view::npos) return;
  ParenIndex parens(s, g.start, g.end);
  // The whole group is scanned at depth 0. Frames for arguments are pushed on top and finished
  // before the outer frame resumes, so each pseudo-class is recorded before the tokens inside its
  // argument.
  std::vector<Frame> stack{{g.start, g.end, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.i >= f.end) {
      stack.pop_back();
      continue;
    }
    char c = s[f.i];
    if (c == '"' || c == '\'') {
      f.i = skipString(s, f.i, f.end);
    } else if (c == '\\') {
      f.i += escapeLen(s, f.i, f.end);
    } else if (c == ':') {
      PseudoToken t;
      t.start = f.i;
      t.depth = f.depth;
      size_t p = f.i + 1;
      // A second colon marks a pseudo-element (colons = 2). Validation refuses it, but it is still
      // recorded here.
      if (p < f.end && s[p] == ':') {
        t.colons = 2;
        ++p;
      }
      size_t nameEnd = readIdent(s, p, f.end);
      t.rawName = std::string(s.substr(p, nameEnd - p));
      t.name = util::asciiLower(unescapeIdent(t.rawName));
      p = nameEnd;
      size_t argStart = 0, argEnd = 0;
      // Example: for "a:not(b)" at offset 0, the name ends at 5, argStart is 6, matching ')' is at
      // 7, arg is "b" and t.end is 8. An unclosed '(' makes argEnd equal f.end, and the min keeps
      // p inside the frame.
      if (p < f.end && s[p] == '(') {
        t.hasArg = true;
        argStart = p + 1;
        argEnd = parens.match(p, f.end);
        t.arg = s.substr(argStart, argEnd - argStart);
        p = std::min(argEnd + 1, f.end);
      }
      t.end = p;
      // Only selector arguments are scanned again. A ':' or '[' inside the text of :contains(...)
      // is therefore never taken as a token.
      bool nested = t.hasArg && takesSelectorArg(t.name);
      int depth = f.depth;
      g.pseudos.push_back(std::move(t));
      f.i = p;
      if (nested) stack.push_back(Frame{argStart, argEnd, depth + 1});  // f may dangle from here on
    } else if (c == '[') {
      AttrToken t;
      t.start = f.i;
      t.depth = f.depth;
      size_t end = f.end;
      size_t p = skipSpace(s, f.i + 1, end);
      size_t n = readIdent(s, p, end);
      // A namespace prefix such as "svg|href" is skipped so that the name is "href". In
      // "[lang|=en]" the '|' belongs to the dash-match operator, so the name stays "lang".
      if (n < end && s[n] == '|' && !(n + 1 < end && s[n + 1] == '=')) {
        p = n + 1;
        n = readIdent(s, p, end);
      }
      t.rawName = std::string(s.substr(p, n - p));
      t.name = util::asciiLower(unescapeIdent(t.rawName));
      p = skipSpace(s, n, end);
      if (p < end && s[p] != ']') {
        // "#=" and "!=" are read here as two-byte operators; validateGroup decides whether they
        // are allowed.
        if (p + 1 < end && std::string_view("~|^$*#!").find(s[p]) != std::string_view::npos && s[p + 1] == '=') {
          t.op = std::string(s.substr(p, 2));
          p += 2;
        } else if (s[p] == '=') {
          t.op.push_back('=');
          ++p;
        } else {
          t.unknownOp = true;
          ++p;
        }
        p = skipSpace(s, p, end);
        if (p < end && (s[p] == '"' || s[p] == '\'')) {
          bool closed = false;
          // With a quote, the closing quote is dropped from the value when present. An
          // unterminated quoted value runs to the frame end.
          size_t q = stringEnd(s, p, end, closed);
          t.value = unescapeIdent(s.substr(p + 1, (closed ? q - 1 : q) - (p + 1)));
          p = q;
        } else {
          size_t v = readIdent(s, p, end);
          t.value = unescapeIdent(s.substr(p, v - p));
          p = v;
        }
        p = skipSpace(s, p, end);
        // A word left between the value and ']' is the flag, as in [type=a i].
        if (p < end && s[p] != ']') {
          size_t fl = readIdent(s, p, end);
          t.flag = util::asciiLower(s.substr(p, fl - p));
          p = skipSpace(s, fl, end);
        }
      }
      // A clause counts as terminated only when its ']' is found. Otherwise it is taken to extend
      // to the group end, even from inside a nested argument frame.
      if (p < end && s[p] == ']') {
        t.terminated = true;
        t.closeAt = p;
        t.end = p + 1;
      } else {
        t.closeAt = t.end = g.end;
      }
      f.i = std::max(t.end, f.i + 1);
      g.attrs.push_back(std::move(t));
    } else {
      ++f.i;
    }
  }
}

}  // namespace

// Expects a name already lowered and unescaped, as scanGroup stores it.
bool takesSelectorArg(std::string_view n) {
  return n == "not" || n == "has" || n == "is" || n == "where" || n == "matches" || n == "any" ||
         n == "-moz-any" || n == "-webkit-any" || n == "haschild";
}

size_t escapeLen(std::string_view s, size_t i, size_t end) {
  // A backslash in the last position is a one-byte escape.
  if (i + 1 >= end) return 1;
  // A hex escape is up to six hex digits (j < i + 7) plus one whitespace byte after them. Example:
  // "\41 b" gives 4, covering the backslash, '4', '1' and the space.
  if (isHex(s[i + 1])) {
    size_t j = i + 1;
    while (j < end && j < i + 7 && isHex(s[j])) ++j;
    if (j < end && isCssSpace(s[j])) ++j;
    return j - i;
  }
  // Otherwise the escape is the backslash plus one UTF-8 character, as far as decodeUtf8 advances
  // j. Decoding only s[0, end) keeps it inside the range.
  size_t j = i + 1;
  (void)util::decodeUtf8(s.substr(0, end), j);
  return j - i;
}

size_t skipString(std::string_view s, size_t i, size_t end) {
  bool closed = false;
  return stringEnd(s, i, end, closed);
}

size_t readIdent(std::string_view s, size_t i, size_t end) {
  while (i < end) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      i += escapeLen(s, i, end);
    } else if (c == '-' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c >= 0x80) {
      ++i;
    } else {
      break;
    }
  }
  // An escape near the end is clamped, so the result never exceeds end.
  return std::min(i, end);
}

std::string unescapeIdent(std::string_view s) {
  // Without a backslash there is nothing to decode, and the text is copied as is.
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    if (i + 1 >= s.size()) {
      util::appendUtf8(out, 0xFFFD);
      ++i;
      continue;
    }
    if (isHex(s[i + 1])) {
      size_t j = i + 1;
      uint32_t cp = 0;
      while (j < s.size() && j < i + 7 && isHex(s[j])) {
        char c = s[j];
        // `c | 0x20` lowers 'A'–'F' so both cases share the letter arithmetic. Example: "\41"
        // gives 0x41, 'A'.
        cp = cp * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        ++j;
      }
      // The single whitespace byte ending a hex escape belongs to the escape and is dropped, so
      // "\41 b" decodes to "Ab".
      if (j < s.size() && isCssSpace(s[j])) ++j;
      if (cp == 0 || (cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) cp = 0xFFFD;
      util::appendUtf8(out, cp);
      i = j;
      continue;
    }
    size_t j = i + 1;
    (void)util::decodeUtf8(s, j);
    // The escaped character is kept without its backslash, whatever its byte length.
    out.append(s.substr(i + 1, j - (i + 1)));
    i = j;
  }
  return out;
}

size_t matchParen(std::string_view s, size_t i, size_t end) {
  // Depth is counted from the '(' at i, so the first return is the ')' that brings it back to
  // zero.
  int depth = 0;
  while (i < end) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      i = skipString(s, i, end);
      continue;
    }
    if (c == '\\') {
      i += escapeLen(s, i, end);
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return i;
    ++i;
  }
  return end;
}

std::vector<std::pair<size_t, size_t>> splitTopLevelCommas(std::string_view s) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t start = 0, i = 0;
  int depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      i = skipString(s, i, s.size());
      continue;
    }
    if (c == '\\') {
      i += escapeLen(s, i, s.size());
      continue;
    }
    // Parentheses and brackets share one depth counter. Closers at depth 0 are ignored, so a stray
    // ')' never makes the depth negative.
    if (c == '(' || c == '[') ++depth;
    else if ((c == ')' || c == ']') && depth > 0) --depth;
    else if (c == ',' && depth == 0) {
      out.emplace_back(start, i);
      start = i + 1;
    }
    ++i;
  }
  // There is always at least one range. "" gives {(0,0)} and "a," gives (0,1) and (2,2), so an
  // empty group still appears and is later refused.
  out.emplace_back(start, s.size());
  return out;
}

bool containsComment(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      i = skipString(s, i, s.size());
      continue;
    }
    if (c == '\\') {
      i += escapeLen(s, i, s.size());
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') return true;
    ++i;
  }
  return false;
}

std::vector<GroupScan> scanSelector(std::string_view sel) {
  std::vector<GroupScan> groups;
  auto parts = splitTopLevelCommas(sel);
  groups.reserve(parts.size());
  for (auto [start, end] : parts) {
    GroupScan g;
    g.start = start;
    g.end = end;
    // Every group is scanned against the whole selector, so token offsets stay absolute.
    scanGroup(sel, g);
    groups.push_back(std::move(g));
  }
  return groups;
}

}  // namespace dataapi
