/*
 * Checks that platform::ConfinedDir serves reads only from inside the folder it was opened on. The
 * parameterized tests run twice, once with the component walk forced and once through openat2; the
 * openat2 run is skipped when confinedUsesOpenat2 reports false. buildCorpus lays out a root
 * folder beside an outside folder, with links that stay inside, leave by relative or absolute
 * target, chain, loop, dangle or point into /proc. EscapeCorpus expects each name to give listed
 * content, a listed errno, or a not-regular-file refusal. Other tests rename the root after
 * opening, race a folder swap against opens, and cover an unopened or missing root.
 */
#include "platform/confined_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/support.hpp"
#include "util/fs.hpp"

namespace {

using testsupport::TempDir;

// Sentinel err value for cases that must fail as an Invalid "not a regular file" error rather than
// with an errno. It is negative, so it cannot equal any errno value.
constexpr int kNotRegular = -1;

// Reads until read returns 0 or -1, so a read error just ends the loop with whatever was gathered
// so far.
std::string readAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Parameter: true runs the component walk, false the openat2 path.
class ConfinedDirModes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The fallback switch is process-wide state, so it is set anew for every test from the
    // parameter.
    platform::forceConfinedFallbackForTesting(GetParam());
    if (!GetParam() && !platform::confinedUsesOpenat2()) GTEST_SKIP() << "the kernel has no openat2";
  }
  // Restores the default so that tests run after this suite do not inherit a forced walk.
  void TearDown() override { platform::forceConfinedFallbackForTesting(false); }

  // The target text is stored verbatim, so a relative target resolves from the folder holding the
  // link, not from root.
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), t.sub("root/" + rel).c_str()), 0) << rel;
  }

  // outside/ holds what must never be read; root/ is the confined folder.
  void buildCorpus() {
    testsupport::makeDirs(t.sub("outside"));
    testsupport::makeDirs(t.sub("root/sub"));
    testsupport::writeFile(t.sub("outside/secret.txt"), "SECRET");
    testsupport::writeFile(t.sub("root/inside.txt"), "inside");
    testsupport::writeFile(t.sub("root/sub/deep.txt"), "deep");
    testsupport::writeFile(t.sub("root/\xff\xfe name.txt"), "bytes");
    // From sub, "../inside.txt" lands back in root: a link that climbs but stays inside.
    link("../inside.txt", "sub/up_ok");
    link("deep.txt", "sub/hop");
    link("sub/hop", "chain_ok");
    link("sub", "dir_ok");
    link(t.sub("outside/secret.txt"), "abs_out");
    // The target is absolute yet points inside; the corpus expects EXDEV for it, so an absolute
    // target is refused wherever it lands.
    link(t.sub("root/inside.txt"), "abs_in");
    link("../outside/secret.txt", "rel_out");
    link("../../outside/secret.txt", "sub/rel_out2");
    // chain1 goes to chain2, then to sub/chain3, then outside; only the last hop leaves the
    // folder.
    link("chain2", "chain1");
    link("sub/chain3", "chain2");
    link("../../outside/secret.txt", "sub/chain3");
    link("../outside", "dirlink_out");
    // The target first descends into sub and then climbs two levels, which ends outside root.
    link("sub/../../outside/secret.txt", "dotdot_out");
    link("/proc/self/root", "proc_root");
    link("/proc/self/cwd", "proc_cwd");
    // Points at the /proc entry of outsideFd_, a descriptor this process holds on a file outside
    // root.
    link("/proc/self/fd/" + std::to_string(outsideFd_.get()), "proc_fd");
    std::string climb;
    // Thirty "../" steps reach / from any folder up to thirty levels deep, because ".." at / stays
    // at /; the link then descends into /proc.
    for (int i = 0; i < 30; ++i) climb += "../";
    link(climb + "proc/self/root/etc/passwd", "proc_rel");
    link("loop2", "loop1");
    link("loop1", "loop2");
    link("nothing_here", "dangling");
    // The trailing slash in the target asks for a regular file to be treated as a folder.
    link("inside.txt/", "slash_file");
    // Opening a FIFO for reading can block until a writer appears; the corpus expects a
    // not-regular refusal instead.
    ASSERT_EQ(::mkfifo(t.sub("root/fifo").c_str(), 0600), 0);
  }

  TempDir t;
  // Opened when the fixture is constructed, so it already exists when buildCorpus builds the
  // proc_fd link from its number.
  util::UniqueFd outsideFd_{::open("/etc/hostname", O_RDONLY | O_CLOEXEC)};
};

TEST_P(ConfinedDirModes, EscapeCorpus) {
  buildCorpus();
  auto dir = platform::ConfinedDir::open(t.sub("root"));
  ASSERT_TRUE(dir) << dir.error().text();

  std::string manyUps;
  // 500 × 7 = 3500 characters, plus "inside.txt", stays under the 4096-byte Linux path limit and
  // never leaves root. This case expects success, while the 5000-character case expects
  // ENAMETOOLONG.
  for (int i = 0; i < 500; ++i) manyUps += "sub/../";

  struct Case {
    std::string rel;
    std::string content;  // expected bytes when err == 0
    int err;              // expected errno, or kNotRegular
  };
  // The embedded-NUL case passes an explicit length so the string keeps its NUL and is not cut
  // back to "inside.txt". The "sub/" plus 300 'x' case puts a single component over the 255-byte
  // name limit.
  const Case cases[] = {
      // Inside, including links and ".." that stay inside.
      {"inside.txt", "inside", 0},
      {"sub/deep.txt", "deep", 0},
      {"./sub//deep.txt", "deep", 0},
      {"sub/up_ok", "inside", 0},
      {"chain_ok", "deep", 0},
      {"dir_ok/deep.txt", "deep", 0},
      {"dir_ok/../inside.txt", "inside", 0},
      {"sub/../inside.txt", "inside", 0},
      {manyUps + "inside.txt", "inside", 0},
      {"\xff\xfe name.txt", "bytes", 0},
      // Leaving the folder by name.
      {"..", "", EXDEV},
      {"../outside/secret.txt", "", EXDEV},
      {"sub/../../outside/secret.txt", "", EXDEV},
      {"sub/../..", "", EXDEV},
      {"dir_ok/../../outside/secret.txt", "", EXDEV},
      {"/etc/passwd", "", EXDEV},
      {t.sub("outside/secret.txt"), "", EXDEV},
      // Leaving it through links: absolute (even back inside), relative, chained, through a folder link.
      {"abs_out", "", EXDEV},
      {"abs_in", "", EXDEV},
      {"rel_out", "", EXDEV},
      {"sub/rel_out2", "", EXDEV},
      {"chain1", "", EXDEV},
      {"dirlink_out/secret.txt", "", EXDEV},
      {"dotdot_out", "", EXDEV},
      // Links into /proc.
      {"proc_root/etc/passwd", "", EXDEV},
      {"proc_cwd", "", EXDEV},
      {"proc_fd", "", EXDEV},
      {"proc_rel", "", EXDEV},
      // Other refusals.
      {"loop1", "", ELOOP},
      {"dangling", "", ENOENT},
      {"missing.txt", "", ENOENT},
      {"", "", ENOENT},
      {"inside.txt/x", "", ENOTDIR},
      {"inside.txt/", "", ENOTDIR},
      {"slash_file", "", ENOTDIR},
      {std::string("inside.txt\0/../../outside/secret.txt", 37), "", EINVAL},
      {std::string(5000, 'a'), "", ENAMETOOLONG},
      {"sub/" + std::string(300, 'x'), "", ENAMETOOLONG},
      {"sub", "", kNotRegular},
      {"sub/", "", kNotRegular},
      {".", "", kNotRegular},
      {"sub/..", "", kNotRegular},
      {"dir_ok", "", kNotRegular},
      {"fifo", "", kNotRegular},
  };
  for (const auto& c : cases) {
    // The trace is cut to 80 characters so the 5000-character case stays readable in failure
    // messages.
    SCOPED_TRACE(::testing::Message() << "rel=" << c.rel.substr(0, 80));
    auto fd = dir->openRead(c.rel);
    if (c.err == 0) {
      ASSERT_TRUE(fd) << fd.error().text();
      EXPECT_EQ(readAll(fd->get()), c.content);
      // Every successful open must return a close-on-exec descriptor that is not left in
      // non-blocking mode.
      EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
    } else if (c.err == kNotRegular) {
      ASSERT_FALSE(fd);
      EXPECT_TRUE(fd.error().is(util::ErrorKind::Invalid)) << fd.error().text();
      // Not-regular refusals are checked by error kind and by message text, because they carry no
      // errno.
      EXPECT_NE(fd.error().text().find("not a regular file"), std::string::npos) << fd.error().text();
    } else {
      // The streamed read only runs when the assertion fails, that is, when the open unexpectedly
      // succeeded.
      ASSERT_FALSE(fd) << "read: " << readAll(fd->get());
      EXPECT_EQ(fd.error().sysErrno(), c.err) << fd.error().text();
    }
  }
}

// The root handle keeps naming the folder it was opened on, whatever later takes its name.
TEST_P(ConfinedDirModes, RootReplacedByALinkAfterOpening) {
  testsupport::makeDirs(t.sub("root"));
  testsupport::makeDirs(t.sub("outside"));
  testsupport::writeFile(t.sub("root/doc.txt"), "original");
  testsupport::writeFile(t.sub("outside/doc.txt"), "SECRET");
  auto dir = platform::ConfinedDir::open(t.sub("root"));
  ASSERT_TRUE(dir);
  // Moves the opened folder away and puts a link to outside under its old name.
  ASSERT_EQ(::rename(t.sub("root").c_str(), t.sub("moved").c_str()), 0);
  ASSERT_EQ(::symlink(t.sub("outside").c_str(), t.sub("root").c_str()), 0);
  auto fd = dir->openRead("doc.txt");
  ASSERT_TRUE(fd) << fd.error().text();
  // The open still reads the moved folder's file, so the handle holds the folder itself and not
  // its path.
  EXPECT_EQ(readAll(fd->get()), "original");

  // A folder whose own name is a link is not opened as a root (O_NOFOLLOW with O_DIRECTORY: ENOTDIR).
  auto viaLink = platform::ConfinedDir::open(t.sub("root"));
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().sysErrno(), ENOTDIR);
}

// A folder swapped with a link to the outside while opens are running: every open either reads the
// inside file or fails; none reads the outside one.
TEST_P(ConfinedDirModes, SwapRaceFailsClosed) {
  testsupport::makeDirs(t.sub("root/race"));
  testsupport::makeDirs(t.sub("outside"));
  testsupport::writeFile(t.sub("root/race/doc.txt"), "inside");
  testsupport::writeFile(t.sub("outside/doc.txt"), "SECRET");
  // Relative to root, "../outside" names the outside folder, so when "swap" and "race" are
  // exchanged, "race" becomes this link.
  ASSERT_EQ(::symlink("../outside", t.sub("root/swap").c_str()), 0);
  auto dir = platform::ConfinedDir::open(t.sub("root"));
  ASSERT_TRUE(dir);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // RENAME_EXCHANGE swaps the two names atomically, so "race/doc.txt" names either the real file
    // or the outside one at any instant.
    std::string a = t.sub("root/race"), b = t.sub("root/swap");
    while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int inside = 0, failed = 0, leaked = 0;
  // Opens run for 400 ms against the continuous swapping.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < until) {
    auto fd = dir->openRead("race/doc.txt");
    if (!fd) {
      ++failed;
      continue;
    }
    std::string got = readAll(fd->get());
    if (got == "inside") {
      ++inside;
    } else {
      ++leaked;
    }
  }
  stop = true;
  swapper.join();
  // No open may ever read the outside file.
  EXPECT_EQ(leaked, 0);
  // Both counts must be non-zero, which shows that both states of the swap were actually hit
  // during the run.
  EXPECT_GT(inside, 0);
  EXPECT_GT(failed, 0);
}

// The name function maps false to "openat2" and true to "walk", matching the fixture's parameter.
INSTANTIATE_TEST_SUITE_P(Both, ConfinedDirModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

TEST(ConfinedDir, ClosedOrMissingRoot) {
  TempDir t;
  platform::ConfinedDir none;
  EXPECT_FALSE(none.isOpen());
  // A default-constructed ConfinedDir has no root descriptor, and openRead reports EBADF.
  EXPECT_EQ(none.openRead("x").error().sysErrno(), EBADF);
  EXPECT_TRUE(platform::ConfinedDir::open(t.sub("missing")).error().is(util::ErrorKind::NotExist));
  testsupport::writeFile(t.sub("file"), "x");
  // A regular file cannot be opened as a root and gives ENOTDIR.
  EXPECT_EQ(platform::ConfinedDir::open(t.sub("file")).error().sysErrno(), ENOTDIR);
}

}  // namespace
