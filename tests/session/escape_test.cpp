// The escape corpus through the session manager: nothing outside the read roots, nothing hidden and
// nothing of the configuration folder is ever opened, on the openat2 path and on the component walk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixture.hpp"
#include "platform/confined_dir.hpp"

namespace {

using session::Manager;
using session::ViaOpened;

// Parameter: true forces the component walk.
class ManagerEscape : public sessiontest::HomeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    platform::forceConfinedFallbackForTesting(GetParam());
    if (!GetParam() && !platform::confinedUsesOpenat2()) GTEST_SKIP() << "the kernel has no openat2";
  }
  void TearDown() override { platform::forceConfinedFallbackForTesting(false); }
};

enum class Want { Content, NotFound, Refused };

TEST_P(ManagerEscape, Corpus) {
  testsupport::writeFile(outside + "/secret.txt", "SECRET");
  file("proj/doc.html", "doc");
  file("proj/a.css", "a");
  file("proj/sub/b.css", "b");
  file("proj/\xff\xfe.css", "raw");
  file("proj/.git/config", "SECRET");
  file("other/x.css", "SECRET");
  file("cfg/ferncast/config.json", "SECRET");
  file(".hidden/y.css", "SECRET");
  link(".git/config", "proj/link_hidden");
  link("../cfg/ferncast/config.json", "proj/cfg_link");
  link(outside + "/secret.txt", "proj/abs_out");
  link("../../outside/secret.txt", "proj/rel_out");
  link("sub/hop1", "proj/chain");
  link("hop2", "proj/sub/hop1");
  link("../../../outside/secret.txt", "proj/sub/hop2");
  link("../other/x.css", "proj/to_sibling");
  link("../.hidden/y.css", "proj/to_hidden");
  link("/proc/self/root" + outside + "/secret.txt", "proj/proc_root");
  link("sub/b.css", "proj/inside_link");

  Manager m(home);
  m.SetGuard(sessiontest::configGuard(h("cfg/ferncast")));
  ASSERT_TRUE(m.Register(h("proj/doc.html"), ViaOpened));
  ASSERT_FALSE(m.GrantReadRoot(h("cfg")));
  ASSERT_FALSE(m.GrantReadRoot(h(".hidden")));
  ASSERT_FALSE(m.GrantReadRoot(home));

  struct Case {
    std::string path;
    Want want;
    std::string content = "";
    int err = 0;  // for Refused: the expected errno, 0 when the refusal is the manager's own
  };
  const Case cases[] = {
      {h("proj/a.css"), Want::Content, "a"},
      {h("proj/sub/b.css"), Want::Content, "b"},
      {h("proj/sub/../a.css"), Want::Content, "a"},
      {h("proj/inside_link"), Want::Content, "b"},
      {h("proj/\xff\xfe.css"), Want::Content, "raw"},
      // Outside every root: not found, whatever the name says.
      {h("proj/../other/x.css"), Want::NotFound},
      {h("proj"), Want::NotFound},
      {h("cfg/ferncast/config.json"), Want::NotFound},
      // The home folder and anything outside it count as hidden.
      {home, Want::Refused},
      {outside + "/secret.txt", Want::Refused},
      {h("proj/../../outside/secret.txt"), Want::Refused},
      {"/etc/passwd", Want::Refused},
      // Hidden names, asked for or reached through a link inside the root.
      {h("proj/.git/config"), Want::Refused},
      {h("proj/link_hidden"), Want::Refused},
      // Links leaving the root: absolute, relative, chained, to a sibling, to /proc.
      {h("proj/abs_out"), Want::Refused, "", EXDEV},
      {h("proj/rel_out"), Want::Refused, "", EXDEV},
      {h("proj/chain"), Want::Refused, "", EXDEV},
      {h("proj/to_sibling"), Want::Refused, "", EXDEV},
      {h("proj/to_hidden"), Want::Refused, "", EXDEV},
      {h("proj/cfg_link"), Want::Refused, "", EXDEV},
      {h("proj/proc_root"), Want::Refused, "", EXDEV},
      // Bytes that a system call would cut or refuse.
      {h("proj/a.css") + std::string("\0junk", 5), Want::Refused, "", EINVAL},
      {h("proj/a.css") + std::string("\0/../../../outside/secret.txt", 29), Want::Refused},
      {h("proj/") + std::string(5000, 'n'), Want::Refused, "", ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "path=" << c.path.substr(0, 100));
    auto got = m.OpenAsset(c.path);
    switch (c.want) {
      case Want::Content:
        ASSERT_TRUE(got) << got.error().text();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(sessiontest::readAll((*got)->get()), c.content);
        break;
      case Want::NotFound:
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_FALSE(got->has_value()) << "read: " << sessiontest::readAll((*got)->get());
        break;
      case Want::Refused:
        ASSERT_FALSE(got) << "read: "
                          << (got->has_value() ? sessiontest::readAll((*got)->get()) : "(not found)");
        if (c.err) {
          EXPECT_EQ(got.error().sysErrno(), c.err) << got.error().text();
        } else {
          EXPECT_TRUE(got.error().is(util::ErrorKind::RefusedLocation)) << got.error().text();
        }
        break;
    }
  }
}

// A root replaced by a link after it was installed: opens keep going to the folder that was checked.
TEST_P(ManagerEscape, RootReplacedByALinkAfterInstall) {
  testsupport::writeFile(outside + "/a.css", "SECRET");
  testsupport::writeFile(outside + "/only-outside.css", "SECRET");
  file("proj/a.css", "a");
  Manager m(home);
  ASSERT_TRUE(m.GrantReadRoot(h("proj")));
  ASSERT_EQ(::rename(h("proj").c_str(), h("moved").c_str()), 0);
  link(outside, "proj");

  auto a = m.OpenAsset(h("proj/a.css"));
  ASSERT_TRUE(a && a->has_value());
  EXPECT_EQ(sessiontest::readAll((*a)->get()), "a");
  auto other = m.OpenAsset(h("proj/only-outside.css"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().sysErrno(), ENOENT);
}

// A file inside the root replaced by a link to a hidden folder or to the configuration folder between
// the caller's checks and the open: the opened file's real path is checked again.
TEST_P(ManagerEscape, LinkSwappedInBeforeTheOpenFailsClosed) {
  file("proj/.private/notes.css", "SECRET");
  file("proj/page.css", "page");
  Manager m(home);
  ASSERT_TRUE(m.GrantReadRoot(h("proj")));
  ASSERT_TRUE(m.OpenAsset(h("proj/page.css")));
  ASSERT_EQ(::unlink(h("proj/page.css").c_str()), 0);
  link(".private/notes.css", "proj/page.css");
  auto got = m.OpenAsset(h("proj/page.css"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "asset \"" + h("proj/page.css") + "\" resolves to a refused location");
}

INSTANTIATE_TEST_SUITE_P(Both, ManagerEscape, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

}  // namespace
