// A line-preserving editor for mimeapps.list. The file belongs to the user and to every other program
// that sets defaults, so an edit touches only the lines it must: comments, other groups, other keys,
// their order, unknown lines and the presence or absence of a final line break all stay as they are.
// Adding and then removing an application leaves the text byte-for-byte as it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

class MimeAppsList {
 public:
  // Any text is accepted; lines that are neither groups, comments nor key=value are kept untouched.
  static MimeAppsList parse(std::string_view text);
  std::string text() const;

  // Makes `id` the default for `type` in [Default Applications] when no default is in force (the key
  // is absent or its list empty). A default naming another application is the user's choice and is
  // left alone. Returns true when the text changed.
  bool claimDefault(std::string_view type, std::string_view id);
  // Appends `id` to `type`'s list in [Added Associations] unless it is already there.
  bool addAssociation(std::string_view type, std::string_view id);
  // Removes `id` from every list in [Default Applications] and [Added Associations]; a key goes only
  // when its list becomes empty, and a group header goes when this emptied its group.
  bool removeApp(std::string_view id);
  // True when nothing but blank lines and group headers is left.
  bool onlyEmptyGroups() const;

 private:
  // The lines without their '\n'; a '\r' before it stays part of the line.
  std::vector<std::string> lines_;
  bool finalNewline_ = true;

  // Index of the effective (last) `key` line in groups named `group`, or -1.
  long findKey(std::string_view group, std::string_view key) const;
  void setValue(size_t line, std::string_view value);
  void insertKey(std::string_view group, std::string_view key, std::string_view value);
};

}  // namespace platform
