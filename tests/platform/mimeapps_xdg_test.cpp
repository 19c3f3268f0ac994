// The mimeapps.list editor on files of many shapes: what registering adds, and that removing gives
// back the original bytes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/mimeapps.hpp"

namespace {

using platform::MimeAppsList;

// Removal matches this id only as a whole list entry, so "ferncast.desktop.old" is left alone.
constexpr char kId[] = "ferncast.desktop";

// The edits registration makes, in its order.
bool registerOurs(MimeAppsList& list) {
  // Each call goes on the left of ||, so it always runs; written the other way round,
  // short-circuiting would skip later edits once changed became true.
  bool changed = list.claimDefault("application/x-ferncast", kId);
  changed = list.addAssociation("application/x-ferncast", kId) || changed;
  changed = list.addAssociation("text/html", kId) || changed;
  return changed;
}

// One round trip: parse before, register and expect registered, then remove and expect
// unregistered, or before when unregistered is empty.
struct RoundTripCase {
  const char* name;
  std::string before;
  std::string registered;
  std::optional<std::string> unregistered;  // when not the original text
};

TEST(MimeAppsList, RegisterEditsOnlyItsLinesAndRemovalRestoresThem) {
  // New lines end with "\n" even in a CRLF file. A claimed default goes after the group's last key
  // line. An unterminated last line gets a break before a new group, and the new group's last line
  // then has none. An association joins the last occurrence of its key, keeping that line's
  // separator and spacing. An empty default value counts as free.
  const RoundTripCase cases[] = {
      {"new file", "",
       "[Default Applications]\n"
       "application/x-ferncast=ferncast.desktop;\n"
       "[Added Associations]\n"
       "application/x-ferncast=ferncast.desktop;\n"
       "text/html=ferncast.desktop;\n",
       std::nullopt},
      {"user's own default, comments, other programs, list without final ';'",
       "# chosen by me\n"
       "[Default Applications]\n"
       "application/x-ferncast=vim.desktop;\n"
       "text/html=firefox.desktop;\n"
       "\n"
       "# more\n"
       "[Added Associations]\n"
       "text/html=firefox.desktop;chromium.desktop\n"
       "image/png=gimp.desktop;\n"
       "\n",
       "# chosen by me\n"
       "[Default Applications]\n"
       "application/x-ferncast=vim.desktop;\n"
       "text/html=firefox.desktop;\n"
       "\n"
       "# more\n"
       "[Added Associations]\n"
       "text/html=firefox.desktop;chromium.desktop;ferncast.desktop\n"
       "image/png=gimp.desktop;\n"
       "application/x-ferncast=ferncast.desktop;\n"
       "\n",
       std::nullopt},
      {"CRLF, blanks around '=', unknown lines, no final line break",
       "[Default Applications]\r\n"
       "text/plain = gedit.desktop;\r\n"
       "not a key line\r\n"
       "[Other Group]\r\n"
       "text/html=ferncast.desktop;\r\n"
       "x",
       "[Default Applications]\r\n"
       "text/plain = gedit.desktop;\r\n"
       "application/x-ferncast=ferncast.desktop;\n"
       "not a key line\r\n"
       "[Other Group]\r\n"
       "text/html=ferncast.desktop;\r\n"
       "x\n"
       "[Added Associations]\n"
       "application/x-ferncast=ferncast.desktop;\n"
       "text/html=ferncast.desktop;",
       std::nullopt},
      {"repeated groups: the key's last occurrence is the one in force",
       "[Added Associations]\n"
       "text/html=a.desktop;\n"
       "[Default Applications]\n"
       "text/html=a.desktop;\n"
       "[Added Associations]\n"
       "image/png=b.desktop;\n"
       "text/html = b.desktop;\n",
       "[Added Associations]\n"
       "text/html=a.desktop;\n"
       "[Default Applications]\n"
       "text/html=a.desktop;\n"
       "application/x-ferncast=ferncast.desktop;\n"
       "[Added Associations]\n"
       "image/png=b.desktop;\n"
       "text/html = b.desktop;ferncast.desktop;\n"
       "application/x-ferncast=ferncast.desktop;\n",
       std::nullopt},
      {"an empty default is free and taken; its emptied group goes on removal",
       "[Default Applications]\n"
       "application/x-ferncast=\n",
       "[Default Applications]\n"
       "application/x-ferncast=ferncast.desktop;\n"
       "[Added Associations]\n"
       "application/x-ferncast=ferncast.desktop;\n"
       "text/html=ferncast.desktop;\n",
       ""},
  };
  // Each case also registers a second time on a fresh parse of the registered text, which must
  // report no change and leave the text byte for byte, so registration can run on every start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = MimeAppsList::parse(c.before);
    EXPECT_TRUE(registerOurs(list));
    EXPECT_EQ(list.text(), c.registered);

    auto again = MimeAppsList::parse(list.text());
    EXPECT_FALSE(registerOurs(again));
    EXPECT_EQ(again.text(), c.registered);

    // Removal runs on the first list, so it must undo the edits made in that same object.
    EXPECT_TRUE(list.removeApp(kId));
    EXPECT_EQ(list.text(), c.unregistered.value_or(c.before));
  }
}

// removeApp edits only Default Applications and Added Associations. Removed Associations entries
// and keys before any group header stay as they are. A group left with only a comment keeps its
// header, and a group emptied by removal is dropped while one that was already empty stays.
TEST(MimeAppsList, RemovalTouchesOnlyOurIdInOurGroups) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    bool changed;
    bool onlyEmptyGroups;
  };
  // onlyEmptyGroups is true only in the last case, where just an empty "[Default Applications]"
  // header and a blank line remain.
  const Case cases[] = {
      {"our id among others keeps the others",
       "[Default Applications]\napplication/x-ferncast=ferncast.desktop;vim.desktop;\n",
       "[Default Applications]\napplication/x-ferncast=vim.desktop;\n", true, false},
      {"repeated id", "[Added Associations]\ntext/html=ferncast.desktop;a.desktop;ferncast.desktop;\n",
       "[Added Associations]\ntext/html=a.desktop;\n", true, false},
      {"a user's removal entry is theirs", "[Removed Associations]\ntext/html=ferncast.desktop;\n",
       "[Removed Associations]\ntext/html=ferncast.desktop;\n", false, false},
      {"keys outside any group are not ours", "text/html=ferncast.desktop;\n",
       "text/html=ferncast.desktop;\n", false, false},
      {"a similar name is another program", "[Added Associations]\ntext/html=ferncast.desktop.old;\n",
       "[Added Associations]\ntext/html=ferncast.desktop.old;\n", false, false},
      {"a group with a comment left keeps its header",
       "[Added Associations]\n# mine\ntext/html=ferncast.desktop;\n", "[Added Associations]\n# mine\n", true,
       false},
      {"an emptied group goes, an already empty one stays",
       "[Default Applications]\n[Added Associations]\ntext/html=ferncast.desktop;\n\n",
       "[Default Applications]\n\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = MimeAppsList::parse(c.before);
    // The returned flag must match whether the text changed, so false always comes with an
    // unchanged text.
    EXPECT_EQ(list.removeApp(kId), c.changed);
    EXPECT_EQ(list.text(), c.after);
    EXPECT_EQ(list.onlyEmptyGroups(), c.onlyEmptyGroups);
  }
}

// A default already set is never replaced. claimDefault returns false and leaves the text byte for
// byte whether our id is absent, second, or already first.
TEST(MimeAppsList, AnotherProgramsDefaultIsKept) {
  for (const std::string value :
       {"vim.desktop;", "vim.desktop;ferncast.desktop;", "ferncast.desktop;vim.desktop;"}) {
    SCOPED_TRACE(value);
    std::string text = "[Default Applications]\napplication/x-ferncast=" + value + "\n";
    auto list = MimeAppsList::parse(text);
    EXPECT_FALSE(list.claimDefault("application/x-ferncast", kId));
    EXPECT_EQ(list.text(), text);
  }
}

}  // namespace
