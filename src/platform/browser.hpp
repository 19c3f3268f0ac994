// Opening an address or a folder with the desktop's default handler: `xdg-open` found on PATH, the
// target passed as one argument (never through a shell), started detached in a session of its own.
#pragma once

#include <chrono>
#include <string>

#include "util/error.hpp"

namespace platform {

// How long OpenURL waits for a quick failure of the handler before it returns.
inline constexpr std::chrono::milliseconds kOpenURLWait{1500};

// Hands `target` to xdg-open and returns once the request is handed over: success when xdg-open is
// still running after kOpenURLWait (its generic mode waits for the browser) or has exited with 0; its
// failure when it could not be started or exited with another status within that time.
util::Status OpenURL(const std::string& target);

}  // namespace platform
