/*
 * Tests trust::Policy against a real folder tree built in a temporary home, with symbolic links
 * for aliases and for a path leading out of home. The fixture forces a case-sensitive name rule,
 * resolves the temporary paths through any links and installs a guard that covers the program's
 * own config folder. The tables check the three refusal predicates, Canonical's results and error
 * texts, and chooseSpelling under both case rules.
 */
#include "trust/policy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "session/paths.hpp"
#include "support/support.hpp"
#include "util/fs.hpp"

namespace {

// Forces the session's case rule for as long as the object lives, then returns it to the unforced
// default.
class CaseRule {
 public:
  explicit CaseRule(bool ignore) { session::forceCaseRuleForTesting(ignore); }
  ~CaseRule() { session::forceCaseRuleForTesting(std::nullopt); }
};

class PolicyTest : public ::testing::Test {
 protected:
  PolicyTest() {
    for (const char* d :
         {"home/Desktop", "home/Documents/GitHub/site", "home/Documents/proj", "home/Pictures/holiday",
          "home/OneDrive - Contoso/Desktop", "home/OneDrive - Contoso/work", "home/projects/site",
          "home/media/music/album", "home/cfg/ferncast", "home/.config/x", "outside/p"})
      testsupport::makeDirs(t.sub(d));
    // The temporary folder may itself lie behind a link, so home and outside are kept in resolved
    // form to match what the policy compares.
    home = *util::resolveSymlinks(t.sub("home"));
    outside = *util::resolveSymlinks(t.sub("outside"));
    // Music is a link: its resolved form joins the personal list too.
    EXPECT_EQ(::symlink("media/music", h("Music").c_str()), 0);
    EXPECT_EQ(::symlink("Documents", h("docs_alias").c_str()), 0);
    EXPECT_EQ(::symlink("projects/site", h("site_alias").c_str()), 0);
    EXPECT_EQ(::symlink(outside.c_str(), h("out_link").c_str()), 0);
    policy.Home = home;
    std::string cfg = h("cfg/ferncast");
    policy.Guard = [cfg](const std::string& p) {
      // The check runs in both directions, so the config folder, anything inside it and every
      // folder above it are refused. The cfg row of the Canonical table depends on the last of
      // these.
      return session::EqualOrUnder(p, cfg) || session::EqualOrUnder(cfg, p);
    };
  }
  std::string h(const std::string& rel) const { return home + "/" + rel; }

  // Declared first so the case rule is forced before the folders and the policy are set up, and is
  // restored only after they are gone.
  CaseRule rule{false};
  testsupport::TempDir t;
  std::string home, outside;
  trust::Policy policy;
};

TEST_F(PolicyTest, RefusalTables) {
  struct Row {
    std::string path;
    bool steered, ownFolder, personal;
  } rows[] = {
      {home, true, true, false},
      {h("Documents"), true, true, true},
      {h("documents"), true, true, true},  // names compare without regard to case
      {h("Documents/proj"), true, false, false},
      {h("Documents/GitHub"), true, true, false},
      {h("Documents/GitHub/site"), true, false, false},
      {h("Pictures"), true, true, true},
      {h("Pictures/holiday"), true, false, false},
      {h("Desktop"), true, true, true},
      {h("OneDrive - Contoso"), true, true, true},
      {h("onedrive - contoso"), true, true, true},
      {h("OneDrive - Contoso/work"), true, false, false},
      {h("OneDrive - Contoso/Desktop"), true, true, true},  // redirected into a sync root
      {h("OneDrive - Contoso/Documents"), true, true, true},
      {h("OneDrive/Desktop"), true, true, true},  // the table's own sync root, present or not
      {h("media/music"), true, true, true},       // where the Music link leads
      {h("media/music/album"), true, false, false},
      {h("media"), true, true, false},        // contains a personal folder
      {h("docs_alias"), false, true, false},  // another name of Documents: the same object
      {h("projects/site"), false, false, false},
      {h("projects"), false, false, false},
      {outside + "/p", false, false, false},
  };
  // A single row checks all three predicates, and the streamed text names the predicate and the
  // path that failed.
  for (const auto& r : rows) {
    EXPECT_EQ(policy.RefuseSteered(r.path), r.steered) << "RefuseSteered " << r.path;
    EXPECT_EQ(policy.RefuseOwnFolder(r.path), r.ownFolder) << "RefuseOwnFolder " << r.path;
    EXPECT_EQ(policy.IsPersonal(r.path), r.personal) << "IsPersonal " << r.path;
  }
}

TEST_F(PolicyTest, TablesAreReadAtEveryCall) {
  // No folder with this name exists yet. Creating one makes the same policy object refuse it,
  // which shows the home listing is read again on each call.
  EXPECT_FALSE(policy.RefuseSteered(h("OneDrive-Later/work")));
  testsupport::makeDirs(h("OneDrive-Later/work"));
  EXPECT_TRUE(policy.RefuseSteered(h("OneDrive-Later/work")));
  EXPECT_TRUE(policy.IsPersonal(h("OneDrive-Later/Pictures")));

  // An unreadable home folder only shortens the lists.
  trust::Policy gone{t.sub("no-such-home"), nullptr};
  EXPECT_TRUE(gone.RefuseSteered(t.sub("no-such-home/Documents/x")));
  EXPECT_FALSE(gone.RefuseSteered(t.sub("no-such-home/OneDrive-Later")));
}

TEST_F(PolicyTest, CanonicalSpellingAndRefusals) {
  struct Row {
    std::string path;
    std::string want;  // the canonical path, or the failure text
    bool ok;
  } rows[] = {
      {h("site_alias"), h("projects/site"), true},
      {h("projects/./site/"), h("projects/site"), true},
      {h("out_link"), outside + " is outside your home folder", false},
      {home, home + " is outside your home folder", false},
      {h(".config/x"), h(".config/x") + " is a hidden folder", false},
      {h("cfg/ferncast"), h("cfg/ferncast") + " is used by Fern Cast and can't be trusted", false},
      {h("cfg"), h("cfg") + " is used by Fern Cast and can't be trusted", false},
      {h("missing"), "cannot resolve folder: lstat " + h("missing") + ": No such file or directory", false},
  };
  for (const auto& r : rows) {
    auto got = policy.Canonical(r.path);
    if (r.ok) {
      // gtest evaluates the streamed message only when the assertion fails, so error() is reached
      // only when got holds an error.
      ASSERT_TRUE(got) << r.path << ": " << got.error().text();
      EXPECT_EQ(*got, r.want);
    } else {
      // Likewise, *got is reached only when got unexpectedly holds a value.
      ASSERT_FALSE(got) << r.path << " gave " << *got;
      EXPECT_EQ(got.error().text(), r.want);
    }
  }
  // The string is built with an explicit length of 15 so that the NUL byte and the parent steps
  // after it are kept. Canonical must refuse it with EINVAL rather than cut the path at the NUL
  // and resolve only the projects folder.
  auto nul = policy.Canonical(h("projects") + std::string("\0/../../outside", 15));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().sysErrno(), EINVAL);
}

TEST_F(PolicyTest, CanonicalSpellsTheHomePrefixAsHomeDoesWhenCaseIsIgnored) {
  CaseRule ignore(true);
  std::string shouted = home;
  // Only ASCII lowercase letters are changed, and the following assertion makes sure the path
  // contained at least one letter to change.
  for (char& c : shouted)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  ASSERT_NE(shouted, home);
  trust::Policy upper{shouted, nullptr};
  auto got = upper.Canonical(h("projects/site"));
  ASSERT_TRUE(got) << got.error().text();
  // Under the case-ignoring rule the resolved path is spelled with the policy's own upper-case
  // Home as its prefix, not with the spelling found on disk.
  EXPECT_EQ(*got, upper.Home + "/projects/site");
}

// The on-disk spelling replaces the resolved one only when both name the same path under the rule.
TEST(ChooseSpelling, OnDiskSpellingUnderTheCaseRule) {
  {
    CaseRule matters(false);
    // When case matters, the two spellings name different paths, so the resolved one is kept.
    EXPECT_EQ(trust::chooseSpelling("/h/docs/Proj", "/h/Docs/proj"), "/h/docs/Proj");
  }
  CaseRule ignore(true);
  EXPECT_EQ(trust::chooseSpelling("/h/docs/Proj", "/h/Docs/proj"), "/h/Docs/proj");
  // A trailing slash on the on-disk spelling still counts as a match, and the result is returned
  // without that slash.
  EXPECT_EQ(trust::chooseSpelling("/h/docs/Proj", "/h/Docs/proj/"), "/h/Docs/proj");
  EXPECT_EQ(trust::chooseSpelling("/h/a", "/h/b"), "/h/a");
  // A deeper on-disk path and an empty one do not name the same path, so the resolved spelling is
  // kept in both cases.
  EXPECT_EQ(trust::chooseSpelling("/h/a", "/h/a/b"), "/h/a");
  EXPECT_EQ(trust::chooseSpelling("/h/a", ""), "/h/a");
}

}  // namespace
