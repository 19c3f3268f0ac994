#include "platform/dialogs.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/process.hpp"

namespace platform {

namespace {

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// zenity reads its arguments in the locale's charset; a UTF-8 character type keeps non-ASCII texts
// from being refused under the C locale.
std::vector<std::string> dialogEnvironment() {
  std::vector<std::string> env{"LC_CTYPE=C.UTF-8", "NO_AT_BRIDGE=1"};
  if (const char* all = std::getenv("LC_ALL"); all && *all) {
    std::string v = all;
    if (v.find("UTF-8") == std::string::npos && v.find("utf8") == std::string::npos)
      env.push_back("LC_ALL=C.UTF-8");
  }
  return env;
}

}  // namespace

const char* String(ConfirmChoice c) {
  switch (c) {
    case ConfirmChoice::AllowOnce: return "allow-once";
    case ConfirmChoice::AllowAlways: return "allow-always";
    default: return "deny";
  }
}

std::string dialogsUnavailableReason() {
  if (!findInPath("zenity")) return "zenity is not installed";
  if (!envSet("DISPLAY") && !envSet("WAYLAND_DISPLAY")) return "no graphical display is available";
  return "";
}

util::Status notify(const std::string& title, const std::string& message) {
  if (title.find('\0') != std::string::npos || message.find('\0') != std::string::npos)
    return util::fail("notice text contains a NUL character", util::ErrorKind::Invalid);
  if (auto why = dialogsUnavailableReason(); !why.empty())
    return util::fail("cannot show a notice: " + why, util::ErrorKind::Unavailable);
  ChildSpec spec;
  spec.argv = {"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + message};
  spec.setEnv = dialogEnvironment();
  auto outcome = runChild(spec);
  if (!outcome) return util::fail(util::wrap("cannot show a notice", outcome.error()));
  // Dismissing with OK, Esc or the close box all mean the notice was seen; anything else is a failure.
  if (outcome->exitCode != 0 && outcome->exitCode != 1)
    return util::fail(fmt::format("cannot show a notice: zenity exited with status {}: {}", outcome->exitCode,
                                  outcome->err));
  return {};
}

}  // namespace platform
