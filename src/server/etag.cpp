/*
 * Builds document entity tags from SHA-256 and tests conditional-request headers against them.
 * IfMatchSatisfied hashes the stored bytes and passes the tag to IfMatchSatisfiedByTag, which
 * callers already holding a tag use directly. etagMatches compares list items with an asset's
 * quoted tag exactly as given.
 */
#include "server/etag.hpp"

#include "util/crypto.hpp"
#include "util/text.hpp"

namespace server {

std::string Etag(std::string_view content) { return util::sha256Hex(content).substr(0, 16); }

bool IfMatchSatisfied(std::string_view header, std::string_view current) {
  return IfMatchSatisfiedByTag(header, Etag(current), !current.empty());
}

bool IfMatchSatisfiedByTag(std::string_view header, std::string_view tag, bool currentNonEmpty) {
  auto h = util::trimSpace(header);
  if (h == "*") return currentNonEmpty;
  for (auto item : util::split(h, ',')) {
    item = util::trimSpace(item);
    // The weak prefix comes off before the quotes, so W/"ab12" and w/"ab12" both end as ab12.
    if (item.size() > 1 && (item[0] == 'W' || item[0] == 'w') && item[1] == '/') item.remove_prefix(2);
    if (item.size() > 1 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
    if (!item.empty() && item == tag) return true;
  }
  return false;
}

bool etagMatches(std::string_view header, std::string_view tag) {
  if (header.empty()) return false;
  for (auto item : util::split(header, ',')) {
    item = util::trimSpace(item);
    if (item == "*" || item == tag) return true;
    if (util::startsWith(item, "W/") && item.substr(2) == tag) return true;
  }
  return false;
}

}  // namespace server
