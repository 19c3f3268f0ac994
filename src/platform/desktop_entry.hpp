// Desktop Entry helpers: quoting a program path for an Exec key and recognising the entries this
// program wrote.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The key and value that mark a desktop entry as written (and so removable) by this program.
inline constexpr std::string_view kManagedKey = "X-Ferncast-Managed";

// `path` as one quoted argument of an Exec value, ready to be written into the file: inside double
// quotes, `"`, backquote, `$` and `\` are backslash-escaped and `%` is doubled (field-code escape);
// then the key file's own string escaping is applied on top, which doubles every backslash and writes
// line breaks and tabs as \n, \r, \t. A launcher that reads the value back gets exactly `path`.
std::string execQuote(std::string_view path);

// True when the entry's [Desktop Entry] group sets X-Ferncast-Managed=true.
bool hasManagedMarker(std::string_view content);

}  // namespace platform
