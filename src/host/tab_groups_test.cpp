/*
 * Runs table cases that apply one operation to a copied map and compare both the operation's
 * answer and the whole map afterward, plus a check of members on labels with and without entries.
 */
#include "host/tab_groups.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using tab_groups::Groups;
using tab_groups::Labels;

const Labels kAbc = {"a", "b", "c"};
Groups abc() {
  return {{"a", kAbc}, {"b", kAbc}, {"c", kAbc}};
}

TEST(TabGroups, OperationsKeepEveryMembersListTheSame) {
  struct Case {
    const char* name;
    Groups before;
    std::function<Labels(Groups&)> operation;
    Groups after;
    Labels answer;  // of the operation; empty for those without one
  };
  const Labels ac = {"a", "c"};
  const Labels adc = {"a", "d", "c"};
  const Labels acd = {"a", "c", "d"};
  const Groups a_c = {{"a", ac}, {"c", ac}};
  // Wraps attach, which answers nothing, into the case's operation type by answering an empty
  // list.
  auto attaching = [](const char* label, const char* target, std::optional<std::string> anchor) {
    return [=](Groups& g) {
      tab_groups::attach(g, label, target, anchor);
      return Labels{};
    };
  };
  // In "attach a member of the group moves it", c first leaves {a, b, c}, leaving {a, b}, then
  // goes before b to give {a, c, b}; in "forget a label without entry", detach first creates an
  // entry for x and forget then erases it, so the map ends empty.
  const std::vector<Case> cases = {
      {"detach a middle member",
       abc(),
       [](Groups& g) { return tab_groups::detach(g, "b"); },
       {{"a", ac}, {"c", ac}, {"b", {"b"}}},
       ac},
      {"forget a middle member", abc(), [](Groups& g) { return tab_groups::forget(g, "b"); }, a_c,
       ac},
      {"detach a label without entry",
       {},
       [](Groups& g) { return tab_groups::detach(g, "x"); },
       {{"x", {"x"}}},
       {}},
      {"forget a label without entry",
       {},
       [](Groups& g) { return tab_groups::forget(g, "x"); },
       {},
       {}},
      {"attach before an anchor",
       a_c,
       attaching("d", "a", "c"),
       {{"a", adc}, {"c", adc}, {"d", adc}},
       {}},
      {"attach with an anchor outside the group",
       a_c,
       attaching("d", "a", "z"),
       {{"a", acd}, {"c", acd}, {"d", acd}},
       {}},
      {"attach without an anchor",
       a_c,
       attaching("d", "a", std::nullopt),
       {{"a", acd}, {"c", acd}, {"d", acd}},
       {}},
      {"attach to itself", abc(), attaching("b", "b", "a"), abc(), {}},
      {"attach a member of the group moves it",
       abc(),
       attaching("c", "a", "b"),
       {{"a", {"a", "c", "b"}}, {"b", {"a", "c", "b"}}, {"c", {"a", "c", "b"}}},
       {}},
      {"attach leaves the old group behind",
       {{"x", {"x", "d"}}, {"d", {"x", "d"}}, {"a", {"a"}}},
       attaching("d", "a", std::nullopt),
       {{"x", {"x"}}, {"a", {"a", "d"}}, {"d", {"a", "d"}}},
       {}},
      {"assign an empty list",
       abc(),
       [](Groups& g) {
         // An empty list names no member, so no entry is written and abc() comes back unchanged.
         tab_groups::assign(g, {});
         return Labels{};
       },
       abc(),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy of its before map, and SCOPED_TRACE names the case in any
    // failure.
    Groups groups = c.before;
    EXPECT_EQ(c.operation(groups), c.answer);
    EXPECT_EQ(groups, c.after);
  }
}

TEST(TabGroups, MembersOfALabelWithoutEntryIsTheLabelAlone) {
  EXPECT_EQ(tab_groups::members({}, "a"), Labels{"a"});
  EXPECT_EQ(tab_groups::members(abc(), "c"), kAbc);
}

}  // namespace
