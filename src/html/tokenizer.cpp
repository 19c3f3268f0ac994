// The tokenization state machine. It runs over the normalised input (valid UTF-8, no CR), so every
// character that matters to it is a single ASCII byte and everything else is copied through as bytes.
// Runs of plain text are found with table-driven loops and handed out as views of the input where
// possible; names, attribute values and comments are collected in buffers reused from token to token.
#include "html/tokenizer.hpp"

#include <array>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "html/internal.hpp"
#include "util/text.hpp"

namespace html {

std::string_view parseErrorCode(ParseError e) {
  switch (e) {
    case ParseError::AbruptClosingOfEmptyComment: return "abrupt-closing-of-empty-comment";
    case ParseError::AbruptDoctypePublicIdentifier: return "abrupt-doctype-public-identifier";
    case ParseError::AbruptDoctypeSystemIdentifier: return "abrupt-doctype-system-identifier";
    case ParseError::AbsenceOfDigitsInNumericCharacterReference:
      return "absence-of-digits-in-numeric-character-reference";
    case ParseError::CdataInHtmlContent: return "cdata-in-html-content";
    case ParseError::CharacterReferenceOutsideUnicodeRange: return "character-reference-outside-unicode-range";
    case ParseError::ControlCharacterInInputStream: return "control-character-in-input-stream";
    case ParseError::ControlCharacterReference: return "control-character-reference";
    case ParseError::DuplicateAttribute: return "duplicate-attribute";
    case ParseError::EndTagWithAttributes: return "end-tag-with-attributes";
    case ParseError::EndTagWithTrailingSolidus: return "end-tag-with-trailing-solidus";
    case ParseError::EofBeforeTagName: return "eof-before-tag-name";
    case ParseError::EofInCdata: return "eof-in-cdata";
    case ParseError::EofInComment: return "eof-in-comment";
    case ParseError::EofInDoctype: return "eof-in-doctype";
    case ParseError::EofInScriptHtmlCommentLikeText: return "eof-in-script-html-comment-like-text";
    case ParseError::EofInTag: return "eof-in-tag";
    case ParseError::IncorrectlyClosedComment: return "incorrectly-closed-comment";
    case ParseError::IncorrectlyOpenedComment: return "incorrectly-opened-comment";
    case ParseError::InvalidCharacterSequenceAfterDoctypeName: return "invalid-character-sequence-after-doctype-name";
    case ParseError::InvalidFirstCharacterOfTagName: return "invalid-first-character-of-tag-name";
    case ParseError::MissingAttributeValue: return "missing-attribute-value";
    case ParseError::MissingDoctypeName: return "missing-doctype-name";
    case ParseError::MissingDoctypePublicIdentifier: return "missing-doctype-public-identifier";
    case ParseError::MissingDoctypeSystemIdentifier: return "missing-doctype-system-identifier";
    case ParseError::MissingEndTagName: return "missing-end-tag-name";
    case ParseError::MissingQuoteBeforeDoctypePublicIdentifier:
      return "missing-quote-before-doctype-public-identifier";
    case ParseError::MissingQuoteBeforeDoctypeSystemIdentifier:
      return "missing-quote-before-doctype-system-identifier";
    case ParseError::MissingSemicolonAfterCharacterReference: return "missing-semicolon-after-character-reference";
    case ParseError::MissingWhitespaceAfterDoctypePublicKeyword:
      return "missing-whitespace-after-doctype-public-keyword";
    case ParseError::MissingWhitespaceAfterDoctypeSystemKeyword:
      return "missing-whitespace-after-doctype-system-keyword";
    case ParseError::MissingWhitespaceBeforeDoctypeName: return "missing-whitespace-before-doctype-name";
    case ParseError::MissingWhitespaceBetweenAttributes: return "missing-whitespace-between-attributes";
    case ParseError::MissingWhitespaceBetweenDoctypePublicAndSystemIdentifiers:
      return "missing-whitespace-between-doctype-public-and-system-identifiers";
    case ParseError::NestedComment: return "nested-comment";
    case ParseError::NoncharacterCharacterReference: return "noncharacter-character-reference";
    case ParseError::NoncharacterInInputStream: return "noncharacter-in-input-stream";
    case ParseError::NullCharacterReference: return "null-character-reference";
    case ParseError::SurrogateCharacterReference: return "surrogate-character-reference";
    case ParseError::SurrogateInInputStream: return "surrogate-in-input-stream";
    case ParseError::UnexpectedCharacterAfterDoctypeSystemIdentifier:
      return "unexpected-character-after-doctype-system-identifier";
    case ParseError::UnexpectedCharacterInAttributeName: return "unexpected-character-in-attribute-name";
    case ParseError::UnexpectedCharacterInUnquotedAttributeValue:
      return "unexpected-character-in-unquoted-attribute-value";
    case ParseError::UnexpectedEqualsSignBeforeAttributeName: return "unexpected-equals-sign-before-attribute-name";
    case ParseError::UnexpectedNullCharacter: return "unexpected-null-character";
    case ParseError::UnexpectedQuestionMarkInsteadOfTagName: return "unexpected-question-mark-instead-of-tag-name";
    case ParseError::UnexpectedSolidusInTag: return "unexpected-solidus-in-tag";
    case ParseError::UnknownNamedCharacterReference: return "unknown-named-character-reference";
  }
  return "unknown";
}

const std::string_view* Token::attribute(std::string_view lowerName) const {
  for (const auto& a : attributes)
    if (a.name == lowerName) return &a.value;
  return nullptr;
}

namespace {

// kReplacement is the byte sequence appended wherever a U+0000 is replaced: in text, tag and
// attribute names, attribute values, comments and doctype fields.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Character classes of ASCII bytes.
enum : uint8_t { kWs = 1, kAlpha = 2, kDigit = 4, kHex = 8, kUpper = 16 };

// Gives each byte a set of class bits. Bytes of 0x80 and above get no bits, so UTF-8 sequences are
// never whitespace, letters or digits and are copied through unchanged. Upper-case letters also
// carry kUpper, which is the only thing lower() tests before adding 32.
constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  // Whitespace is tab, LF, FF and space only. CR needs no entry because the normalised input holds
  // none.
  t['\t'] = t['\n'] = t['\f'] = t[' '] = kWs;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kAlpha;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kAlpha | kUpper;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit | kHex;
  // Uses |= so that a-f and A-F keep their kAlpha (and kUpper) bits; for example 'b' ends up as
  // kAlpha | kHex.
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHex;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHex;
  return t;
}
// Built at compile time, so every class test is one table load and a mask.
constexpr auto kClass = makeClasses();

inline bool isWs(char c) { return kClass[static_cast<unsigned char>(c)] & kWs; }
inline bool isAlpha(char c) { return kClass[static_cast<unsigned char>(c)] & kAlpha; }
inline bool isAlnum(char c) { return kClass[static_cast<unsigned char>(c)] & (kAlpha | kDigit); }
inline bool isDigit(char c) { return kClass[static_cast<unsigned char>(c)] & kDigit; }
inline bool isHex(char c) { return kClass[static_cast<unsigned char>(c)] & kHex; }
// Only A-Z change, for example 'Q' (0x51) becomes 'q' (0x71). Bytes of multibyte UTF-8 characters
// are left alone, so non-ASCII names keep their bytes.
inline char lower(char c) { return (kClass[static_cast<unsigned char>(c)] & kUpper) ? char(c + 32) : c; }

// Tables of the bytes that end a plain run in the hot states (true: stop).
constexpr std::array<bool, 256> stopSet(std::string_view chars, bool wsToo = false) {
  // Marks each byte of `chars` as a stop. With wsToo set it also stops at the four whitespace
  // bytes, for states where whitespace ends a name or value.
  std::array<bool, 256> t{};
  for (char c : chars) t[static_cast<unsigned char>(c)] = true;
  if (wsToo) t['\t'] = t['\n'] = t['\f'] = t[' '] = true;
  return t;
}
// A string_view built from a bare C string stops at its first NUL, so NUL can only enter these
// tables through an explicit length. That is why each literal below states its byte count, NUL
// included.
constexpr std::string_view kNul{"\0", 1};
// Data and RCDATA stop at "<", "&" and NUL. Every other byte, UTF-8 included, is copied in one
// run.
constexpr auto kStopData = stopSet(std::string_view("<&\0", 3));
constexpr auto kStopRawText = stopSet(std::string_view("<\0", 2));
constexpr auto kStopPlain = stopSet(kNul);
constexpr auto kStopScriptEscaped = stopSet(std::string_view("-<\0", 3));
constexpr auto kStopTagName = stopSet(std::string_view("/>\0", 3), true);
// Attribute names also stop at '"', "'" and "<". These bytes are kept in the name, but only after
// AttrName has reported an error for them.
constexpr auto kStopAttrName = stopSet(std::string_view("/>=\0\"'<", 7), true);
constexpr auto kStopAttrDq = stopSet(std::string_view("\"&\0", 3));
constexpr auto kStopAttrSq = stopSet(std::string_view("'&\0", 3));
// Unquoted values stop at the bytes that end the value (whitespace, ">"), at "&" for references,
// at NUL, and at '"', "'", "<", "=" and "`", which AttrValueUnq reports and then keeps.
constexpr auto kStopAttrUnq = stopSet(std::string_view(">&\0\"'<=`", 8), true);
constexpr auto kStopComment = stopSet(std::string_view("<-\0", 3));
constexpr auto kStopBogus = stopSet(std::string_view(">\0", 2));
constexpr auto kStopDoctypeName = stopSet(std::string_view(">\0", 2), true);
// Built from a one-byte view, so only "]" stops the scan. Inside a CDATA section a NUL is copied
// through as text.
constexpr auto kStopCdata = stopSet("]");

// Returns the first stop byte at or after p, or e when there is none; it never reads e or anything
// beyond it.
inline const char* scan(const char* p, const char* e, const std::array<bool, 256>& stop) {
  while (p < e && !stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Lower-cases only the bytes just appended, starting at the old size `at`. Text already in `out`
// (for example earlier parts of a name built over several scans) is not touched again.
inline void appendLower(std::string& out, const char* s, const char* e) {
  size_t at = out.size();
  out.append(s, size_t(e - s));
  for (size_t i = at; i < out.size(); ++i) out[i] = lower(out[i]);
}

// Compares case-insensitively, but lowers only the input side, so lowerWord must already be lower
// case. For example "SCRIPT" (n = 6) matches "script", and "scripts" fails on length alone.
inline bool equalFoldLower(const char* s, size_t n, std::string_view lowerWord) {
  if (n != lowerWord.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (lower(s[i]) != lowerWord[i]) return false;
  return true;
}

// Replacements for numeric references to the C1 range, as the windows-1252 encoding reads them.
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178,
};

// The tokenizer states. Impl::state keeps the current one between calls, so each run() resumes
// exactly where the previous token ended.
enum class State : uint8_t {
  Data,
  RCDATA,
  RAWTEXT,
  ScriptData,
  PLAINTEXT,
  TagOpen,
  EndTagOpen,
  TagName,
  RCDATALessThan,
  RAWTEXTLessThan,
  ScriptDataLessThan,
  ScriptDataEscapeStart,
  ScriptDataEscapeStartDash,
  ScriptDataEscaped,
  ScriptDataEscapedDash,
  ScriptDataEscapedDashDash,
  ScriptDataEscapedLessThan,
  ScriptDataDoubleEscaped,
  ScriptDataDoubleEscapedDash,
  ScriptDataDoubleEscapedDashDash,
  ScriptDataDoubleEscapedLessThan,
  BeforeAttrName,
  AttrName,
  AfterAttrName,
  BeforeAttrValue,
  AttrValueDq,
  AttrValueSq,
  AttrValueUnq,
  AfterAttrValueQuoted,
  SelfClosingStartTag,
  BogusComment,
  MarkupDeclarationOpen,
  CommentStart,
  CommentStartDash,
  Comment,
  CommentLessThan,
  CommentLessThanBang,
  CommentLessThanBangDash,
  CommentLessThanBangDashDash,
  CommentEndDash,
  CommentEnd,
  CommentEndBang,
  Doctype,
  BeforeDoctypeName,
  DoctypeName,
  AfterDoctypeName,
  AfterDoctypePublicKeyword,
  BeforeDoctypePublicId,
  DoctypePublicIdDq,
  DoctypePublicIdSq,
  AfterDoctypePublicId,
  BetweenDoctypeIds,
  AfterDoctypeSystemKeyword,
  BeforeDoctypeSystemId,
  DoctypeSystemIdDq,
  DoctypeSystemIdSq,
  AfterDoctypeSystemId,
  BogusDoctype,
  CdataSection,
  CdataBracket,
  CdataEnd,
};

// Pending character data: a view of the input while the run is contiguous, copied into a buffer once
// something that is not a contiguous piece of the input (a decoded reference, U+FFFD) joins it.
class CharSink {
 public:
  // Called at the start of every Tokenizer::next(). A character token handed out earlier therefore
  // stops being backed by this sink as soon as next() is called again.
  void clear() {
    ptr_ = nullptr;
    len_ = 0;
    buffered_ = false;
    buf_.clear();
  }
  bool empty() const { return buffered_ ? buf_.empty() : len_ == 0; }
  // Handles three cases. The first piece becomes a view. A piece that starts exactly where the
  // view ends lengthens it. Anything else switches to the buffer. For example, input(p, 3) then
  // input(p + 3, 2) gives a 5-byte view, while a following input(p + 10, 1) copies those 5 bytes
  // and appends 1.
  void input(const char* p, size_t n) {
    if (n == 0) return;
    if (!buffered_) {
      if (len_ == 0) {
        ptr_ = p;
        len_ = n;
        return;
      }
      if (ptr_ + len_ == p) {
        len_ += n;
        return;
      }
      toBuffer();
    }
    buf_.append(p, n);
  }
  // Decoded bytes are never part of the input, so they always force the buffered form, even when
  // nothing is pending yet.
  void bytes(std::string_view s) {
    if (!buffered_) toBuffer();
    buf_.append(s);
  }
  // Points either into the input or into buf_. It is meaningful only until the next input(),
  // bytes() or clear().
  std::string_view view() const { return buffered_ ? std::string_view(buf_) : std::string_view(ptr_, len_); }

 private:
  // Copies whatever the view covers so far; later pieces are then appended after it.
  void toBuffer() {
    buf_.assign(ptr_, len_);
    buffered_ = true;
  }
  const char* ptr_ = nullptr;
  size_t len_ = 0;
  bool buffered_ = false;
  std::string buf_;
};

// Offsets into attrBuf rather than pointers, because attrBuf grows as a tag is read and may
// reallocate. The name occupies [nameOff, nameOff + nameLen) and the value follows directly from
// valueOff.
struct AttrRecord {
  size_t nameOff, nameLen, valueOff, valueLen;
};

}  // namespace

// Holds the input cursor p..e, the current state, the pending characters, and the reused buffers
// for the token under construction. run() advances p and fills `main`; next() decides whether
// pending characters or `main` is handed out.
struct Tokenizer::Impl {
  Options opt;
  std::string storage;  // the normalised input when it differs from the caller's bytes
  // p and e bound the view returned by normalizeInput. p only moves forward, except for the CDATA
  // step back in MarkupDeclarationOpen.
  const char* p = nullptr;
  const char* e = nullptr;
  State state = State::Data;
  // Set through setForeignContent. Read only when "<![CDATA[" is seen.
  bool foreign = false;
  // Once set, next() stops calling run() and keeps returning the end-of-file token held in main.
  bool eofReached = false;
  bool stashed = false;  // main holds a token to hand out after the pending characters
  bool charsOnly = false;  // run() stopped after characters, before completing another token

  // chars collects text across state changes until run() returns. charToken wraps it for next(),
  // and main holds the tag, comment, doctype or end-of-file token.
  CharSink chars;
  Token charToken;
  Token main;

  // The tag, comment or doctype being built.
  bool endTag = false;
  // The name buffer below serves both the tag name and the doctype name. duplicates records that
  // this tag dropped at least one repeated attribute.
  bool selfClosing = false;
  bool duplicates = false;
  std::string name;
  std::string data;  // comment text, doctype public id
  std::string systemId;
  bool hasName = false, hasPublic = false, hasSystem = false, forceQuirks = false;
  // Every attribute name and value of the current tag, stored back to back and located through the
  // records in attrs.
  std::string attrBuf;
  std::vector<AttrRecord> attrs;
  // Views into attrBuf built by emitTag. They stay meaningful until newTag clears attrBuf for the
  // next tag.
  std::vector<Attribute> attrViews;
  // attrOpen means attrs.back() is still being filled. attrDropped means that attribute repeats an
  // earlier name and is removed when it is finished.
  bool attrOpen = false, attrDropped = false;
  std::unordered_set<std::string> attrNameSet;  // names of a tag with many attributes
  // Tells whether attrNameSet holds the names of the current tag. newTag resets it, so the set is
  // rebuilt rather than reused from an earlier tag.
  bool attrSetBuilt = false;
  // Holds the UTF-8 encoding of one decoded code point on its way into chars.
  std::string scratch;

  // The lower-case name of the last start tag, set by emitTag or setLastStartTagName. textEndTag
  // only accepts "</name" in text states when the name equals this.
  std::string lastStartTag;
  bool hasLastStartTag = false;

  // Errors are reported only through the callback. Without one they are silent, and tokenizing
  // goes on the same way in either case.
  void err(ParseError code) {
    if (opt.onError) opt.onError(code);
  }

  // ---- building tokens

  void newTag(bool end) {
    // Resets the per-tag state. attrNameSet itself is not cleared here; clearing attrSetBuilt
    // makes endAttrName rebuild it from this tag's names when it is needed.
    endTag = end;
    selfClosing = false;
    duplicates = false;
    name.clear();
    attrBuf.clear();
    attrs.clear();
    attrOpen = false;
    attrSetBuilt = false;
  }

  // Closes the open attribute. A dropped duplicate is removed completely: attrBuf is cut back to
  // where its name began and its record is popped. Otherwise the value length is everything
  // appended since valueOff. This works because only the open attribute ever appends to the end of
  // attrBuf.
  void finishAttr() {
    if (!attrOpen) return;
    attrOpen = false;
    AttrRecord& r = attrs.back();
    if (attrDropped) {
      attrBuf.resize(r.nameOff);
      attrs.pop_back();
    } else {
      r.valueLen = attrBuf.size() - r.valueOff;
    }
  }

  // Finishes the previous attribute first, so the new record's nameOff is the true end of attrBuf.
  void startAttr() {
    finishAttr();
    attrs.push_back({attrBuf.size(), 0, 0, 0});
    attrOpen = true;
    attrDropped = false;
  }

  // Leaving the attribute name state: a name already on the tag drops the new attribute.
  void endAttrName() {
    // The value always starts right after the name. An attribute with no "=" therefore ends up
    // with an empty value at that offset.
    AttrRecord& r = attrs.back();
    r.nameLen = attrBuf.size() - r.nameOff;
    r.valueOff = attrBuf.size();
    std::string_view nm(attrBuf.data() + r.nameOff, r.nameLen);
    bool dup = false;
    // Counts only attributes already kept, because dropped duplicates were popped in finishAttr.
    size_t prior = attrs.size() - 1;
    // Up to 16 earlier names are compared one by one. Past that a hash set is built once per tag
    // from all earlier names, and from then on emplace both checks the new name and records it.
    // For example, the 18th attribute builds the set from 17 names.
    if (prior <= 16) {
      for (size_t i = 0; i < prior && !dup; ++i)
        dup = std::string_view(attrBuf.data() + attrs[i].nameOff, attrs[i].nameLen) == nm;
    } else {
      // Many attributes: a set of copies (attrBuf may move, so it cannot hold views).
      if (!attrSetBuilt) {
        attrNameSet.clear();
        for (size_t i = 0; i < prior; ++i) attrNameSet.emplace(attrBuf.data() + attrs[i].nameOff, attrs[i].nameLen);
        attrSetBuilt = true;
      }
      dup = !attrNameSet.emplace(nm).second;
    }
    // The first occurrence wins. The repeat is still read to its end so that its bytes are
    // consumed, then finishAttr discards it.
    if (dup) {
      err(ParseError::DuplicateAttribute);
      attrDropped = true;
      duplicates = true;
    }
  }

  void newComment() { data.clear(); }

  // Clears every doctype field. data doubles as the public identifier and name as the doctype
  // name.
  void newDoctype() {
    name.clear();
    data.clear();
    systemId.clear();
    hasName = hasPublic = hasSystem = forceQuirks = false;
  }

  // finishAttr must run first so that the last attribute's length is set, or its duplicate
  // removed, before any views are taken. The state returns to Data before any text-state switch.
  // For end tags the attributes and the trailing "/" are only reported: main.attributes stays
  // empty from Token{}.
  void emitTag() {
    finishAttr();
    main = Token{};
    main.kind = endTag ? TokenKind::EndTag : TokenKind::StartTag;
    main.name = name;
    main.selfClosing = selfClosing;
    main.duplicateAttributes = duplicates;
    state = State::Data;
    if (endTag) {
      if (!attrs.empty()) err(ParseError::EndTagWithAttributes);
      if (selfClosing) err(ParseError::EndTagWithTrailingSolidus);
      return;
    }
    attrViews.clear();
    for (const auto& r : attrs)
      attrViews.push_back({std::string_view(attrBuf.data() + r.nameOff, r.nameLen),
                           std::string_view(attrBuf.data() + r.valueOff, r.valueLen)});
    // Start-tag attributes are views into attrBuf, valid until the next tag begins reusing that
    // buffer.
    main.attributes = attrViews;
    lastStartTag = name;
    hasLastStartTag = true;
    // With fragmentSwitches the tokenizer picks the text state from the tag name itself; otherwise
    // the caller does this through setState.
    if (opt.fragmentSwitches) fragmentSwitch();
  }

  // Names that are not listed leave the state at Data, as emitTag set it. noscript switches to
  // RAWTEXT only when opt.scripting is on.
  void fragmentSwitch() {
    std::string_view n = name;
    if (n == "title" || n == "textarea")
      state = State::RCDATA;
    else if (n == "style" || n == "xmp" || n == "iframe" || n == "noembed" || n == "noframes" ||
             (n == "noscript" && opt.scripting))
      state = State::RAWTEXT;
    else if (n == "script")
      state = State::ScriptData;
    else if (n == "plaintext")
      state = State::PLAINTEXT;
  }

  // Leaves the state unchanged. Each caller sets Data itself after emitting.
  void emitComment() {
    main = Token{};
    main.kind = TokenKind::Comment;
    main.data = data;
  }

  void emitDoctype() {
    main = Token{};
    main.kind = TokenKind::Doctype;
    main.hasName = hasName;
    main.name = name;
    main.hasPublicId = hasPublic;
    main.publicId = data;
    main.hasSystemId = hasSystem;
    main.systemId = systemId;
    main.forceQuirks = forceQuirks;
  }

  // Sets eofReached so that later next() calls return this token without running the machine
  // again.
  void emitEof() {
    main = Token{};
    main.kind = TokenKind::EndOfFile;
    eofReached = true;
  }

  // ---- characters

  void emitInput(const char* s, const char* t) { chars.input(s, size_t(t - s)); }
  // Through CharSink::bytes, so the pending text becomes buffered from here on.
  void emitReplacement() { chars.bytes(kReplacement); }

  // Text states: U+0000 becomes U+FFFD.
  void nulToReplacement() {
    // Used by RCDATA, RAWTEXT, script data, PLAINTEXT and the escaped script states. Data passes
    // U+0000 through instead.
    err(ParseError::UnexpectedNullCharacter);
    emitReplacement();
  }

  // ---- character references, p just after "&"

  void appendCodePoint(char32_t cp, bool inAttr) {
    // In an attribute the code point is encoded straight into the value. Text goes through
    // scratch, because CharSink accepts only byte strings.
    if (inAttr) {
      util::appendUtf8(attrBuf, cp);
    } else {
      scratch.clear();
      util::appendUtf8(scratch, cp);
      chars.bytes(scratch);
    }
  }

  // Copies input bytes unchanged, either into the current attribute value or into the pending
  // text. It is used wherever the reference text stays literal.
  void flush(const char* s, const char* t, bool inAttr) {
    if (inAttr)
      attrBuf.append(s, size_t(t - s));
    else
      emitInput(s, t);
  }

  // Takes one of three paths: a letter or digit tries a named reference, "#" a numeric one, and
  // anything else leaves "&" as text. p ends past whatever was consumed.
  void characterReference(bool inAttr) {
    // amp points at the "&", so the literal flushes below include it.
    const char* amp = p - 1;
    if (p < e && isAlnum(*p)) {
      // m.length counts the matched bytes after "&". Whether the match ended in ";" is read back
      // from its last byte.
      detail::EntityMatch m = detail::matchNamedReference(p, e);
      if (m.length > 0) {
        const char* after = p + m.length;
        bool semicolon = after[-1] == ';';
        if (inAttr && !semicolon && after < e && (*after == '=' || isAlnum(*after))) {
          // Kept as written, so that query strings such as "?a=1&copy=2" survive in attributes.
          flush(amp, after, true);
          p = after;
          return;
        }
        // Outside the attribute exception, a match without ";" is still decoded; only the error is
        // reported.
        if (!semicolon) err(ParseError::MissingSemicolonAfterCharacterReference);
        if (inAttr)
          attrBuf.append(m.value);
        else
          chars.bytes(m.value);
        p = after;
        return;
      }
      // No name matches: the "&" stays and the alphanumerics that follow are ordinary text.
      flush(amp, p, inAttr);
      // The look-ahead only decides whether to report. p stays at the first letter, so the calling
      // state scans those letters again as plain text.
      if (opt.onError) {
        const char* q = p;
        while (q < e && isAlnum(*q)) ++q;
        if (q < e && *q == ';') err(ParseError::UnknownNamedCharacterReference);
      }
      return;
    }
    if (p < e && *p == '#') {
      const char* q = p + 1;
      bool hex = false;
      // Both "x" and "X" select hexadecimal, and the "x" is consumed before the digits.
      if (q < e && (*q == 'x' || *q == 'X')) {
        hex = true;
        ++q;
      }
      const char* digits = q;
      uint32_t cp = 0;
      // For example "&#x41;" gives cp = 4 * 16 + 1 = 0x41, and q ends after the ";".
      while (q < e && (hex ? isHex(*q) : isDigit(*q))) {
        uint32_t d = isDigit(*q) ? uint32_t(*q - '0') : uint32_t(lower(*q) - 'a' + 10);
        cp = cp * (hex ? 16 : 10) + d;
        // Saturating keeps long digit runs from overflowing: "&#99999999999;" stays at 0x110000
        // and becomes U+FFFD later.
        if (cp > 0x10FFFF) cp = 0x110000;  // saturate: only "too large" matters from here on
        ++q;
      }
      // Without digits everything read is kept as text, "x" included. For example "&#xZ" emits
      // "&#x" and leaves p on "Z".
      if (q == digits) {
        err(ParseError::AbsenceOfDigitsInNumericCharacterReference);
        flush(amp, q, inAttr);
        p = q;
        return;
      }
      // The ";" is optional: "&#65" decodes just like "&#65;", apart from the error report.
      if (q < e && *q == ';')
        ++q;
      else
        err(ParseError::MissingSemicolonAfterCharacterReference);
      p = q;
      appendCodePoint(numericReferenceValue(cp), inAttr);
      return;
    }
    // "&" followed by anything else, or by the end of the input, stays a literal "&". p is
    // unchanged, so the next byte is read normally.
    flush(amp, p, inAttr);
  }

  // The checks run in order. Zero, values above 0x10FFFF and surrogates become U+FFFD.
  // Noncharacters are reported but kept. Controls are reported, and only 0x80-0x9F are remapped.
  char32_t numericReferenceValue(uint32_t cp) {
    if (cp == 0) {
      err(ParseError::NullCharacterReference);
      return 0xFFFD;
    }
    if (cp > 0x10FFFF) {
      err(ParseError::CharacterReferenceOutsideUnicodeRange);
      return 0xFFFD;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      err(ParseError::SurrogateCharacterReference);
      return 0xFFFD;
    }
    // The mask test matches the last two code points of every plane, for example 0xFFFE, 0x1FFFF
    // and 0x10FFFF.
    if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) {
      err(ParseError::NoncharacterCharacterReference);
      return cp;
    }
    bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    // Tab, LF, FF and space fall inside the control range but are exempt from the error.
    bool space = cp == 0x09 || cp == 0x0A || cp == 0x0C || cp == 0x20;
    if (cp == 0x0D || (control && !space)) {
      err(ParseError::ControlCharacterReference);
      // The C1 table is indexed by cp - 0x80, so 0x80 reads the first entry. Other reported
      // controls, such as 0x01, are returned as they are.
      if (cp >= 0x80 && cp <= 0x9F) return kC1Replacements[cp - 0x80];
    }
    return cp;
  }

  // ---- end tags in text states, p just after "</"

  // The letters after "</" form an end tag only when they name the last start tag and are followed by
  // white space, "/" or ">"; otherwise "</" and the letters are text and `text` goes on.
  // Returns true when a token was emitted.
  bool textEndTag(State text) {
    // p is just after "</". Only letters are scanned, so with last start tag "title", "</TITLE>"
    // closes it, while "</b>" emits "</b" as text and leaves p on ">".
    const char* q = p;
    while (q < e && isAlpha(*q)) ++q;
    if (q > p && q < e && hasLastStartTag && (isWs(*q) || *q == '/' || *q == '>') &&
        equalFoldLower(p, size_t(q - p), lastStartTag)) {
      newTag(true);
      appendLower(name, p, q);
      // The delimiter is saved before p moves past it. Whitespace or "/" continues the end tag in
      // the attribute states with endTag set.
      char c = *q;
      p = q + 1;
      if (isWs(c)) {
        state = State::BeforeAttrName;
      } else if (c == '/') {
        state = State::SelfClosingStartTag;
      } else {
        emitTag();
        return true;
      }
      return false;
    }
    // p - 2 reaches back to include the "</", so the whole rejected sequence is emitted as text.
    emitInput(p - 2, q);
    p = q;
    state = text;
    return false;
  }

  // After "<" or "</" in escaped script data: the letters are text; "script" followed by white space,
  // "/" or ">" moves between the escaped and double-escaped states.
  void scriptDoubleEscapeWord(State ifScript, State otherwise) {
    // The letters are text in both cases. After "script" the delimiter is emitted and consumed
    // too; otherwise it is left for the next state. For example "<script>" inside escaped data
    // emits "script>" and switches to the double-escaped state.
    const char* q = p;
    while (q < e && isAlpha(*q)) ++q;
    emitInput(p, q);
    bool isScript = q < e && (isWs(*q) || *q == '/' || *q == '>') && equalFoldLower(p, size_t(q - p), "script");
    p = q;
    if (isScript) {
      emitInput(p, p + 1);
      ++p;
      state = ifScript;
    } else {
      state = otherwise;
    }
  }

  // Upper-cases ASCII lower-case input bytes before comparing, so "doctype" and "DocType" both
  // match "DOCTYPE". It never moves p and fails when fewer bytes are left.
  bool lookingAtFold(std::string_view upperWord) const {
    if (size_t(e - p) < upperWord.size()) return false;
    for (size_t i = 0; i < upperWord.size(); ++i) {
      char c = p[i];
      if (c >= 'a' && c <= 'z') c = char(c - 32);
      if (c != upperWord[i]) return false;
    }
    return true;
  }

  // Does not reset the doctype fields. A caller that has not started a doctype yet calls
  // newDoctype first.
  void eofInDoctype() {
    err(ParseError::EofInDoctype);
    forceQuirks = true;
    emitDoctype();
  }

  // Runs the machine until a token other than characters is complete (in `main`).
  void run();
};

// Each case either breaks to run another state or returns once main holds a finished token, or
// after charsOnly is set. Text collected in chars builds up across iterations until then. Tags,
// comments or doctypes cut off by the end of input are dropped or emitted as the state dictates.
void Tokenizer::Impl::run() {
  for (;;) {
    switch (state) {
      case State::Data: {
        const char* s = p;
        p = scan(p, e, kStopData);
        emitInput(s, p);
        // Any text scanned just before stays in chars, so next() returns it ahead of the
        // end-of-file token.
        if (p == e) return emitEof();
        char c = *p++;
        if (c == '<') {
          state = State::TagOpen;
        } else if (c == '&') {
          characterReference(false);
        } else {  // U+0000 goes to the tree builder as it is
          err(ParseError::UnexpectedNullCharacter);
          emitInput(p - 1, p);
        }
        break;
      }
      // Like Data, except that U+0000 is replaced and "<" can only start an end tag.
      case State::RCDATA: {
        const char* s = p;
        p = scan(p, e, kStopData);
        emitInput(s, p);
        if (p == e) return emitEof();
        char c = *p++;
        if (c == '<')
          state = State::RCDATALessThan;
        else if (c == '&')
          characterReference(false);
        else
          nulToReplacement();
        break;
      }
      // No character references are decoded here; only "<" and NUL interrupt the run.
      case State::RAWTEXT:
      case State::ScriptData: {
        const char* s = p;
        p = scan(p, e, kStopRawText);
        emitInput(s, p);
        if (p == e) return emitEof();
        char c = *p++;
        if (c == '<')
          state = state == State::RAWTEXT ? State::RAWTEXTLessThan : State::ScriptDataLessThan;
        else
          nulToReplacement();
        break;
      }
      // Only NUL interrupts the run, and no state leads out of PLAINTEXT.
      case State::PLAINTEXT: {
        const char* s = p;
        p = scan(p, e, kStopPlain);
        emitInput(s, p);
        if (p == e) return emitEof();
        ++p;
        nulToReplacement();
        break;
      }
      // p is just after "<". A letter or "?" is not consumed: TagName scans the letter as part of
      // the name, and "?" becomes the first byte of the bogus comment. For any other byte the "<"
      // becomes text and that byte is read again in Data.
      case State::TagOpen: {
        if (p == e) {
          err(ParseError::EofBeforeTagName);
          emitInput(p - 1, p);
          return emitEof();
        }
        char c = *p;
        if (c == '!') {
          ++p;
          state = State::MarkupDeclarationOpen;
        } else if (c == '/') {
          ++p;
          state = State::EndTagOpen;
        } else if (isAlpha(c)) {
          newTag(false);
          state = State::TagName;
        } else if (c == '?') {
          err(ParseError::UnexpectedQuestionMarkInsteadOfTagName);
          newComment();
          state = State::BogusComment;
        } else {
          err(ParseError::InvalidFirstCharacterOfTagName);
          emitInput(p - 1, p);
          state = State::Data;
        }
        break;
      }
      // At the end of input "</" becomes text. "</>" is dropped entirely, and any other non-letter
      // opens a bogus comment that starts with that byte.
      case State::EndTagOpen: {
        if (p == e) {
          err(ParseError::EofBeforeTagName);
          emitInput(p - 2, p);
          return emitEof();
        }
        char c = *p;
        if (isAlpha(c)) {
          newTag(true);
          state = State::TagName;
        } else if (c == '>') {
          err(ParseError::MissingEndTagName);
          ++p;
          state = State::Data;
        } else {
          err(ParseError::InvalidFirstCharacterOfTagName);
          newComment();
          state = State::BogusComment;
        }
        break;
      }
      case State::TagName: {
        const char* s = p;
        p = scan(p, e, kStopTagName);
        appendLower(name, s, p);
        // A tag cut off by the end of input produces no tag token, only the end-of-file token.
        if (p == e) {
          err(ParseError::EofInTag);
          return emitEof();
        }
        char c = *p++;
        if (isWs(c)) {
          state = State::BeforeAttrName;
        } else if (c == '/') {
          state = State::SelfClosingStartTag;
        } else if (c == '>') {
          return emitTag();
        } else {
          err(ParseError::UnexpectedNullCharacter);
          name.append(kReplacement);
        }
        break;
      }
      // p is just after "<". Without "/" the "<" becomes text and the next byte is read again in
      // the text state.
      case State::RCDATALessThan:
      case State::RAWTEXTLessThan: {
        State text = state == State::RCDATALessThan ? State::RCDATA : State::RAWTEXT;
        if (p < e && *p == '/') {
          ++p;
          // textEndTag returns true only after emitting a tag. Otherwise the loop goes on, either
          // in the text state or in the end tag's attribute states.
          if (textEndTag(text)) return;
        } else {
          emitInput(p - 1, p);
          state = text;
        }
        break;
      }
      // "<!" is emitted as text and may open an escaped "<!--" section.
      case State::ScriptDataLessThan: {
        if (p < e && *p == '/') {
          ++p;
          if (textEndTag(State::ScriptData)) return;
        } else if (p < e && *p == '!') {
          ++p;
          emitInput(p - 2, p);
          state = State::ScriptDataEscapeStart;
        } else {
          emitInput(p - 1, p);
          state = State::ScriptData;
        }
        break;
      }
      // "<!-" followed by "-" reaches EscapedDashDash. Any other byte falls back to ScriptData
      // without being consumed.
      case State::ScriptDataEscapeStart:
      case State::ScriptDataEscapeStartDash: {
        if (p < e && *p == '-') {
          emitInput(p, p + 1);
          ++p;
          state = state == State::ScriptDataEscapeStart ? State::ScriptDataEscapeStartDash
                                                         : State::ScriptDataEscapedDashDash;
        } else {
          state = State::ScriptData;
        }
        break;
      }
      // In the escaped state "<" is not emitted yet, because it may begin "</script". In the
      // double-escaped state it is always text.
      case State::ScriptDataEscaped:
      case State::ScriptDataDoubleEscaped: {
        bool dbl = state == State::ScriptDataDoubleEscaped;
        const char* s = p;
        p = scan(p, e, kStopScriptEscaped);
        emitInput(s, p);
        if (p == e) {
          err(ParseError::EofInScriptHtmlCommentLikeText);
          return emitEof();
        }
        char c = *p++;
        if (c == '-') {
          emitInput(p - 1, p);
          state = dbl ? State::ScriptDataDoubleEscapedDash : State::ScriptDataEscapedDash;
        } else if (c == '<') {
          if (dbl) {
            emitInput(p - 1, p);
            state = State::ScriptDataDoubleEscapedLessThan;
          } else {
            state = State::ScriptDataEscapedLessThan;
          }
        } else {
          nulToReplacement();
        }
        break;
      }
      // "-->" returns to ScriptData from either escape level. A NUL or any other byte drops back
      // to the base escaped state of the current level.
      case State::ScriptDataEscapedDash:
      case State::ScriptDataEscapedDashDash:
      case State::ScriptDataDoubleEscapedDash:
      case State::ScriptDataDoubleEscapedDashDash: {
        bool dbl = state == State::ScriptDataDoubleEscapedDash || state == State::ScriptDataDoubleEscapedDashDash;
        bool dashDash = state == State::ScriptDataEscapedDashDash || state == State::ScriptDataDoubleEscapedDashDash;
        State base = dbl ? State::ScriptDataDoubleEscaped : State::ScriptDataEscaped;
        if (p == e) {
          err(ParseError::EofInScriptHtmlCommentLikeText);
          return emitEof();
        }
        char c = *p++;
        if (c == '-') {
          emitInput(p - 1, p);
          state = dbl ? State::ScriptDataDoubleEscapedDashDash : State::ScriptDataEscapedDashDash;
        } else if (c == '<') {
          if (dbl) {
            emitInput(p - 1, p);
            state = State::ScriptDataDoubleEscapedLessThan;
          } else {
            state = State::ScriptDataEscapedLessThan;
          }
        } else if (c == '>' && dashDash) {
          emitInput(p - 1, p);
          state = State::ScriptData;
        } else if (c == '\0') {
          nulToReplacement();
          state = base;
        } else {
          emitInput(p - 1, p);
          state = base;
        }
        break;
      }
      // "</" may close the script through textEndTag, which falls back to ScriptDataEscaped. "<"
      // followed by a letter checks the word for "script".
      case State::ScriptDataEscapedLessThan: {
        if (p < e && *p == '/') {
          ++p;
          if (textEndTag(State::ScriptDataEscaped)) return;
        } else if (p < e && isAlpha(*p)) {
          emitInput(p - 1, p);
          scriptDoubleEscapeWord(State::ScriptDataDoubleEscaped, State::ScriptDataEscaped);
        } else {
          emitInput(p - 1, p);
          state = State::ScriptDataEscaped;
        }
        break;
      }
      // The "<" was already emitted by the previous state. "</script" followed by a delimiter
      // moves back to single escaping.
      case State::ScriptDataDoubleEscapedLessThan: {
        if (p < e && *p == '/') {
          emitInput(p, p + 1);
          ++p;
          scriptDoubleEscapeWord(State::ScriptDataEscaped, State::ScriptDataDoubleEscaped);
        } else {
          state = State::ScriptDataDoubleEscaped;
        }
        break;
      }
      // "/", ">" and the end of input are not consumed; AfterAttrName handles them. A leading "="
      // becomes the first byte of an attribute name.
      case State::BeforeAttrName: {
        while (p < e && isWs(*p)) ++p;
        if (p == e || *p == '/' || *p == '>') {
          state = State::AfterAttrName;
        } else if (*p == '=') {
          err(ParseError::UnexpectedEqualsSignBeforeAttributeName);
          startAttr();
          attrBuf.push_back('=');
          ++p;
          state = State::AttrName;
        } else {
          startAttr();
          state = State::AttrName;
        }
        break;
      }
      // Whitespace, "/", ">" and the end of input end the name without being consumed, and
      // AfterAttrName reads them next. Upper-case bytes are lowered as they are copied.
      case State::AttrName: {
        const char* s = p;
        p = scan(p, e, kStopAttrName);
        appendLower(attrBuf, s, p);
        if (p == e || isWs(*p) || *p == '/' || *p == '>') {
          endAttrName();
          state = State::AfterAttrName;
          break;
        }
        char c = *p++;
        if (c == '=') {
          endAttrName();
          state = State::BeforeAttrValue;
        } else if (c == '\0') {
          err(ParseError::UnexpectedNullCharacter);
          attrBuf.append(kReplacement);
        } else {  // " ' <
          err(ParseError::UnexpectedCharacterInAttributeName);
          attrBuf.push_back(c);
        }
        break;
      }
      // "=" attaches a value to the attribute just named. Any other byte starts a new attribute
      // and leaves the previous one with an empty value.
      case State::AfterAttrName: {
        while (p < e && isWs(*p)) ++p;
        if (p == e) {
          err(ParseError::EofInTag);
          return emitEof();
        }
        char c = *p;
        if (c == '/') {
          ++p;
          state = State::SelfClosingStartTag;
        } else if (c == '=') {
          ++p;
          state = State::BeforeAttrValue;
        } else if (c == '>') {
          ++p;
          return emitTag();
        } else {
          startAttr();
          state = State::AttrName;
        }
        break;
      }
      // ">" here ends the tag and gives the attribute an empty value. Any other byte is read again
      // as the start of an unquoted value.
      case State::BeforeAttrValue: {
        while (p < e && isWs(*p)) ++p;
        if (p < e && *p == '"') {
          ++p;
          state = State::AttrValueDq;
        } else if (p < e && *p == '\'') {
          ++p;
          state = State::AttrValueSq;
        } else if (p < e && *p == '>') {
          ++p;
          err(ParseError::MissingAttributeValue);
          return emitTag();
        } else {
          state = State::AttrValueUnq;
        }
        break;
      }
      // Only the matching quote ends the value, so "'" inside a double-quoted value is ordinary
      // text. References decode with the attribute rules.
      case State::AttrValueDq:
      case State::AttrValueSq: {
        char quote = state == State::AttrValueDq ? '"' : '\'';
        const char* s = p;
        p = scan(p, e, quote == '"' ? kStopAttrDq : kStopAttrSq);
        attrBuf.append(s, size_t(p - s));
        if (p == e) {
          err(ParseError::EofInTag);
          return emitEof();
        }
        char c = *p++;
        if (c == quote) {
          state = State::AfterAttrValueQuoted;
        } else if (c == '&') {
          characterReference(true);
        } else {
          err(ParseError::UnexpectedNullCharacter);
          attrBuf.append(kReplacement);
        }
        break;
      }
      case State::AttrValueUnq: {
        const char* s = p;
        p = scan(p, e, kStopAttrUnq);
        attrBuf.append(s, size_t(p - s));
        if (p == e) {
          err(ParseError::EofInTag);
          return emitEof();
        }
        char c = *p++;
        if (isWs(c)) {
          state = State::BeforeAttrName;
        } else if (c == '&') {
          characterReference(true);
        } else if (c == '>') {
          return emitTag();
        } else if (c == '\0') {
          err(ParseError::UnexpectedNullCharacter);
          attrBuf.append(kReplacement);
        } else {  // " ' < = `
          err(ParseError::UnexpectedCharacterInUnquotedAttributeValue);
          attrBuf.push_back(c);
        }
        break;
      }
      // A byte directly after the closing quote is reported and read again as the start of the
      // next attribute name.
      case State::AfterAttrValueQuoted: {
        if (p == e) {
          err(ParseError::EofInTag);
          return emitEof();
        }
        char c = *p;
        if (isWs(c)) {
          ++p;
          state = State::BeforeAttrName;
        } else if (c == '/') {
          ++p;
          state = State::SelfClosingStartTag;
        } else if (c == '>') {
          ++p;
          return emitTag();
        } else {
          err(ParseError::MissingWhitespaceBetweenAttributes);
          state = State::BeforeAttrName;
        }
        break;
      }
      // Only "/>" sets selfClosing. A "/" followed by anything else is ignored and the byte is
      // read again as an attribute name start.
      case State::SelfClosingStartTag: {
        if (p == e) {
          err(ParseError::EofInTag);
          return emitEof();
        }
        if (*p == '>') {
          ++p;
          selfClosing = true;
          return emitTag();
        }
        err(ParseError::UnexpectedSolidusInTag);
        state = State::BeforeAttrName;
        break;
      }
      // Runs to ">" or the end of input; in both cases the comment is emitted without an EOF
      // error.
      case State::BogusComment: {
        const char* s = p;
        p = scan(p, e, kStopBogus);
        data.append(s, size_t(p - s));
        if (p == e) {
          emitComment();
          state = State::Data;
          return;
        }
        char c = *p++;
        if (c == '>') {
          emitComment();
          state = State::Data;
          return;
        }
        err(ParseError::UnexpectedNullCharacter);
        data.append(kReplacement);
        break;
      }
      // p is just after "<!". "DOCTYPE" matches in any case, while "[CDATA[" must match exactly
      // and is honoured only in foreign content.
      case State::MarkupDeclarationOpen: {
        if (e - p >= 2 && p[0] == '-' && p[1] == '-') {
          p += 2;
          newComment();
          state = State::CommentStart;
        } else if (lookingAtFold("DOCTYPE")) {
          p += 7;
          state = State::Doctype;
        } else if (e - p >= 7 && std::memcmp(p, "[CDATA[", 7) == 0) {
          if (foreign && !chars.empty()) {
            // The tree builder decides on CDATA from its current node, which the pending characters
            // may still change (they can re-open HTML formatting elements): hand them out first and
            // read "<![CDATA[" again afterwards.
            p -= 2;
            state = State::Data;
            charsOnly = true;
            return;
          }
          p += 7;
          if (foreign) {
            state = State::CdataSection;
          } else {
            err(ParseError::CdataInHtmlContent);
            newComment();
            // Outside foreign content the section becomes a bogus comment whose text begins with
            // "[CDATA[".
            data = "[CDATA[";
            state = State::BogusComment;
          }
        } else {
          err(ParseError::IncorrectlyOpenedComment);
          newComment();
          state = State::BogusComment;
        }
        break;
      }
      // "<!-->" ends an empty comment with an error. At the end of input, Comment reports the EOF
      // instead.
      case State::CommentStart: {
        if (p < e && *p == '-') {
          ++p;
          state = State::CommentStartDash;
        } else if (p < e && *p == '>') {
          ++p;
          err(ParseError::AbruptClosingOfEmptyComment);
          emitComment();
          state = State::Data;
          return;
        } else {
          state = State::Comment;
        }
        break;
      }
      case State::CommentStartDash: {
        if (p == e) {
          err(ParseError::EofInComment);
          emitComment();
          state = State::Data;
          return;
        }
        if (*p == '-') {
          ++p;
          state = State::CommentEnd;
        } else if (*p == '>') {
          ++p;
          err(ParseError::AbruptClosingOfEmptyComment);
          emitComment();
          state = State::Data;
          return;
        } else {
          data.push_back('-');
          state = State::Comment;
        }
        break;
      }
      // "<" is kept in the text and watched for a nested "<!--". For example "<!--a<!--b-->"
      // reports NestedComment and yields the text "a<!--b".
      case State::Comment: {
        const char* s = p;
        p = scan(p, e, kStopComment);
        data.append(s, size_t(p - s));
        if (p == e) {
          err(ParseError::EofInComment);
          emitComment();
          state = State::Data;
          return;
        }
        char c = *p++;
        if (c == '<') {
          data.push_back('<');
          state = State::CommentLessThan;
        } else if (c == '-') {
          state = State::CommentEndDash;
        } else {
          err(ParseError::UnexpectedNullCharacter);
          data.append(kReplacement);
        }
        break;
      }
      case State::CommentLessThan: {
        if (p < e && *p == '!') {
          ++p;
          data.push_back('!');
          state = State::CommentLessThanBang;
        } else if (p < e && *p == '<') {
          ++p;
          data.push_back('<');
        } else {
          state = State::Comment;
        }
        break;
      }
      case State::CommentLessThanBang: {
        if (p < e && *p == '-') {
          ++p;
          state = State::CommentLessThanBangDash;
        } else {
          state = State::Comment;
        }
        break;
      }
      case State::CommentLessThanBangDash: {
        if (p < e && *p == '-') {
          ++p;
          state = State::CommentLessThanBangDashDash;
        } else {
          state = State::CommentEndDash;
        }
        break;
      }
      // Nothing is consumed here. CommentEnd reads the byte again, and at the end of input it
      // reports the EOF without a nested-comment error.
      case State::CommentLessThanBangDashDash: {
        if (p < e && *p != '>') err(ParseError::NestedComment);
        state = State::CommentEnd;
        break;
      }
      // A single "-" not followed by another is put back into the text.
      case State::CommentEndDash: {
        if (p == e) {
          err(ParseError::EofInComment);
          emitComment();
          state = State::Data;
          return;
        }
        if (*p == '-') {
          ++p;
          state = State::CommentEnd;
        } else {
          data.push_back('-');
          state = State::Comment;
        }
        break;
      }
      // "--->" keeps one "-" in the text for each extra dash before the ">".
      case State::CommentEnd: {
        if (p == e) {
          err(ParseError::EofInComment);
          emitComment();
          state = State::Data;
          return;
        }
        char c = *p;
        if (c == '>') {
          ++p;
          emitComment();
          state = State::Data;
          return;
        }
        if (c == '!') {
          ++p;
          state = State::CommentEndBang;
        } else if (c == '-') {
          ++p;
          data.push_back('-');
        } else {
          data.append("--");
          state = State::Comment;
        }
        break;
      }
      // "--!>" closes the comment with an error. Otherwise "--!" stays in the text.
      case State::CommentEndBang: {
        if (p == e) {
          err(ParseError::EofInComment);
          emitComment();
          state = State::Data;
          return;
        }
        char c = *p;
        if (c == '-') {
          ++p;
          data.append("--!");
          state = State::CommentEndDash;
        } else if (c == '>') {
          ++p;
          err(ParseError::IncorrectlyClosedComment);
          emitComment();
          state = State::Data;
          return;
        } else {
          data.append("--!");
          state = State::Comment;
        }
        break;
      }
      // p is just after "DOCTYPE". A missing space before the name is reported, except when ">"
      // follows at once.
      case State::Doctype: {
        if (p == e) {
          newDoctype();
          eofInDoctype();
          state = State::Data;
          return;
        }
        if (isWs(*p)) {
          ++p;
        } else if (*p != '>') {
          err(ParseError::MissingWhitespaceBeforeDoctypeName);
        }
        state = State::BeforeDoctypeName;
        break;
      }
      // Fields are reset only after the whitespace is skipped. An empty "<!DOCTYPE>" yields a
      // token without a name and with forceQuirks set.
      case State::BeforeDoctypeName: {
        while (p < e && isWs(*p)) ++p;
        newDoctype();
        if (p == e) {
          eofInDoctype();
          state = State::Data;
          return;
        }
        if (*p == '>') {
          ++p;
          err(ParseError::MissingDoctypeName);
          forceQuirks = true;
          emitDoctype();
          state = State::Data;
          return;
        }
        hasName = true;
        state = State::DoctypeName;
        break;
      }
      case State::DoctypeName: {
        const char* s = p;
        p = scan(p, e, kStopDoctypeName);
        appendLower(name, s, p);
        if (p == e) {
          eofInDoctype();
          state = State::Data;
          return;
        }
        char c = *p++;
        if (isWs(c)) {
          state = State::AfterDoctypeName;
        } else if (c == '>') {
          emitDoctype();
          state = State::Data;
          return;
        } else {
          err(ParseError::UnexpectedNullCharacter);
          name.append(kReplacement);
        }
        break;
      }
      case State::AfterDoctypeName: {
        while (p < e && isWs(*p)) ++p;
        if (p == e) {
          eofInDoctype();
          state = State::Data;
          return;
        }
        if (*p == '>') {
          ++p;
          emitDoctype();
          state = State::Data;
          return;
        }
        // The keywords match in any case, so "public" works like "PUBLIC". Anything else sends the
        // rest to BogusDoctype with quirks forced.
        if (lookingAtFold("PUBLIC")) {
          p += 6;
          state = State::AfterDoctypePublicKeyword;
        } else if (lookingAtFold("SYSTEM")) {
          p += 6;
          state = State::AfterDoctypeSystemKeyword;
        } else {
          err(ParseError::InvalidCharacterSequenceAfterDoctypeName);
          forceQuirks = true;
          state = State::BogusDoctype;
        }
        break;
      }
      // After a keyword, one whitespace byte moves to the matching Before state, which skips the
      // rest. A quote directly after the keyword is reported but still opens the identifier.
      case State::AfterDoctypePublicKeyword:
      case State::AfterDoctypeSystemKeyword:
      case State::BeforeDoctypePublicId:
      case State::BeforeDoctypeSystemId: {
        bool pub = state == State::AfterDoctypePublicKeyword || state == State::BeforeDoctypePublicId;
        bool afterKeyword = state == State::AfterDoctypePublicKeyword || state == State::AfterDoctypeSystemKeyword;
        if (afterKeyword && p < e && isWs(*p)) {
          ++p;
          state = pub ? State::BeforeDoctypePublicId : State::BeforeDoctypeSystemId;
          break;
        }
        while (p < e && isWs(*p)) ++p;
        if (p == e) {
          eofInDoctype();
          state = State::Data;
          return;
        }
        char c = *p;
        if (c == '"' || c == '\'') {
          ++p;
          if (afterKeyword)
            err(pub ? ParseError::MissingWhitespaceAfterDoctypePublicKeyword
                    : ParseError::MissingWhitespaceAfterDoctypeSystemKeyword);
          if (pub) {
            hasPublic = true;
            data.clear();
            state = c == '"' ? State::DoctypePublicIdDq : State::DoctypePublicIdSq;
          } else {
            hasSystem = true;
            systemId.clear();
            state = c == '"' ? State::DoctypeSystemIdDq : State::DoctypeSystemIdSq;
          }
        } else if (c == '>') {
          ++p;
          err(pub ? ParseError::MissingDoctypePublicIdentifier : ParseError::MissingDoctypeSystemIdentifier);
          forceQuirks = true;
          emitDoctype();
          state = State::Data;
          return;
        } else {
          err(pub ? ParseError::MissingQuoteBeforeDoctypePublicIdentifier
                  : ParseError::MissingQuoteBeforeDoctypeSystemIdentifier);
          forceQuirks = true;
          state = State::BogusDoctype;
        }
        break;
      }
      // ">" inside an identifier ends the doctype early and forces quirks. The identifier keeps
      // what was read up to that point.
      case State::DoctypePublicIdDq:
      case State::DoctypePublicIdSq:
      case State::DoctypeSystemIdDq:
      case State::DoctypeSystemIdSq: {
        bool pub = state == State::DoctypePublicIdDq || state == State::DoctypePublicIdSq;
        char quote = (state == State::DoctypePublicIdDq || state == State::DoctypeSystemIdDq) ? '"' : '\'';
        std::string& out = pub ? data : systemId;
        const char* s = p;
        while (p < e && *p != quote && *p != '>' && *p != '\0') ++p;
        out.append(s, size_t(p - s));
        if (p == e) {
          eofInDoctype();
          state = State::Data;
          return;
        }
        char c = *p++;
        if (c == quote) {
          state = pub ? State::AfterDoctypePublicId : State::AfterDoctypeSystemId;
        } else if (c == '>') {
          err(pub ? ParseError::AbruptDoctypePublicIdentifier : ParseError::AbruptDoctypeSystemIdentifier);
          forceQuirks = true;
          emitDoctype();
          state = State::Data;
          return;
        } else {
          err(ParseError::UnexpectedNullCharacter);
          out.append(kReplacement);
        }
        break;
      }
      // In AfterDoctypePublicId only one whitespace byte is taken, and it moves to
      // BetweenDoctypeIds. A quote with no space before it is reported but still starts the system
      // identifier.
      case State::AfterDoctypePublicId:
      case State::BetweenDoctypeIds: {
        bool between = state == State::BetweenDoctypeIds;
        if (!between && p < e && isWs(*p)) {
          ++p;
          state = State::BetweenDoctypeIds;
          break;
        }
        while (between && p < e && isWs(*p)) ++p;
        if (p == e) {
          eofInDoctype();
          state = State::Data;
          return;
        }
        char c = *p;
        if (c == '>') {
          ++p;
          emitDoctype();
          state = State::Data;
          return;
        }
        if (c == '"' || c == '\'') {
          ++p;
          if (!between) err(ParseError::MissingWhitespaceBetweenDoctypePublicAndSystemIdentifiers);
          hasSystem = true;
          systemId.clear();
          state = c == '"' ? State::DoctypeSystemIdDq : State::DoctypeSystemIdSq;
        } else {
          err(ParseError::MissingQuoteBeforeDoctypeSystemIdentifier);
          forceQuirks = true;
          state = State::BogusDoctype;
        }
        break;
      }
      case State::AfterDoctypeSystemId: {
        while (p < e && isWs(*p)) ++p;
        if (p == e) {
          eofInDoctype();
          state = State::Data;
          return;
        }
        if (*p == '>') {
          ++p;
          emitDoctype();
          state = State::Data;
          return;
        }
        // Unlike the other bogus paths, this one does not set forceQuirks.
        err(ParseError::UnexpectedCharacterAfterDoctypeSystemIdentifier);
        state = State::BogusDoctype;
        break;
      }
      // Skips to ">" or the end of input. NULs are reported but not stored, and the doctype is
      // emitted with the fields read so far.
      case State::BogusDoctype: {
        while (p < e && *p != '>') {
          if (*p == '\0') err(ParseError::UnexpectedNullCharacter);
          ++p;
        }
        if (p < e) ++p;
        emitDoctype();
        state = State::Data;
        return;
      }
      // The "]" is consumed here; CdataBracket looks back at it through p - 1.
      case State::CdataSection: {
        const char* s = p;
        p = scan(p, e, kStopCdata);
        emitInput(s, p);
        if (p == e) {
          err(ParseError::EofInCdata);
          return emitEof();
        }
        ++p;
        state = State::CdataBracket;
        break;
      }
      // "]x" emits the "]" as text and reads "x" again in CdataSection.
      case State::CdataBracket: {
        if (p < e && *p == ']') {
          ++p;
          state = State::CdataEnd;
        } else {
          emitInput(p - 1, p);
          state = State::CdataSection;
        }
        break;
      }
      case State::CdataEnd: {
        if (p < e && *p == ']') {
          // For "]]]>", the first "]" is emitted and the last two, with ">", close the section.
          // "]]x" emits both brackets as text.
          emitInput(p - 2, p - 1);  // one "]" of the three is text; the last two may still close
          ++p;
        } else if (p < e && *p == '>') {
          ++p;
          state = State::Data;
        } else {
          emitInput(p - 2, p);
          state = State::CdataSection;
        }
        break;
      }
    }
  }
}

// normalizeInput may fill storage and returns the range that p and e then walk.
Tokenizer::Tokenizer(std::string_view input, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
  std::string_view in = detail::normalizeInput(input, impl_->storage);
  impl_->p = in.data();
  impl_->e = in.data() + in.size();
}

Tokenizer::~Tokenizer() = default;

// Text is returned before the token that ended it. For "ab<p>", the first call returns characters
// "ab" and stashes the p tag, and the second call returns the tag. Each call clears chars, so a
// character token's data is meaningful only until the next call.
const Token& Tokenizer::next() {
  Impl& t = *impl_;
  t.chars.clear();
  if (t.stashed) {
    t.stashed = false;
    return t.main;
  }
  // After the end of input nothing runs. chars was just cleared, so the end-of-file token in main
  // is returned again.
  if (!t.eofReached) t.run();
  // else main still holds the end-of-file token
  if (!t.chars.empty()) {
    t.charToken = Token{};
    t.charToken.kind = TokenKind::Character;
    t.charToken.data = t.chars.view();
    // When run() stopped only to hand out text, main is not a new token and must not be stashed.
    t.stashed = !t.charsOnly;
    t.charsOnly = false;
    return t.charToken;
  }
  return t.main;
}

// Only the text states can be chosen. The change takes effect the next time run() starts, so it
// applies to the input right after the tag just returned.
void Tokenizer::setState(TextState state) {
  switch (state) {
    case TextState::Data: impl_->state = State::Data; break;
    case TextState::RCDATA: impl_->state = State::RCDATA; break;
    case TextState::RAWTEXT: impl_->state = State::RAWTEXT; break;
    case TextState::ScriptData: impl_->state = State::ScriptData; break;
    case TextState::PLAINTEXT: impl_->state = State::PLAINTEXT; break;
  }
}

// Must be lower case, because textEndTag lowers only the input side of the comparison.
void Tokenizer::setLastStartTagName(std::string_view lowerName) {
  impl_->lastStartTag = lowerName;
  impl_->hasLastStartTag = true;
}

// Only MarkupDeclarationOpen reads this flag, when it sees "<![CDATA[".
void Tokenizer::setForeignContent(bool inForeignContent) { impl_->foreign = inForeignContent; }

}  // namespace html
