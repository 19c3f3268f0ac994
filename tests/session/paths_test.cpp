/*
 * Checks the lexical path helpers of session/paths and the letter-case probe. Each table row is
 * evaluated once with case mattering and once with case ignored, and a scoped CaseRule forces the
 * rule for each call. The probe tests expect false in a case-sensitive folder with no leftover
 * files, true whenever the probe cannot run, and a single shared answer when many threads ask
 * first at once.
 */
#include "session/paths.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "support/support.hpp"

namespace {

using sessiontest::CaseRule;

// Each row gives the answer with case mattering, then with case ignored.
TEST(Paths, EqualOrUnder) {
  // The rows agree with cleaning the path before comparing: "/h/a/./b" is under "/h/a", but
  // "/h/a/../b" becomes "/h/b" and is not. The root "/" covers everything.
  struct Row {
    const char* path;
    const char* root;
    bool matters, ignored;
  } rows[] =
      {
          {"/h/a", "/h/a", true, true},     {"/h/a/b", "/h/a", true, true},
          {"/h/a/", "/h/a", true, true},    {"/h/a/b", "/h/a/", true, true},
          {"/h/ab", "/h/a", false, false},  // only begins with the root's last name
          {"/h/a", "/h/a/b", false, false}, {"/h/A/b", "/h/a", false, true},
          {"/H/a", "/h", false, true},      {"/h/a/../b", "/h/a", false, false},
          {"/h/a/./b", "/h/a", true, true}, {"/x/y", "/", true, true},
      };
  for (const auto& r : rows) {
    {
      // The inner block ends before the second CaseRule is built, so only one forced rule is alive
      // at a time, and each destructor puts back the probed rule.
      CaseRule rule(false);
      EXPECT_EQ(session::EqualOrUnder(r.path, r.root), r.matters) << r.path << " under " << r.root;
    }
    CaseRule rule(true);
    EXPECT_EQ(session::EqualOrUnder(r.path, r.root), r.ignored)
        << r.path << " under " << r.root << " (ignored)";
  }
}

// ContainWithinHome returns the cleaned path inside home or nullopt. When case is ignored, the
// home part takes home's own spelling, e.g. "/home/u/docs/Doc.html" becomes
// "/home/U/docs/Doc.html".
TEST(Paths, ContainWithinHome) {
  using O = std::optional<std::string>;
  struct Row {
    const char* home;
    const char* path;
    // "/home/U/a/../../U2/x" cleans to "/home/U2/x", which only shares a prefix with home and so
    // gives nullopt. Relative inputs are refused.
    O matters, ignored;
  } rows[] = {
      {"/home/U", "/home/U/doc.html", "/home/U/doc.html", "/home/U/doc.html"},
      // Re-spelled with the home folder's capitals; the rest keeps its own spelling.
      {"/home/U", "/home/u/docs/Doc.html", std::nullopt, "/home/U/docs/Doc.html"},
      {"/Home/U", "/home/u/a", std::nullopt, "/Home/U/a"},
      // The home folder itself is not inside it, however it is spelled.
      {"/home/U", "/home/U", std::nullopt, std::nullopt},
      {"/home/U", "/home/U/", std::nullopt, std::nullopt},
      {"/home/U", "/home/U/.", std::nullopt, std::nullopt},
      {"/home/U", "/home/u", std::nullopt, std::nullopt},
      {"/home/U", "/home/Ux/doc", std::nullopt, std::nullopt},
      {"/home/U", "/home/U/../etc/passwd", std::nullopt, std::nullopt},
      {"/home/U", "/home/U/a/../../U2/x", std::nullopt, std::nullopt},
      {"/home/U", "/home/U//a/./b", "/home/U/a/b", "/home/U/a/b"},
      {"/home/U/", "/home/U/a", "/home/U/a", "/home/U/a"},
      {"/home/U", "/etc", std::nullopt, std::nullopt},
      {"/home/U", "home/U/a", std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    {
      CaseRule rule(false);
      EXPECT_EQ(session::ContainWithinHome(r.home, r.path), r.matters) << r.home << " / " << r.path;
    }
    CaseRule rule(true);
    EXPECT_EQ(session::ContainWithinHome(r.home, r.path), r.ignored)
        << r.home << " / " << r.path << " (ignored)";
  }
}

TEST(Paths, SamePathComponentAndHiddenComponents) {
  {
    CaseRule rule(false);
    EXPECT_TRUE(session::SamePathComponent("Docs", "Docs"));
    EXPECT_FALSE(session::SamePathComponent("Docs", "docs"));
    EXPECT_TRUE(session::HasHiddenComponent("/H", "/h/a"));  // outside when case matters
  }
  CaseRule rule(true);
  EXPECT_TRUE(session::SamePathComponent("Docs", "dOCS"));
  EXPECT_FALSE(session::SamePathComponent("Docs", "Doc"));
  // "\xc3\xa9" and "\xc3\x89" differ outside ASCII, so folding leaves them different.
  EXPECT_FALSE(session::SamePathComponent("\xc3\xa9", "\xc3\x89"));  // only ASCII letters fold
  // With case ignored, "/h/a" lies inside "/H". With case mattering it lies outside, and outside
  // counts as hidden.
  EXPECT_FALSE(session::HasHiddenComponent("/H", "/h/a"));

  // A path is hidden when any component of its path relative to home begins with a dot. That
  // includes "." for home itself and ".." for anything outside, and a path with no relative form
  // counts as hidden too.
  struct Row {
    const char* path;
    bool hidden;
  } rows[] = {
      {"/h/a/b.html", false},
      {"/h/a.b/c.d/e", false},  // a dot inside a name is not hidden
      {"/h/.git/config", true},
      {"/h/a/b/.cache/c", true},
      {"/h/a/..hidden", true},
      {"/h/a/../.x", true},  // cleaned first
      {"/h", true},          // the home folder itself ("." relative to it)
      {"/h/", true},
      {"/etc/passwd", true},  // outside: its relative form begins with ".."
      {"/hx/a", true},
      {"relative/a", true},  // no relative form at all
  };
  for (const auto& r : rows) EXPECT_EQ(session::HasHiddenComponent("/h", r.path), r.hidden) << r.path;
}

TEST(Paths, RelativePath) {
  CaseRule rule(false);
  // Equal paths give ".", siblings climb with "../", and a relative input gives nullopt.
  EXPECT_EQ(session::relativePath("/h", "/h/a/b"), "a/b");
  EXPECT_EQ(session::relativePath("/h", "/h"), ".");
  EXPECT_EQ(session::relativePath("/h/a", "/h/b/c"), "../b/c");
  EXPECT_EQ(session::relativePath("/h", "x"), std::nullopt);
}

// Lists a folder's entries except "." and "..". Returns an empty list if the folder cannot be
// opened.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

TEST(CaseProbe, CaseMattersHereAndTheProbeLeavesNothingBehind) {
  testsupport::TempDir t;
  testsupport::writeFile(t.sub("keep"), "x");
  // The temporary folder is case-sensitive here. Afterwards only "keep" may remain, which shows
  // that the probe removed whatever it created.
  EXPECT_FALSE(session::probeCaseIgnored(t.path()));
  EXPECT_EQ(entries(t.path()), std::vector<std::string>{"keep"});
}

// A missing folder, an empty path and a regular file all make the probe fail, and failure answers
// "case ignored".
TEST(CaseProbe, FailuresIgnoreCase) {
  testsupport::TempDir t;
  EXPECT_TRUE(session::probeCaseIgnored(t.sub("missing")));
  EXPECT_TRUE(session::probeCaseIgnored(""));
  testsupport::writeFile(t.sub("file"), "x");
  EXPECT_TRUE(session::probeCaseIgnored(t.sub("file")));
}

// Many first callers at once agree on one answer, probed in $HOME.
TEST(CaseProbe, ConcurrentFirstCallersAgree) {
  // HOME is pointed at an empty temporary folder, and clearing the forced rule makes the next
  // caseIgnored call probe there.
  testsupport::TempDir t;
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", t.path().c_str(), 1);
  session::forceCaseRuleForTesting(std::nullopt);
  std::vector<int> answers(8, -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&answers, i] { answers[i] = session::caseIgnored() ? 1 : 0; });
  for (auto& th : threads) th.join();
  // HOME is restored before the checks. If it was unset before, it is unset again rather than set
  // to an empty string.
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  for (int a : answers) EXPECT_EQ(a, 0);
  EXPECT_TRUE(entries(t.path()).empty());
}

}  // namespace
