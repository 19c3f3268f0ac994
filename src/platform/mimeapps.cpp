/*
 * Edits a mimeapps.list kept as a vector of raw lines: parse splits the text on '\n' and records
 * whether it ended with a line break, and text() joins the lines back. No parsed model is stored;
 * each edit classifies lines as it scans, so untouched lines keep their exact bytes. claimDefault
 * and addAssociation locate the effective key with findKey, then either rewrite only its value
 * range with setValue or add a new line with insertKey. removeApp marks lines to drop in one pass
 * and then rebuilds the vector.
 */
#include "platform/mimeapps.hpp"

#include "util/text.hpp"

namespace platform {

namespace {

constexpr std::string_view kDefaultGroup = "Default Applications";
constexpr std::string_view kAddedGroup = "Added Associations";

enum class LineKind { Blank, Comment, Group, Key, Other };

struct LineInfo {
  LineKind kind = LineKind::Other;
  std::string_view name;  // the group name or the key
  size_t valueBegin = 0;  // the value's byte range within the line (Key lines)
  size_t valueEnd = 0;
};

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Classifies a line the way key-file readers do: leading white space is ignored, '#' starts a
// comment, "[name]" is a group header and the first '=' splits key from value.
LineInfo classify(std::string_view line) {
  // Group and comment detection use the trimmed text, but the key/value split works on the
  // untrimmed line, so valueBegin and valueEnd are offsets into the stored line. For "  x = a; "
  // the value range covers "a;" and nothing else.
  auto t = util::trimSpace(line);
  if (t.empty()) return {LineKind::Blank};
  if (t[0] == '#') return {LineKind::Comment};
  if (t[0] == '[') {
    // "[]" gives a group with an empty name; "[foo" without a closing bracket is Other.
    if (t.size() >= 2 && t.back() == ']') return {LineKind::Group, t.substr(1, t.size() - 2)};
    return {LineKind::Other};
  }
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return {LineKind::Other};
  auto key = util::trimSpace(line.substr(0, eq));
  if (key.empty()) return {LineKind::Other};
  size_t begin = eq + 1;
  while (begin < line.size() && isBlank(line[begin])) ++begin;
  size_t end = line.size();
  while (end > begin && isBlank(line[end - 1])) --end;
  return {LineKind::Key, key, begin, end};
}

std::string_view valueOf(std::string_view line, const LineInfo& info) {
  return line.substr(info.valueBegin, info.valueEnd - info.valueBegin);
}

bool listContains(std::string_view list, std::string_view id) {
  for (auto item : util::split(list, ';'))
    if (util::trimSpace(item) == id) return true;
  return false;
}

bool listHasEntries(std::string_view list) {
  for (auto item : util::split(list, ';'))
    if (!util::trimSpace(item).empty()) return true;
  return false;
}

}  // namespace

MimeAppsList MimeAppsList::parse(std::string_view text) {
  MimeAppsList list;
  // Empty text leaves no lines, and text() then writes nothing, whatever finalNewline_ holds.
  if (text.empty()) return list;
  // "a\nb\n" splits into "a", "b" and "", so finalNewline_ becomes true and the lines are "a" and
  // "b".
  for (auto line : util::split(text, '\n')) list.lines_.emplace_back(line);
  // split() yields an empty last piece exactly when the text ends with a line break.
  list.finalNewline_ = list.lines_.back().empty();
  if (list.finalNewline_) list.lines_.pop_back();
  return list;
}

std::string MimeAppsList::text() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += '\n';
    out += lines_[i];
  }
  // Without the empty check, an emptied list would still print a lone '\n'.
  if (finalNewline_ && !lines_.empty()) out += '\n';
  return out;
}

long MimeAppsList::findKey(std::string_view group, std::string_view key) const {
  // Readers merge repeated groups and let the last occurrence of a key win.
  long found = -1;
  bool inGroup = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    auto info = classify(lines_[i]);
    if (info.kind == LineKind::Group) {
      // inGroup is reset at every header, so a matching key under some other group that follows is
      // not taken.
      inGroup = info.name == group;
    } else if (inGroup && info.kind == LineKind::Key && info.name == key) {
      found = static_cast<long>(i);
    }
  }
  return found;
}

void MimeAppsList::setValue(size_t line, std::string_view value) {
  auto info = classify(lines_[line]);
  // Only the value range is replaced; the key, the spaces around '=' and any trailing blanks are
  // kept.
  lines_[line].replace(info.valueBegin, info.valueEnd - info.valueBegin, value);
}

void MimeAppsList::insertKey(std::string_view group, std::string_view key, std::string_view value) {
  std::string entry = std::string(key) + "=" + std::string(value);
  long header = -1;
  for (size_t i = 0; i < lines_.size(); ++i) {
    auto info = classify(lines_[i]);
    // The last header of the group is chosen, which matches findKey's last-occurrence rule, so the
    // inserted key is the effective one.
    if (info.kind == LineKind::Group && info.name == group) header = static_cast<long>(i);
  }
  if (header < 0) {
    lines_.push_back("[" + std::string(group) + "]");
    lines_.push_back(std::move(entry));
    return;
  }
  // After the group's last key, so that blank lines and comments that lead into the next group stay
  // in front of it.
  size_t at = static_cast<size_t>(header) + 1;
  // If the group has no keys, `at` stays just after its header.
  for (size_t i = at; i < lines_.size(); ++i) {
    auto info = classify(lines_[i]);
    if (info.kind == LineKind::Group) break;
    if (info.kind == LineKind::Key) at = i + 1;
  }
  lines_.insert(lines_.begin() + static_cast<long>(at), std::move(entry));
}

bool MimeAppsList::claimDefault(std::string_view type, std::string_view id) {
  long i = findKey(kDefaultGroup, type);
  if (i < 0) {
    insertKey(kDefaultGroup, type, std::string(id) + ";");
    return true;
  }
  auto& line = lines_[static_cast<size_t>(i)];
  // A value such as "" or ";" counts as no default and is overwritten; "other.desktop;" is kept
  // and false is returned.
  if (listHasEntries(valueOf(line, classify(line)))) return false;
  setValue(static_cast<size_t>(i), std::string(id) + ";");
  return true;
}

bool MimeAppsList::addAssociation(std::string_view type, std::string_view id) {
  long i = findKey(kAddedGroup, type);
  if (i < 0) {
    insertKey(kAddedGroup, type, std::string(id) + ";");
    return true;
  }
  auto& line = lines_[static_cast<size_t>(i)];
  std::string value(valueOf(line, classify(line)));
  // A list that already names `id` is left as it is, so the association is never duplicated.
  if (listContains(value, id)) return false;
  // Follow the list's own style for the final ';' so that removing the entry restores it exactly.
  if (!listHasEntries(value))
    value = std::string(id) + ";";
  else if (value.back() == ';')
    value += std::string(id) + ";";
  else
    value += ";" + std::string(id);
  setValue(static_cast<size_t>(i), value);
  return true;
}

bool MimeAppsList::removeApp(std::string_view id) {
  std::vector<bool> drop(lines_.size(), false);
  bool changed = false;
  bool inOurGroups = false;
  long header = -1;
  bool droppedInGroup = false;

  // The header is dropped only when this call removed a key from the group and everything left up
  // to `end` is blank; a surviving comment or unknown line keeps the header.
  auto closeGroup = [&](size_t end) {
    if (header < 0 || !droppedInGroup) return;
    for (size_t j = static_cast<size_t>(header) + 1; j < end; ++j)
      if (!drop[j] && classify(lines_[j]).kind != LineKind::Blank) return;
    drop[static_cast<size_t>(header)] = true;
  };

  for (size_t i = 0; i < lines_.size(); ++i) {
    auto info = classify(lines_[i]);
    if (info.kind == LineKind::Group) {
      closeGroup(i);
      header = static_cast<long>(i);
      droppedInGroup = false;
      // Headers of every group are tracked so closeGroup sees group bounds, but keys are edited
      // only in these two groups.
      inOurGroups = info.name == kDefaultGroup || info.name == kAddedGroup;
      continue;
    }
    if (!inOurGroups || info.kind != LineKind::Key) continue;
    auto value = valueOf(lines_[i], info);
    if (!listContains(value, id)) continue;
    std::string kept;
    bool first = true;
    // Items keep their surrounding spaces and are trimmed only for comparison. Removing "b" from
    // "a;b;" yields "a", "" → "a;", and from "a;b" yields "a", which reverses what addAssociation
    // appended.
    for (auto item : util::split(value, ';')) {
      if (util::trimSpace(item) == id) continue;
      if (!first) kept += ';';
      kept += item;
      first = false;
    }
    changed = true;
    // A list left holding only empty items, such as ";", drops its whole line.
    if (listHasEntries(kept)) {
      setValue(i, kept);
    } else {
      drop[i] = true;
      droppedInGroup = true;
    }
  }
  closeGroup(lines_.size());

  std::vector<std::string> remaining;
  remaining.reserve(lines_.size());
  for (size_t i = 0; i < lines_.size(); ++i)
    if (!drop[i]) remaining.push_back(std::move(lines_[i]));
  lines_ = std::move(remaining);
  return changed;
}

// Comments and unknown lines count as content, so any of them makes this false; an empty list
// gives true.
bool MimeAppsList::onlyEmptyGroups() const {
  for (const auto& line : lines_) {
    auto kind = classify(line).kind;
    if (kind != LineKind::Blank && kind != LineKind::Group) return false;
  }
  return true;
}

}  // namespace platform
