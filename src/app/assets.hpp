// The built-in pages, embedded from src/app/assets/ at build time: the welcome document written by
// openExample, and the recovery page answered on parked ports.
#pragma once

#include <string_view>

namespace app {

std::string_view welcomeDocument();
std::string_view recoveryPage();

}  // namespace app
