// URL paths of a site turned into file paths, and the forms of paths the server logs.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace server {

// The decoded URL path (without its leading "/") as an absolute path strictly inside `home`, with the
// home prefix spelled as `home` spells it. Fails with "invalid path: %q" for a leading "/" or a NUL
// byte, and "path escapes home directory: %q" for anything not strictly inside home (home itself too).
util::Result<std::string> ValidatePath(std::string_view urlPath, const std::string& home);

// A path that continues after a ".ferncast" or ".html" name with "/" and more segments addresses that
// document: the path is cut right after the extension. Other paths come back unchanged.
std::string extractFilePath(std::string_view path);

// The path as the request log shows it: token routes keep their prefix and end in "<redacted>".
std::string redactPath(std::string_view path);

}  // namespace server
