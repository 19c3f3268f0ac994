/*
 * Fetches the release-information JSON once and returns it only when its "latest" field compares
 * greater than the running version. compareVersions splits both strings at dots, and versionPart
 * reduces each part to an integer.
 */
#include "update/update.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "http/client.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace update {

namespace {

int64_t versionPart(std::string_view part) {
  // At most 18 digits always fits in int64_t, so the parse cannot overflow; an empty, longer or
  // non-digit part is 0.
  if (part.empty() || part.size() > 18) return 0;
  if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  return util::parseInt64(part).value_or(0);
}

}  // namespace

std::string releaseInfoURL() { return FERNCAST_RELEASE_INFO_URL; }

int compareVersions(const std::string& a, const std::string& b) {
  auto pa = util::split(a, '.');
  auto pb = util::split(b, '.');
  // The shorter list is padded with zeros: "1.10" against "1.9" compares 10 with 9 and gives 1.
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa.size() ? versionPart(pa[i]) : 0;
    int64_t y = i < pb.size() ? versionPart(pb[i]) : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

std::optional<Info> Check(const std::string& current, const std::string& address, const CheckOptions& options) {
  http::ClientOptions co;
  co.timeout = options.timeout;
  co.connectTimeout = options.timeout;
  co.httpsOnly = true;
  co.caFile = options.caFile;
  auto resp = http::Get(address, co);
  if (!resp || resp->status != 200) return std::nullopt;

  auto doc = util::parseJson(resp->body);
  if (!doc || !doc->isObject()) return std::nullopt;
  Info info;
  for (auto [key, field] : {std::pair{"latest", &info.latest}, std::pair{"url", &info.url}}) {
    const util::JsonValue* v = doc->find(key);
    // A missing or null field leaves its member empty, but a present field of any other type
    // rejects the whole document.
    if (!v || v->isNull()) continue;
    if (!v->isString()) return std::nullopt;
    *field = v->text;
  }
  if (info.latest.empty() || info.latest == current) return std::nullopt;
  // Also rejects versions equal by number but not by text, such as "1.8.0" against "1.8".
  if (compareVersions(info.latest, current) != 1) return std::nullopt;
  return info;
}

}  // namespace update
