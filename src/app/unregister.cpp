/*
 * Undoes the desktop integration by removing the file associations and the Start on Login entry,
 * reporting each failure on standard error. The result is 1 if either step failed and 0 otherwise.
 * Files, trusted folders and saved versions are left as they are.
 */
#include <string>

#include "app/app.hpp"
#include "platform/filetypes.hpp"
#include "util/fs.hpp"

namespace app {

int runUnregister() {
  auto say = [](const std::string& line) { (void)util::writeAll(2, "[ferncast] " + line + "\n"); };
  bool ok = true;
  if (auto st = platform::unregisterFileTypes(); !st) {
    say("Could not remove the file associations: " + st.error().text());
    ok = false;
  }
  if (auto st = platform::SetLoginItem(false, ""); !st) {
    say("Could not remove the Start on Login entry: " + st.error().text());
    ok = false;
  }
  if (ok) say("Removed the Start on Login entry and every file association Fern Cast set up itself.");
  say("Your files, your trusted folders and your saved versions are untouched.");
  say("Starting Fern Cast again puts them back, so delete the program now if you are done with it.");
  return ok ? 0 : 1;
}

}  // namespace app
