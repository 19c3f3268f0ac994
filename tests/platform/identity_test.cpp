/*
 * Checks how the platform layer identifies and names file system objects. DirIdentity gives text
 * built from the device and inode, and readIdentity gives a comparable value whose text form
 * identityText matches DirIdentity. The checks cover following links, hard links, replaced folders
 * and unreadable paths. realPath finds the current path of an already open descriptor, and
 * resolveLinks resolves links in a path string. Failures come back as errors whose kind and text
 * the tests pin down.
 */
#include "platform/identity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/realpath.hpp"
#include "support/support.hpp"
#include "util/fs.hpp"

namespace {

using testsupport::TempDir;

// Expected form is decimal st_dev, a colon, then the 64-bit inode as 16 hex digits with the lowest
// byte first; inode 0x1234 gives "3412000000000000".
TEST(DirIdentity, TextIsDeviceAndInodeLowByteFirst) {
  TempDir t;
  std::string dir = t.sub("folder");
  testsupport::makeDirs(dir);
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Holds 16 hex digits plus the terminating NUL.
  char hex[17];
  auto ino = static_cast<uint64_t>(st.st_ino);
  // Each snprintf with size 3 writes two digits and a NUL that the next pass overwrites, so the
  // last NUL lands at hex[16].
  for (int i = 0; i < 8; ++i)
    std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned>((ino >> (8 * i)) & 0xff));
  EXPECT_EQ(platform::DirIdentity(dir), std::to_string(st.st_dev) + ":" + hex);
}

TEST(DirIdentity, FollowsLinksAndTellsAReplacedFolderApart) {
  TempDir t;
  std::string dir = t.sub("project");
  testsupport::makeDirs(dir);
  // The alias is a symbolic link, so the same identity through it shows that DirIdentity follows
  // links.
  ASSERT_EQ(::symlink(dir.c_str(), t.sub("alias").c_str()), 0);
  std::string before = platform::DirIdentity(dir);
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(platform::DirIdentity(t.sub("alias")), before);

  // The old folder is kept (renamed) so that its inode number cannot be handed to the new one.
  ASSERT_EQ(::rename(dir.c_str(), t.sub("project.old").c_str()), 0);
  // A new folder at the old path must get a different identity, because identity comes from the
  // object and not from its name.
  testsupport::makeDirs(dir);
  EXPECT_NE(platform::DirIdentity(dir), before);
  EXPECT_EQ(platform::DirIdentity(t.sub("project.old")), before);
}

// Failures give empty text, not an error, so callers must treat "" as "unknown".
TEST(DirIdentity, UnidentifiableGivesEmptyText) {
  TempDir t;
  testsupport::makeDirs(t.sub("a"));
  EXPECT_EQ(platform::DirIdentity(t.sub("missing")), "");
  EXPECT_EQ(platform::DirIdentity(""), "");
  // Cut at the NUL this would name the existing folder "a".
  EXPECT_EQ(platform::DirIdentity(t.sub("a") + std::string("\0/../missing", 12)), "");
}

// readIdentity must give equal values for the same file reached through a symbolic link or a hard
// link, and a different value for another file with the same content.
TEST(ReadIdentity, SameObjectThroughAnyNameAndFailuresNameTheAnchor) {
  TempDir t;
  std::string doc = t.sub("doc.html");
  testsupport::writeFile(doc, "x");
  ASSERT_EQ(::symlink(doc.c_str(), t.sub("link.html").c_str()), 0);
  ASSERT_EQ(::link(doc.c_str(), t.sub("hard.html").c_str()), 0);
  testsupport::writeFile(t.sub("other.html"), "x");

  auto a = platform::readIdentity(doc);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(a->wide);
  // A narrow identity (wide false) uses only the first 8 of its 16 bytes; the rest stay zero.
  for (int i = 8; i < 16; ++i) EXPECT_EQ(a->id[i], 0) << i;
  EXPECT_EQ(platform::identityText(*a), platform::DirIdentity(doc));
  EXPECT_EQ(*platform::readIdentity(t.sub("link.html")), *a);
  EXPECT_EQ(*platform::readIdentity(t.sub("hard.html")), *a);
  EXPECT_NE(*platform::readIdentity(t.sub("other.html")), *a);

  // The anchor keeps its identity after Close.
  platform::Anchor anchor{*a};
  anchor.Close();
  EXPECT_EQ(anchor.identity, *a);

  auto missing = platform::readIdentity(t.sub("gone.html"));
  ASSERT_FALSE(missing);
  // Failure text is "anchor ", the path, then the system error message.
  EXPECT_EQ(missing.error().text(), "anchor " + t.sub("gone.html") + ": No such file or directory");
  EXPECT_TRUE(missing.error().is(util::ErrorKind::NotExist));
}

TEST(RealPath, NamesTheOpenObjectWhereverItIsNow) {
  TempDir t;
  testsupport::makeDirs(t.sub("real"));
  testsupport::writeFile(t.sub("real/doc.html"), "x");
  ASSERT_EQ(::symlink(t.sub("real").c_str(), t.sub("via").c_str()), 0);

  util::UniqueFd fd(::open(t.sub("via/doc.html").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto real = platform::realPath(fd.get());
  ASSERT_TRUE(real) << real.error().text();
  // Both sides go through symlink resolution, so the comparison holds even though the file was
  // opened via the linked folder.
  EXPECT_EQ(*real, *util::resolveSymlinks(t.sub("real/doc.html")));

  ASSERT_EQ(::rename(t.sub("real/doc.html").c_str(), t.sub("real/moved.html").c_str()), 0);
  EXPECT_EQ(*platform::realPath(fd.get()), *util::resolveSymlinks(t.sub("real/moved.html")));

  // The descriptor stays open after the unlink, yet realPath must report NotExist rather than a
  // path.
  ASSERT_EQ(::unlink(t.sub("real/moved.html").c_str()), 0);
  auto gone = platform::realPath(fd.get());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(util::ErrorKind::NotExist));
}

// The name itself ends in " (deleted)", and realPath must return it whole rather than strip the
// suffix or report the file gone.
TEST(RealPath, AFileReallyNamedDeletedKeepsItsName) {
  TempDir t;
  std::string odd = t.sub("notes (deleted)");
  testsupport::writeFile(odd, "x");
  util::UniqueFd fd(::open(odd.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto real = platform::realPath(fd.get());
  ASSERT_TRUE(real) << real.error().text();
  EXPECT_EQ(*real, *util::resolveSymlinks(odd));
}

TEST(ResolveLinks, ResolvesCleansAndRefusesNulBytes) {
  TempDir t;
  testsupport::makeDirs(t.sub("a/b"));
  // A relative target resolves against the link's own folder, so l points to a/b.
  ASSERT_EQ(::symlink("a/b", t.sub("l").c_str()), 0);
  // The trailing slash after the link must still resolve to the folder with no slash left.
  auto r = platform::resolveLinks(t.sub("l/"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, *util::resolveSymlinks(t.sub("a/b")));

  // The 11 bytes include the NUL; the call must fail with EINVAL rather than resolve the part
  // before the NUL.
  auto nul = platform::resolveLinks(t.sub("a") + std::string("\0/../../etc", 11));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().sysErrno(), EINVAL);
  EXPECT_TRUE(platform::resolveLinks(t.sub("missing")).error().is(util::ErrorKind::NotExist));
}

}  // namespace
