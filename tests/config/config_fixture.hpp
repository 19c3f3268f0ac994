// Shared pieces of the configuration tests: a file fixture under a temporary base folder, and a capture
// of what the code under test writes to standard error.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "support/support.hpp"

namespace configtest {

// A temporary base folder whose config file is base/ferncast/config.json.
struct ConfigDir {
  testsupport::TempDir tmp;
  std::string base() const { return tmp.path(); }
  std::string dir() const { return tmp.sub("ferncast"); }
  std::string file() const { return dir() + "/config.json"; }
  void write(const std::string& text) const {
    testsupport::makeDirs(dir());
    testsupport::writeFile(file(), text);
  }
};

// Redirects file descriptor 2 into a file for its lifetime; text() returns what was written so far.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
    int fd = ::open(dir_.sub("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() const { return testsupport::readFile(dir_.sub("err")); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  testsupport::TempDir dir_;
  int saved_ = -1;
};

// Loads with an identity function that names every folder "id:<path>", so tests can see which entries
// received one.
inline config::Loaded load(const ConfigDir& d) {
  auto loaded = config::Config::LoadFrom(d.base(), [](const std::string& p) { return "id:" + p; });
  if (!loaded) throw std::runtime_error("load failed: " + loaded.error().text());
  return std::move(*loaded);
}

}  // namespace configtest
