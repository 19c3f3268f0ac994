// Child processes for the desktop pieces (dialogs, notices, desktop database tools, the URL opener):
// spawned from an argv vector with posix_spawnp (never through a shell), standard input on /dev/null,
// optionally in their own process group, with a deadline after which the group is sent SIGTERM and,
// after a grace period, SIGKILL.
#pragma once

#include <spawn.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace platform {

struct ChildSpec {
  std::vector<std::string> argv;      // argv[0] is looked up on PATH when it has no '/'
  std::vector<std::string> setEnv;    // "NAME=value" entries added to (or replacing in) the environment
  bool ownProcessGroup = true;
  std::optional<std::chrono::milliseconds> deadline;
  std::chrono::milliseconds killGrace{2000};
  size_t maxOutput = 1 << 20;         // bytes kept from each of stdout and stderr
};

struct ChildOutcome {
  int exitCode = -1;   // -1 when the child ended by a signal
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs the child to completion (or to its deadline). A failure to start is an error; a non-zero exit
// is not (callers read exitCode).
util::Result<ChildOutcome> runChild(const ChildSpec& spec);

// The first executable `name` on PATH, or nullopt.
std::optional<std::string> findInPath(const std::string& name);

// Sets up `attr` for a child that starts with no signal blocked and SIGINT, SIGTERM and SIGPIPE at
// their defaults (this program blocks its quit signals and ignores SIGPIPE), with `extraFlags`
// (e.g. POSIX_SPAWN_SETSID) set as well.
void setChildSignalDefaults(posix_spawnattr_t& attr, short extraFlags = 0);

}  // namespace platform
