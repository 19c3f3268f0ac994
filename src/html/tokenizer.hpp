// HTML tokenizer: the standard HTML tokenization state machine over a byte string assumed to be UTF-8.
//
// Input handling: a leading byte order mark is dropped, every invalid UTF-8 sequence becomes one U+FFFD
// (maximal subparts, as a browser's decoder does), CR LF and lone CR become LF. The tokenizer then
// produces a pull stream of tokens: call next() until it returns a token of kind EndOfFile (and keeps
// returning it after that).
//
// A tree builder drives it between calls to next(): after a start tag it may switch the text state
// (setState), name the "appropriate end tag" (setLastStartTagName; by default the last start tag the
// tokenizer produced) and say whether the adjusted current node is in foreign content
// (setForeignContent: only then is "<![CDATA[" a CDATA section, otherwise it starts a bogus comment).
// With Options::fragmentSwitches the tokenizer makes the switches a browser's parser makes after start
// tags in an element-less fragment by itself, for scanners that do not build a tree.
//
// Token views stay valid until the next call to next(); the input bytes must outlive the tokenizer.
// Any bytes are accepted; there is no failure other than parse errors, which are only reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace html {

enum class TokenKind : uint8_t {
  Doctype,
  StartTag,
  EndTag,
  Comment,
  Character,  // a run of characters; adjacent runs may come as separate tokens
  EndOfFile,
};

struct Attribute {
  std::string_view name;   // lower case (ASCII letters folded)
  std::string_view value;  // character references decoded
};

struct Token {
  TokenKind kind = TokenKind::EndOfFile;

  // StartTag, EndTag: the tag name in lower case. Doctype: the name in lower case (see hasName).
  std::string_view name;
  // Character: the characters (UTF-8; may hold U+0000). Comment: the comment text.
  std::string_view data;

  // StartTag: attributes in source order; a repeated name keeps only its first occurrence.
  // EndTag: always empty (attributes on end tags are parsed and dropped).
  std::span<const Attribute> attributes;
  bool selfClosing = false;        // StartTag, EndTag: the tag ended with "/>"
  bool duplicateAttributes = false;  // StartTag, EndTag: a repeated attribute name was dropped

  // Doctype only.
  bool hasName = false;
  bool hasPublicId = false;
  bool hasSystemId = false;
  bool forceQuirks = false;
  std::string_view publicId;
  std::string_view systemId;

  // The value of the first attribute called `lowerName`, or nullptr.
  const std::string_view* attribute(std::string_view lowerName) const;
};

// The text states a tree builder may switch to between tokens.
enum class TextState : uint8_t {
  Data,
  RCDATA,      // title, textarea
  RAWTEXT,     // style, xmp, iframe, noembed, noframes, noscript when scripting
  ScriptData,  // script
  PLAINTEXT,   // plaintext (never left)
};

// Parse errors, named as in the HTML standard's list of parse errors.
enum class ParseError : uint8_t {
  AbruptClosingOfEmptyComment,
  AbruptDoctypePublicIdentifier,
  AbruptDoctypeSystemIdentifier,
  AbsenceOfDigitsInNumericCharacterReference,
  CdataInHtmlContent,
  CharacterReferenceOutsideUnicodeRange,
  ControlCharacterInInputStream,
  ControlCharacterReference,
  DuplicateAttribute,
  EndTagWithAttributes,
  EndTagWithTrailingSolidus,
  EofBeforeTagName,
  EofInCdata,
  EofInComment,
  EofInDoctype,
  EofInScriptHtmlCommentLikeText,
  EofInTag,
  IncorrectlyClosedComment,
  IncorrectlyOpenedComment,
  InvalidCharacterSequenceAfterDoctypeName,
  InvalidFirstCharacterOfTagName,
  MissingAttributeValue,
  MissingDoctypeName,
  MissingDoctypePublicIdentifier,
  MissingDoctypeSystemIdentifier,
  MissingEndTagName,
  MissingQuoteBeforeDoctypePublicIdentifier,
  MissingQuoteBeforeDoctypeSystemIdentifier,
  MissingSemicolonAfterCharacterReference,
  MissingWhitespaceAfterDoctypePublicKeyword,
  MissingWhitespaceAfterDoctypeSystemKeyword,
  MissingWhitespaceBeforeDoctypeName,
  MissingWhitespaceBetweenAttributes,
  MissingWhitespaceBetweenDoctypePublicAndSystemIdentifiers,
  NestedComment,
  NoncharacterCharacterReference,
  NoncharacterInInputStream,
  NullCharacterReference,
  SurrogateCharacterReference,
  SurrogateInInputStream,
  UnexpectedCharacterAfterDoctypeSystemIdentifier,
  UnexpectedCharacterInAttributeName,
  UnexpectedCharacterInUnquotedAttributeValue,
  UnexpectedEqualsSignBeforeAttributeName,
  UnexpectedNullCharacter,
  UnexpectedQuestionMarkInsteadOfTagName,
  UnexpectedSolidusInTag,
  UnknownNamedCharacterReference,
};

// The standard's code for an error, e.g. "eof-in-tag".
std::string_view parseErrorCode(ParseError e);

struct Options {
  // Switch the text state after start tags as a browser does in a fragment without a context element:
  // RCDATA after title and textarea; RAWTEXT after style, xmp, iframe, noembed, noframes and (with
  // scripting) noscript; script data after script; PLAINTEXT after plaintext.
  bool fragmentSwitches = false;
  bool scripting = true;
  // Called for each parse error, when set. Input-stream errors (control characters, noncharacters)
  // are not reported.
  std::function<void(ParseError)> onError;
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input, Options options = {});
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The next token. The reference and every view in it stay valid until the next call.
  const Token& next();

  void setState(TextState state);
  void setLastStartTagName(std::string_view lowerName);
  void setForeignContent(bool inForeignContent);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace html
