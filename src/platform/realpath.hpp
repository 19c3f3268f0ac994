// Names of open files and link resolution that refuses paths a system call would cut short.
#pragma once

#include <string>

#include "util/error.hpp"

namespace platform {

// The absolute path the kernel reports for an open descriptor (its /proc/self/fd entry). A file that
// was deleted after it was opened has no path: that is a failure, not a name with " (deleted)" after it.
util::Result<std::string> realPath(int fd);

// Every symbolic link of an existing path resolved; the result is absolute and clean. A path holding a
// NUL byte is refused ("lstat <path>: Invalid argument") instead of being cut short at the NUL.
util::Result<std::string> resolveLinks(const std::string& path);

}  // namespace platform
