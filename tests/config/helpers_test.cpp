// The helper-program registry: names, limits, orders, decisions and resolution.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "config/config.hpp"

namespace {

using config::Config;
using config::HelperDecision;
using config::HelperProgram;

// Fields in order: id, name, the path /bin/<name>, the any-document flag, and the added time.
HelperProgram program(const std::string& id, const std::string& name, int64_t addedAt, bool any = false) {
  return HelperProgram{id, name, "/bin/" + name, any, addedAt};
}

TEST(HelperRegistry, NameRule) {
  // As the cases show, a valid name is 1 to 32 characters of lowercase letters, digits and inner
  // hyphens. It may start with a digit. Uppercase, underscore, space, dot and non-ASCII characters
  // are rejected.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},
      {"x-1", true},
      {std::string(32, 'z'), true},
      {"0day", true},
      {"-a", false},
      {"a-", false},
      {"Fmt", false},
      {"a_b", false},
      {"", false},
      {"a b", false},
      {std::string(33, 'z'), false},
      {"-", false},
      {"caf\xC3\xA9", false},
      {"a.b", false},
  };
  for (const auto& [name, ok] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(config::validHelperName(name), ok);
    Config cfg("/nowhere");
    auto added = cfg.AddHelperProgram(name, "/bin/x");
    EXPECT_EQ(added.has_value(), ok);
    // A rejected name leaves the registry untouched and reports the fixed text.
    if (!ok) {
      EXPECT_EQ(added.error().text(), "invalid helper name");
      EXPECT_TRUE(cfg.HelperProgramList().empty());
    }
  }
}

TEST(HelperRegistry, AddGivesFreshIdsAndStrictlyIncreasingTimes) {
  Config cfg("/nowhere");
  std::vector<HelperProgram> added;
  // The calls run back to back, likely within one clock tick, yet each added time must still
  // exceed the last.
  for (int i = 0; i < 32; ++i) {
    auto p = cfg.AddHelperProgram("h", "/bin/h" + std::to_string(i));
    ASSERT_TRUE(p) << p.error().text();
    // Each ID is 32 lowercase hex characters.
    EXPECT_EQ(p->ID.size(), 32u);
    EXPECT_TRUE(
        std::all_of(p->ID.begin(), p->ID.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    EXPECT_FALSE(p->AnyDocument);
    if (!added.empty()) {
      EXPECT_GT(p->AddedAt, added.back().AddedAt);
    }
    added.push_back(*p);
  }
  EXPECT_EQ(cfg.HelperProgramList(), added);

  // The 33rd add fails because the limit is 32, and the list is unchanged.
  auto full = cfg.AddHelperProgram("h", "/bin/h");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "helper program registry is full");
  EXPECT_EQ(cfg.HelperProgramList(), added);
}

TEST(HelperRegistry, AddAfterAProgramFromTheFutureStillSortsLast) {
  Config cfg("/nowhere");
  ASSERT_TRUE(cfg.RestoreHelperProgram(program("future", "a", INT64_MAX - 1)));
  auto p1 = cfg.AddHelperProgram("b", "/bin/b");
  auto p2 = cfg.AddHelperProgram("c", "/bin/c");
  ASSERT_TRUE(p1 && p2);
  // The next add takes one above the latest time: INT64_MAX-1 becomes INT64_MAX.
  EXPECT_EQ(p1->AddedAt, INT64_MAX);
  EXPECT_EQ(p2->AddedAt, INT64_MAX);  // no room above: the time saturates instead of overflowing
  EXPECT_EQ(cfg.HelperProgramList().front().ID, "future");
}

// Restored programs sort by added time, then by ID: c at 1, then a before b at 5, which gives
// "cab". Restore refuses an empty ID, an invalid name and an ID already present.
TEST(HelperRegistry, RestoreRemoveAndFlagPrograms) {
  Config cfg("/nowhere");
  EXPECT_TRUE(cfg.RestoreHelperProgram(program("b", "fmt", 5)));
  EXPECT_TRUE(cfg.RestoreHelperProgram(program("a", "fmt", 5)));  // equal time: ID order
  EXPECT_TRUE(cfg.RestoreHelperProgram(program("c", "lint", 1)));
  EXPECT_FALSE(cfg.RestoreHelperProgram(program("", "fmt", 1)));
  EXPECT_FALSE(cfg.RestoreHelperProgram(program("d", "Fmt", 1)));
  EXPECT_FALSE(cfg.RestoreHelperProgram(program("a", "other", 9)));
  auto ids = [&] {
    std::string s;
    for (const auto& p : cfg.HelperProgramList()) s += p.ID;
    return s;
  };
  EXPECT_EQ(ids(), "cab");

  // The flag setter returns the previous value, or nullopt for an unknown ID.
  EXPECT_EQ(cfg.SetHelperAnyDocument("a", true), std::optional<bool>(false));
  EXPECT_EQ(cfg.SetHelperAnyDocument("a", false), std::optional<bool>(true));
  EXPECT_EQ(cfg.SetHelperAnyDocument("zz", true), std::nullopt);
  EXPECT_EQ(cfg.LookupHelperProgram("c"), program("c", "lint", 1));
  EXPECT_EQ(cfg.LookupHelperProgram("zz"), std::nullopt);

  EXPECT_EQ(cfg.RemoveHelperProgram("a"), program("a", "fmt", 5));
  EXPECT_EQ(cfg.RemoveHelperProgram("a"), std::nullopt);
  EXPECT_EQ(ids(), "cb");

  // Two programs remain after the removal, and 30 more bring the total to the 32 limit.
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(cfg.RestoreHelperProgram(program(fmt::format("x{}", i), "h", 100 + i)));
  EXPECT_FALSE(cfg.RestoreHelperProgram(program("over", "h", 1)));  // 32 already
}

TEST(HelperRegistry, DecideHelper) {
  Config cfg("/nowhere");
  ASSERT_TRUE(cfg.RestoreHelperProgram(program("p1", "fmt", 1)));

  // Validation comes first. A bad name, or allowing an unregistered program, returns an error and
  // stores nothing.
  auto bad = cfg.DecideHelper("/d", "Bad", "p1", true, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid helper name");
  auto missing = cfg.DecideHelper("/d", "fmt", "nope\"", true, 1);
  ASSERT_FALSE(missing);
  // The error quotes the ID with its inner quote escaped.
  EXPECT_EQ(missing.error().text(), R"(helper program "nope\"" is not registered)");
  EXPECT_TRUE(cfg.HelperDecisionList().empty());

  // A denial drops the program it was given (even one that is not registered).
  auto denied = cfg.DecideHelper("/d", "fmt", "nope", false, 5);
  ASSERT_TRUE(denied);
  EXPECT_FALSE(denied->previous);
  EXPECT_EQ(cfg.HelperDecisionList(), (std::vector<HelperDecision>{{"/d", "fmt", "", false, 5}}));

  // Deciding again replaces the decision and hands back the old one.
  auto again = cfg.DecideHelper("/d", "fmt", "p1", true, 3);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->previous, (HelperDecision{"/d", "fmt", "", false, 5}));
  EXPECT_EQ(cfg.HelperDecisionList(), (std::vector<HelperDecision>{{"/d", "fmt", "p1", true, 3}}));

  // Order: time, then document, then name.
  ASSERT_TRUE(cfg.DecideHelper("/b", "zz", "", false, 3));
  ASSERT_TRUE(cfg.DecideHelper("/b", "aa", "", false, 3));
  ASSERT_TRUE(cfg.DecideHelper("/z", "aa", "", false, 1));
  std::vector<std::string> order;
  for (const auto& x : cfg.HelperDecisionList()) order.push_back(x.Document + ":" + x.Name);
  EXPECT_EQ(order, (std::vector<std::string>{"/z:aa", "/b:aa", "/b:zz", "/d:fmt"}));
}

TEST(HelperRegistry, DecisionLimit) {
  Config cfg("/nowhere");
  // Times 0 to 511 fill all 512 slots.
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(cfg.DecideHelper(fmt::format("/d{}", i), "h", "", false, i));
  auto full = cfg.DecideHelper("/new", "h", "", false, 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "helper decision registry is full");
  // Replacing an existing pair succeeds at the limit and leaves the count at 512.
  EXPECT_TRUE(cfg.DecideHelper("/d7", "h", "", false, 1000)) << "replacing needs no room";
  EXPECT_EQ(cfg.HelperDecisionList().size(), 512u);
  // Restore at the limit adds nothing and returns 0 instead of failing.
  EXPECT_EQ(cfg.RestoreHelperDecisions({{"/other", "h", "", false, 1}}), 0);
}

TEST(HelperRegistry, RestoreAndForgetDecisions) {
  Config cfg("/nowhere");
  ASSERT_TRUE(cfg.DecideHelper("/d", "kept", "", false, 9));
  const std::vector<HelperDecision> given = {
      {"/d", "fmt", "unregistered", true, 4},  // restored as given, the program is not looked up
      {"/d", "Bad", "", false, 1},             // name rule
      {"/d", "x", "", true, 1},                // allowed without a program
      {"/d", "y", "p", false, 1},              // denied with a program
      {"/d", "kept", "", false, 1},            // pair already decided
      {"/e", "fmt", "unregistered", true, 2},
      {"/e", "fmt", "", false, 3},  // same pair again within the list
  };
  // Only the first /d fmt and the first /e fmt are added. Rejected: the bad name, an allow without
  // a program, a denial with a program, a pair already decided (its stored time 9 stays), and a
  // repeat within the list.
  EXPECT_EQ(cfg.RestoreHelperDecisions(given), 2);
  EXPECT_EQ(cfg.HelperDecisionList(), (std::vector<HelperDecision>{{"/e", "fmt", "unregistered", true, 2},
                                                                   {"/d", "fmt", "unregistered", true, 4},
                                                                   {"/d", "kept", "", false, 9}}));

  EXPECT_EQ(cfg.ForgetHelperDecision("/d", "fmt"), (HelperDecision{"/d", "fmt", "unregistered", true, 4}));
  EXPECT_EQ(cfg.ForgetHelperDecision("/d", "fmt"), std::nullopt);
  ASSERT_EQ(cfg.RestoreHelperDecisions({{"/d", "fmt", "unregistered", true, 4}}), 1);
  // Every decision naming the program is removed and returned, in list order.
  EXPECT_EQ(cfg.ForgetHelperProgramDecisions("unregistered"),
            (std::vector<HelperDecision>{{"/e", "fmt", "unregistered", true, 2},
                                         {"/d", "fmt", "unregistered", true, 4}}));
  EXPECT_EQ(cfg.HelperDecisionList(), (std::vector<HelperDecision>{{"/d", "kept", "", false, 9}}));
}

TEST(HelperRegistry, ResolveHelper) {
  Config cfg("/nowhere");
  ASSERT_TRUE(cfg.RestoreHelperProgram(program("ask", "fmt", 1)));
  ASSERT_TRUE(cfg.RestoreHelperProgram(program("any", "fmt", 2, true)));
  ASSERT_TRUE(cfg.RestoreHelperProgram(program("mine", "fmt", 3)));
  ASSERT_TRUE(cfg.RestoreHelperProgram(program("lint", "lint", 4)));
  ASSERT_TRUE(cfg.RestoreHelperProgram(program("gone", "old", 5)));
  ASSERT_TRUE(cfg.DecideHelper("/denied", "fmt", "", false, 1));
  ASSERT_TRUE(cfg.DecideHelper("/mine", "fmt", "mine", true, 1));
  ASSERT_TRUE(cfg.DecideHelper("/stale", "lint", "gone", true, 1));
  ASSERT_TRUE(cfg.RemoveHelperProgram("gone"));

  struct Case {
    std::string document, name;
    bool decided, allowed;
    std::string program;  // "" for none
    bool found;
  };
  // A pair's own denial or allowance decides first. Failing that, a program with the any-document
  // flag allows it. Failing that, the earliest program with the name is offered undecided. A
  // decision whose program was removed counts as no decision, and a name whose only program was
  // removed is not found.
  const std::vector<Case> cases = {
      {"/denied", "fmt", true, false, "", true},  // a denial wins over a program for any document
      {"/mine", "fmt", true, true, "mine", true},     {"/other", "fmt", true, true, "any", true},
      {"/other", "lint", false, false, "lint", true},  // a candidate to ask about
      {"/stale", "lint", false, false, "lint", true},  // its allowed program was removed
      {"/other", "old", false, false, "", false},     {"/other", "none", false, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document + " " + c.name);
    auto r = cfg.ResolveHelper(c.document, c.name);
    EXPECT_EQ(r.decided, c.decided);
    EXPECT_EQ(r.allowed, c.allowed);
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.program ? r.program->ID : "", c.program);
  }
}

}  // namespace
