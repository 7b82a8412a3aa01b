/*
 * Tests the Tabs model, which keeps, per window label, the group member list, the document
 * metadata and the selected tab id, plus a revision counter. It also tests the functions built on
 * that model. model_state renders one window's view of its group. publish bumps the revision and
 * sends that view to each grouped window. window_for_tab finds the window holding a tab id.
 * destroyed drops a window and queues reselection on the host.
 */
#include "host/native_tabs.h"

#include <gtest/gtest.h>

#include "host/native_tabs_fake_host.h"

namespace {

using native_tabs::NativeTabs;
using native_tabs::Tabs;
using native_tabs_fake::FakeHost;
using nlohmann::json;
using Selected = std::map<std::string, std::string>;

// Metadata with a tab id and a path, so the published documents can be compared in full.
json tab(const std::string& id) {
  return json{{"tab", id}, {"path", "/d/" + id}};
}

// A group [a, b, c] whose tabs are ta, tb, tc, with `selected` chosen.
Tabs three(const std::string& selected) {
  // Each append selects the newly appended tab for the whole group, so the select call afterwards
  // sets the chosen one.
  Tabs tabs;
  tabs.append("a", "a", tab("ta"));
  tabs.append("a", "b", tab("tb"));
  tabs.append("a", "c", tab("tc"));
  tabs.select("a", selected);
  return tabs;
}

TEST(NativeTabsModel, RemoveSelectsTheNeighbourOnlyForTheSelectedTab) {
  struct Case {
    const char* name;
    Tabs before;
    std::function<void(Tabs&)> arrange;
    std::string removed;
    Selected selected;
  };
  // Removing the selected tab selects the window that takes its place, or the new last window if
  // it was last. The neighbour's tab id is used when it is a string, even an empty one, and "home"
  // is used otherwise. The removed window's own selection entry disappears.
  const std::vector<Case> cases = {
      {"selected middle tab: the one that took its place",
       three("tb"),
       {},
       "b",
       {{"a", "tc"}, {"c", "tc"}}},
      {"selected last tab: the new last", three("tc"), {}, "c", {{"a", "tb"}, {"b", "tb"}}},
      {"unselected tab: selection stays", three("ta"), {}, "b", {{"a", "ta"}, {"c", "ta"}}},
      {"neighbour without metadata: home",
       three("tb"),
       [](Tabs& t) { t.metadata.erase("c"); },
       "b",
       {{"a", "home"}, {"c", "home"}}},
      {"neighbour whose tab is no string: home",
       three("tb"),
       [](Tabs& t) { t.metadata["c"]["tab"] = 7; },
       "b",
       {{"a", "home"}, {"c", "home"}}},
      {"neighbour with an empty tab id: kept as it is",
       three("tb"),
       [](Tabs& t) { t.metadata["c"]["tab"] = ""; },
       "b",
       {{"a", ""}, {"c", ""}}},
      {"the only tab", Tabs{}, [](Tabs& t) { t.append("a", "a", tab("ta")); }, "a", {}},
      {"a window the model does not know",
       three("ta"),
       {},
       "zzz",
       {{"a", "ta"}, {"b", "ta"}, {"c", "ta"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tabs tabs = c.before;
    if (c.arrange) c.arrange(tabs);
    tabs.remove(c.removed);
    EXPECT_EQ(tabs.selected, c.selected);
    EXPECT_FALSE(tabs.metadata.contains(c.removed));
    EXPECT_FALSE(tabs.groups.contains(c.removed));
  }
}

TEST(NativeTabsModel, SelectAndAppendCoverTheWholeGroup) {
  Tabs tabs;
  // Selecting for a window that is in no group sets only that window's entry.
  tabs.select("alone", "x");
  EXPECT_EQ(tabs.selected, (Selected{{"alone", "x"}}));

  tabs.append("a", "a", tab("ta"));
  tabs.append("a", "b", tab("tb"));
  EXPECT_EQ(tabs.groups.at("a"), (tab_groups::Labels{"a", "b"}));
  EXPECT_EQ(tabs.groups.at("b"), (tab_groups::Labels{"a", "b"}));
  // After the second append, both members select tb, the tab of the window just appended.
  EXPECT_EQ(tabs.selected, (Selected{{"a", "tb"}, {"alone", "x"}, {"b", "tb"}}));
  // Appending a member again replaces its metadata and keeps the group as it is.
  tabs.append("b", "a", tab("ta2"));
  EXPECT_EQ(tabs.groups.at("a"), (tab_groups::Labels{"a", "b"}));
  EXPECT_EQ(tabs.metadata.at("a")["tab"], "ta2");
}

TEST(NativeTabsModel, ModelStateListsTheGroupsTabsInOrder) {
  // c has no metadata, so model_state for c lists only a and b, in group order, while activeId
  // still comes from the group's selection.
  Tabs tabs = three("tb");
  tabs.metadata.erase("c");
  tabs.revision = 9;
  EXPECT_EQ(native_tabs::model_state(tabs, "c").dump(),
            R"({"activeId":"tb","revision":9,"tabs":[)"
            R"({"document":{"path":"/d/ta","tab":"ta"},"window":"a"},)"
            R"({"document":{"path":"/d/tb","tab":"tb"},"window":"b"}]})");
  // A window outside any group gets an empty tab list and "home" as activeId until something is
  // selected for it.
  EXPECT_EQ(native_tabs::model_state(tabs, "lonely").dump(),
            R"({"activeId":"home","revision":9,"tabs":[]})");
  tabs.select("lonely", "x");
  EXPECT_EQ(native_tabs::model_state(tabs, "lonely")["activeId"], "x");
}

TEST(NativeTabsModel, PublishSendsEveryGroupedWindowOneRevision) {
  NativeTabs model;
  wv::RecordingEvents events;
  // The revision rises even when there is no grouped window to tell.
  native_tabs::publish(model, events);
  EXPECT_EQ(model.read().value()->revision, 1u);
  EXPECT_TRUE(events.emitted().empty());

  *model.lock().value() = three("ta");
  model.lock().value()->revision = 4;
  model.lock().value()->groups["x"] = {"x"};
  // b is not open, so its emission fails and is skipped without error. Each remaining grouped
  // window, taken in label order, receives the new revision 5.
  events.set_open_labels({"a", "c", "x"});  // the emission to b fails and is let go
  native_tabs::publish(model, events);
  const auto emitted = events.emitted();
  ASSERT_EQ(emitted.size(), 3u);
  for (const auto& e : emitted) {
    EXPECT_EQ(e.event, "desktop:native-tabs");
    EXPECT_EQ(e.payload["revision"], 5);
  }
  EXPECT_EQ(emitted[0].label, "a");
  EXPECT_EQ(emitted[2].label, "x");
  // x is grouped but has no metadata, so its tab list is empty.
  EXPECT_EQ(emitted[2].payload["tabs"], json::array());

  events.clear();
  model.lock().value().poison();
  native_tabs::publish(model, events);
  EXPECT_TRUE(events.emitted().empty());
}

TEST(NativeTabsModel, WindowForTabFindsTheHolder) {
  NativeTabs model;
  // The match is exact and case-sensitive. A numeric tab id never matches its decimal text, and a
  // poisoned model finds nothing.
  EXPECT_EQ(native_tabs::window_for_tab(model, "ta"), std::nullopt);
  *model.lock().value() = three("ta");
  model.lock().value()->metadata["d"] = json{{"tab", 5}};
  EXPECT_EQ(native_tabs::window_for_tab(model, "tb"), "b");
  EXPECT_EQ(native_tabs::window_for_tab(model, "TB"), std::nullopt);
  EXPECT_EQ(native_tabs::window_for_tab(model, "5"), std::nullopt);
  model.lock().value().poison();
  EXPECT_EQ(native_tabs::window_for_tab(model, "tb"), std::nullopt);
}

TEST(NativeTabsModel, DestroyedLeavesTheSelectionToTheBackgroundReselection) {
  auto host = std::make_shared<FakeHost>();
  for (const char* label : {"a", "b", "c"}) host->add(label).visible = false;
  *host->model.lock().value() = three("tb");
  host->model.lock().value()->strip_zones["b"] = json::object();
  host->close("b");

  // destroyed removes b's metadata, strip zone and membership, and publishes once. It leaves the
  // group's selection on tb and performs no window operation.
  native_tabs::destroyed(host, "b");
  {
    auto tabs = host->model.read().value();
    EXPECT_EQ(tabs->selected, (Selected{{"a", "tb"}, {"c", "tb"}}));
    EXPECT_FALSE(tabs->metadata.contains("b"));
    EXPECT_FALSE(tabs->strip_zones.contains("b"));
    EXPECT_EQ(tabs->groups.at("a"), (tab_groups::Labels{"a", "c"}));
    EXPECT_EQ(tabs->revision, 1u);
  }
  EXPECT_TRUE(host->log.empty());

  // The reselection shows the first remaining member, since none of them is visible.
  host->run_jobs();
  EXPECT_EQ(host->log, (std::vector<std::string>{"show a", "focus a", "hide c"}));
  auto tabs = host->model.read().value();
  EXPECT_EQ(tabs->selected, (Selected{{"a", "ta"}, {"c", "ta"}}));
  // The final revision of 3 counts the publish by destroyed, the select's publish and the job's
  // own.
  EXPECT_EQ(tabs->revision, 3u);  // destroyed, select, the task's own
}

TEST(NativeTabsModel, OnThisPlatformADestroyedWindowSendsNoTabEvents) {
  auto host = std::make_shared<FakeHost>();
  host->add("main");
  host->close("main");
  // A window destroyed alone leaves no member to reselect, so nothing is shown or emitted. The
  // revision of 2 comes only from the two publishes.
  native_tabs::destroyed(host, "main");
  host->run_jobs();
  EXPECT_TRUE(host->sink.emitted().empty());
  EXPECT_TRUE(host->log.empty());
  EXPECT_EQ(host->model.read().value()->revision, 2u);
  EXPECT_EQ(native_tabs::window_for_tab(host->model, "main"), std::nullopt);
}

TEST(NativeTabsModel, APoisonedModelSkipsTheRemovalAndStillEnds) {
  auto host = std::make_shared<FakeHost>();
  *host->model.lock().value() = three("ta");
  // With the lock poisoned, destroyed queues no job and emits nothing.
  host->model.lock().value().poison();
  native_tabs::destroyed(host, "b");
  EXPECT_TRUE(host->jobs.empty());
  EXPECT_TRUE(host->sink.emitted().empty());
}

}  // namespace
