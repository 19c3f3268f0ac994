// Native dialogs on the desktop, shown by zenity child processes. This part holds the availability
// check and the plain notice; the questions asked of the user build on the same runner.
#pragma once

#include <string>

#include "util/error.hpp"

namespace platform {

// The answer to a three-way permission question.
enum class ConfirmChoice { Deny = 0, AllowOnce = 1, AllowAlways = 2 };
// "deny", "allow-once" or "allow-always"; any other value prints as "deny".
const char* String(ConfirmChoice c);

// Why dialogs cannot be shown, or "" when they can: zenity must be on PATH and a display
// (DISPLAY or WAYLAND_DISPLAY) must be set.
std::string dialogsUnavailableReason();

// Shows an error notice and returns when the user has dismissed it. Fails when a text holds a NUL
// character or the notice could not be shown.
util::Status notify(const std::string& title, const std::string& message);

}  // namespace platform
