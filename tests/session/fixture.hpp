// A temporary home folder for session tests, with the letter-case rule fixed for the test's length.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "session/manager.hpp"
#include "support/support.hpp"
#include "util/fs.hpp"

namespace sessiontest {

// Forces the letter-case rule and puts the probed rule back afterwards.
class CaseRule {
 public:
  explicit CaseRule(bool ignore) { session::forceCaseRuleForTesting(ignore); }
  ~CaseRule() { session::forceCaseRuleForTesting(std::nullopt); }
  CaseRule(const CaseRule&) = delete;
  CaseRule& operator=(const CaseRule&) = delete;
};

// t/home is the home folder (links resolved), t/outside lies beside it.
class HomeTest : public ::testing::Test {
 protected:
  HomeTest() : rule_(false) {
    testsupport::makeDirs(t.sub("home"));
    testsupport::makeDirs(t.sub("outside"));
    home = *util::resolveSymlinks(t.sub("home"));
    outside = *util::resolveSymlinks(t.sub("outside"));
  }

  std::string h(const std::string& rel) const { return home + "/" + rel; }
  void file(const std::string& rel, const std::string& data = "x") {
    testsupport::makeDirs(util::dirName(h(rel)));
    testsupport::writeFile(h(rel), data);
  }
  void dir(const std::string& rel) { testsupport::makeDirs(h(rel)); }
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), h(rel).c_str()), 0) << rel;
  }

  CaseRule rule_;
  testsupport::TempDir t;
  std::string home;
  std::string outside;
};

// A guard like the application's: the configuration folder, anything in it and every folder around it.
inline session::Manager::Guard configGuard(const std::string& configDir) {
  return [configDir](const std::string& p) {
    return session::EqualOrUnder(p, configDir) || session::EqualOrUnder(configDir, p);
  };
}

inline std::string readAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace sessiontest
