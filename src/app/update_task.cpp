// The update task: one check of the release information shortly after start.
#include "app/app.hpp"
#include "update/update.hpp"

namespace app {

std::thread app::startUpdateCheck(UpdateQueue& updates) {
  std::string address = update::releaseInfoURL();
  if (address.empty()) return {};
  return std::thread([this, &updates, address] {
    auto info = update::Check(kVersion, address);
    if (!info) return;  // no update, or the check failed: no trace
    rt.logger->Printf("Update available: v{} at {}", info->latest, info->url);
    (void)updates.tryPush(UpdateInfo{info->latest, info->url});
  });
}

}  // namespace app
