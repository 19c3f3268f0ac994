// Where the configuration lives, and the trusted-folder and port accessors.
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "support/support.hpp"
#include "util/fs.hpp"

namespace {

using config::Config;
using config::TrustedFolder;

// Sets or unsets an environment variable for the scope, restoring the previous value afterwards.
class EnvVar {
 public:
  // The previous value is kept only when the variable was set. A nullopt value unsets the variable
  // instead of setting it empty.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Restores the saved value, or unsets the variable if it had none before the guard.
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard. Every caller here passes a
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConfigDir, FollowsXdgConfigHomeElseHome) {
  EnvVar home("HOME", "/home/someone");
  struct Case {
    std::optional<std::string> xdg;
    std::string want;
  };
  // An absolute XDG value is used, with a trailing slash trimmed. An unset, empty or relative
  // value falls back to HOME/.config.
  const std::vector<Case> cases = {
      {"/xdg/conf", "/xdg/conf/ferncast"},
      {"/xdg/conf/", "/xdg/conf/ferncast"},
      {std::nullopt, "/home/someone/.config/ferncast"},
      {"", "/home/someone/.config/ferncast"},
      {"relative/conf", "/home/someone/.config/ferncast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("<unset>"));
    // Scoped per iteration, so each case starts from the value the outer guard set.
    EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(config::Dir().value_or("<failed>"), c.want);
    EXPECT_EQ(config::Path().value_or("<failed>"), c.want + "/config.json");
  }
}

TEST(ConfigDir, EnsureDirCreatesTheFolderAndLoadUsesItsParent) {
  testsupport::TempDir tmp;
  EnvVar xdg("XDG_CONFIG_HOME", tmp.sub("a/b"));
  // a and b do not exist yet, so the call must create every missing parent.
  ASSERT_TRUE(config::EnsureDir());
  struct stat st;
  ASSERT_EQ(::stat(tmp.sub("a/b/ferncast").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(config::EnsureDir()) << "an existing folder is fine";

  testsupport::writeFile(tmp.sub("a/b/ferncast/config.json"), R"({"startOnLogin":true})");
  auto loaded = Config::Load(nullptr);
  ASSERT_TRUE(loaded);
  // The base folder is the XDG value, the parent of ferncast, not the ferncast folder itself.
  EXPECT_EQ(loaded->cfg->baseDir(), tmp.sub("a/b"));
  EXPECT_TRUE(loaded->cfg->StartOnLoginEnabled());
}

// Adds return true only for a new exact path. A duplicate keeps its first identity. Removal
// returns the removed entry, and the list keeps insertion order: /b, /c, /A.
TEST(ConfigAccessors, TrustedFolders) {
  Config cfg("/nowhere");
  EXPECT_TRUE(cfg.AddTrustedFolder("/a", "1:1"));
  EXPECT_TRUE(cfg.AddTrustedFolder("/b", ""));
  EXPECT_TRUE(cfg.AddTrustedFolder("/c", "3:3"));
  EXPECT_FALSE(cfg.AddTrustedFolder("/a", "other")) << "an exact path match changes nothing";
  EXPECT_TRUE(cfg.AddTrustedFolder("/A", "")) << "paths compare as exact strings";

  // The old identity is returned, here the empty one it was added with. An unknown path gives
  // nullopt.
  EXPECT_EQ(cfg.SetTrustedIdentity("/b", "2:2"), std::optional<std::string>(""));
  EXPECT_EQ(cfg.SetTrustedIdentity("/zz", "9:9"), std::nullopt);
  EXPECT_EQ(cfg.RemoveTrustedFolder("/a"), (TrustedFolder{"/a", "1:1"}));
  EXPECT_EQ(cfg.RemoveTrustedFolder("/a"), std::nullopt);

  auto copy = cfg.TrustedFolderList();
  EXPECT_EQ(copy, (std::vector<TrustedFolder>{{"/b", "2:2"}, {"/c", "3:3"}, {"/A", ""}}));
  copy.clear();
  EXPECT_EQ(cfg.TrustedFolderList().size(), 3u) << "the list is a copy";
}

TEST(ConfigAccessors, PortsAndStartOnLogin) {
  Config cfg("/nowhere");
  // 0 means no port is remembered for the folder.
  EXPECT_EQ(cfg.SitePort("/a"), 0);
  cfg.RememberSitePort("/a", 8080);
  cfg.RememberSitePort("/a", 8081);
  cfg.RememberSitePort("/b", 9000);
  EXPECT_EQ(cfg.SitePort("/a"), 8081);
  EXPECT_EQ(cfg.SitePortList(), (std::map<std::string, int>{{"/a", 8081}, {"/b", 9000}}));
  // Forgetting returns the port it held, then 0 once the entry is gone.
  EXPECT_EQ(cfg.ForgetSitePort("/a"), 8081);
  EXPECT_EQ(cfg.ForgetSitePort("/a"), 0);
  EXPECT_EQ(cfg.SitePortList().size(), 1u);

  EXPECT_FALSE(cfg.StartOnLoginEnabled());
  cfg.SetStartOnLogin(true);
  EXPECT_TRUE(cfg.StartOnLoginEnabled());
}

}  // namespace
