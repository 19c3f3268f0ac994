// Opening an address with the default handler: a fake xdg-open first on PATH stands in for the
// desktop's.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "platform/browser.hpp"
#include "support/support.hpp"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Puts an xdg-open with the given script body first on PATH for the life of the object.
class FakeOpener {
 public:
  explicit FakeOpener(const std::string& body) {
    makeDirs(dir_.sub("bin"));
    writeFile(dir_.sub("bin/xdg-open"), "#!/bin/sh\n" + body + "\n");
    ::chmod(dir_.sub("bin/xdg-open").c_str(), 0755);
    oldPath_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (dir_.sub("bin") + ":" + oldPath_).c_str(), 1);
    ::setenv("FAKE_OPENER_DIR", dir_.path().c_str(), 1);
  }
  ~FakeOpener() { ::setenv("PATH", oldPath_.c_str(), 1); }
  std::string file(const std::string& name) const { return dir_.sub(name); }

 private:
  TempDir dir_;
  std::string oldPath_;
};

}  // namespace

TEST(OpenURL, PassesTheTargetAsOneArgumentWithoutAShell) {
  FakeOpener fake(R"(printf '%s|%s\n' "$#" "$1" > "$FAKE_OPENER_DIR/args")");
  std::string target = "http://127.0.0.1:1/a b/$(touch injected);x`id`.html";
  ASSERT_TRUE(platform::OpenURL(target));
  EXPECT_TRUE(eventually([&] { return readFile(fake.file("args")).size() > 0; }, 5s));
  EXPECT_EQ(readFile(fake.file("args")), "1|" + target + "\n");
  struct stat st;
  EXPECT_NE(::stat("injected", &st), 0);
}

TEST(OpenURL, AQuickFailureIsReportedAndASlowHandlerIsLeftRunning) {
  {
    FakeOpener fake("exit 3");
    auto st = platform::OpenURL("http://127.0.0.1:1/");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "xdg-open: a required tool could not be found");
  }
  {
    // xdg-open's generic mode waits for the browser: OpenURL returns after its short wait.
    FakeOpener fake(R"(sleep 4; touch "$FAKE_OPENER_DIR/done")");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(platform::OpenURL("http://127.0.0.1:1/"));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 3500ms);
    EXPECT_TRUE(eventually([&] { return ::access(fake.file("done").c_str(), F_OK) == 0; }, 10s));
  }
  {
    TempDir empty;
    std::string old = ::getenv("PATH");
    ::setenv("PATH", empty.path().c_str(), 1);
    auto st = platform::OpenURL("http://127.0.0.1:1/");
    ::setenv("PATH", old.c_str(), 1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "xdg-open: not found on PATH");
  }
}
