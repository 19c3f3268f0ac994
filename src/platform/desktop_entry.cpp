/*
 * Quotes a program path for an Exec value in two passes, argument quoting inside double quotes and
 * then the key file's string escaping, and scans desktop-entry text for the managed marker,
 * counting the key only inside the [Desktop Entry] group.
 */
#include "platform/desktop_entry.hpp"

#include "util/text.hpp"

namespace platform {

std::string execQuote(std::string_view path) {
  // First the Exec argument quoting, then the string-value escaping of the key file, which is undone
  // first when the file is read.
  std::string quoted = "\"";
  for (char c : path) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        quoted += '\\';
        quoted += c;
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';

  // The second pass runs over the already quoted text, so a path a\b becomes "a\\b" after the
  // first pass and "a\\\\b" here, because each backslash the first pass wrote is doubled again.
  std::string out;
  out.reserve(quoted.size() + 8);
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool hasManagedMarker(std::string_view content) {
  bool inMainGroup = false;
  for (auto raw : util::split(content, '\n')) {
    auto line = util::trimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any later group header ends the main group, so the marker key under another group is
      // ignored; a repeated [Desktop Entry] header turns matching back on.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (util::trimSpace(line.substr(0, eq)) == kManagedKey && util::trimSpace(line.substr(eq + 1)) == "true")
      return true;
  }
  return false;
}

}  // namespace platform
