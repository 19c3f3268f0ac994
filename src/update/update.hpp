// The update check: asks the release server once whether a newer version exists.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace update {

// The release-information document: the newest version and where to download it.
struct Info {
  std::string latest;
  std::string url;
};

// The release-information address built into the program (the FERNCAST_RELEASE_INFO_URL build
// setting); empty when the build has none, and then no check is made.
std::string releaseInfoURL();

// Settings of one check; the defaults are the program's own.
struct CheckOptions {
  std::chrono::milliseconds timeout{5000};  // the whole exchange
  std::string caFile;                       // trust this PEM bundle instead of the system store (tests)
};

// GETs the release information over HTTPS (certificate verified, redirects not followed) and returns
// it when it names a version newer than `current`. Every failure (transport, time limit, a status
// other than 200, a body that is not the expected JSON, an empty or older version) gives nothing.
std::optional<Info> Check(const std::string& current, const std::string& address, const CheckOptions& options = {});

// Dotted decimal versions compared part by part: -1, 0 or 1. A missing part, and a part that is not a
// plain integer, counts as 0 ("1.8" equals "1.8.0"; "1.9.0-beta" counts as "1.9.0").
int compareVersions(const std::string& a, const std::string& b);

}  // namespace update
