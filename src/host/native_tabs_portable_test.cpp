/*
 * Tests the portable tab-window logic against FakeHost. FakeHost records each window operation as
 * a text line in `log`, makes any operation named in `failing` fail, queues background work in
 * `jobs` and hands out scripted pointer readings from `pointer`. Each test arranges windows and
 * the shared model through `model.lock()`, calls one portable function, then compares the log, the
 * model's revision and the events captured by `sink`. The first section covers select, attach and
 * forget; the second covers a drag, from hit-testing a tab strip through target changes and
 * finishing to the pointer-polling loop.
 */
#include "host/native_tabs_portable.h"

#include <gtest/gtest.h>

#include "host/native_tabs_fake_host.h"

namespace {

namespace portable = native_tabs::portable;
using native_tabs::Tabs;
using native_tabs_fake::FakeHost;
using native_tabs_fake::FakeWindow;
using native_tabs_fake::PointerReading;
using nlohmann::json;
using portable::DropTarget;
using portable::Position;
using portable::Size;
using Log = std::vector<std::string>;

// Metadata holding only a tab id, which is all the switching and drag code reads here.
json tab(const std::string& id) {
  return json{{"tab", id}};
}

// Windows a, b, c as one group with tabs ta, tb, tc, all of them hidden.
void group_of_three(FakeHost& host) {
  // Every window starts hidden, so any show in the log comes from the call under test. `add`
  // returns the FakeWindow itself.
  for (const char* label : {"a", "b", "c"}) host.add(label).visible = false;
  // The lock stays held until the function returns, so callers must not lock the model again
  // inside this scope.
  auto tabs = host.model.lock().value();
  // Appending each window with "a" as the anchor builds one group [a, b, c], shared by every
  // member's entry.
  tabs->append("a", "a", tab("ta"));
  tabs->append("a", "b", tab("tb"));
  tabs->append("a", "c", tab("tc"));
}

// ---- Window switching ----------------------------------------------------------------------

TEST(TabWindowSwitching, SelectShowsTheWindowInTheGroupsPlace) {
  // One select scenario: the arrangement, the window to select, the exact operations expected in
  // order, and the error text expected, if any.
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> arrange;
    const char* window;
    Log log;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"a window alone",
       [](FakeHost& h) {
         h.add("a").visible = false;
         h.model.lock().value()->metadata["a"] = tab("ta");
       },
       "a",
       {"show a", "focus a"},
       {}},
      {"the group's visible member lends its geometry",
       [](FakeHost& h) {
         group_of_three(h);
         // c is the visible member, so b takes c's size, position and maximized state before it is
         // shown. Only then are the other members, a and c, hidden.
         h.windows["c"] =
             FakeWindow{.visible = true, .maximized = true, .size = {1000, 700}, .outer = {30, 40}};
       },
       "b",
       {"set_size b 1000x700", "set_position b 30,40", "maximize b", "show b", "focus b", "hide a",
        "hide c"},
       {}},
      {"a window without metadata is still shown",
       [](FakeHost& h) {
         group_of_three(h);
         h.model.lock().value()->metadata.erase("b");
         // a is visible but unmaximized with FakeWindow's default geometry, which b copies as
         // 800x600 at 0,0 followed by "unmaximize b".
         h.windows["a"].visible = true;
       },
       "b",
       {"set_size b 800x600", "set_position b 0,0", "unmaximize b", "show b", "focus b", "hide a",
        "hide c"},
       {}},
      {"a member whose visibility cannot be read counts as hidden",
       [](FakeHost& h) {
         group_of_three(h);
         h.windows["a"].visible = true;
         // With a's visibility unreadable, no member lends geometry, so the log has no resize, yet
         // a is still hidden afterwards.
         h.failing.insert("visible a");
       },
       "b",
       {"show b", "focus b", "hide a", "hide c"},
       {}},
      {"a closed member is skipped",
       [](FakeHost& h) {
         group_of_three(h);
         // A closed member is neither consulted for geometry nor hidden.
         h.close("a");
       },
       "b",
       {"show b", "focus b", "hide c"},
       {}},
      {"a failed resize stops before showing",
       [](FakeHost& h) {
         group_of_three(h);
         h.windows["a"].visible = true;
         // A failing operation is not logged. Because the resize fails first, the expected log is
         // empty and nothing is shown.
         h.failing.insert("set_size b");
       },
       "b",
       {},
       "set_size failed"},
      {"a failed hide is answered",
       [](FakeHost& h) {
         group_of_three(h);
         // The failing hide of a stops the sequence: b is already shown and focused, c is never
         // hidden, and the error is returned.
         h.failing.insert("hide a");
       },
       "b",
       {"show b", "focus b"},
       "hide failed"},
      {"a poisoned model",
       [](FakeHost& h) {
         group_of_three(h);
         // With the model's lock poisoned, select returns the poisoned-lock error before touching
         // any window.
         h.model.lock().value().poison();
       },
       "b",
       {},
       guarded::kPoisonedLock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    c.arrange(host);
    auto done = portable::select(host, c.window);
    // A value must come back exactly when no error is expected, and a returned error must match
    // the expected text.
    EXPECT_EQ(done.has_value(), !c.error);
    if (!done && c.error) {
      EXPECT_EQ(done.error(), *c.error);
    }
    EXPECT_EQ(host.log, c.log);
  }
}

// Selecting a records ta as the selected tab for every member, checked here through c. It raises
// the revision from 0 to 1, and the sink receives three emissions for the three-window group.
TEST(TabWindowSwitching, SelectMarksTheTabForTheGroupAndPublishes) {
  FakeHost host;
  group_of_three(host);
  ASSERT_TRUE(portable::select(host, "a"));
  auto tabs = host.model.read().value();
  EXPECT_EQ(tabs->selected.at("c"), "ta");
  EXPECT_EQ(tabs->revision, 1u);
  EXPECT_EQ(host.sink.emitted().size(), 3u);
}

// attach puts b before the anchor c, turning [a, c] into [a, b, c]. The revision of 2 shows that
// the model was published twice. b is then shown with default geometry, and a and c are hidden.
TEST(TabWindowSwitching, AttachMovesTheWindowBeforeTheAnchorAndPublishesTwice) {
  FakeHost host;
  for (const char* label : {"a", "b", "c"}) host.add(label);
  host.model.lock().value()->groups = {{"a", {"a", "c"}}, {"c", {"a", "c"}}};
  ASSERT_TRUE(portable::attach(host, "a", "b", "c"));
  auto tabs = host.model.read().value();
  EXPECT_EQ(tabs->groups.at("b"), (tab_groups::Labels{"a", "b", "c"}));
  EXPECT_EQ(tabs->revision, 2u);
  EXPECT_EQ(host.log, (Log{"set_size b 800x600", "set_position b 0,0", "unmaximize b", "show b",
                           "focus b", "hide a", "hide c"}));
}

// forget drops b's strip zone and group entry at once but defers reselection to a queued job. That
// job shows the first remaining member only when none is visible, and it does nothing when every
// other member is closed.
TEST(TabWindowSwitching, ForgetReselectsOnlyWhenNoRemainingMemberIsVisible) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> arrange;
    Log log;
  };
  const std::vector<Case> cases = {
      {"none visible: the first is shown", [](FakeHost&) {}, {"show a", "focus a", "hide c"}},
      {"one visible: it stays", [](FakeHost& h) { h.windows["c"].visible = true; }, {}},
      {"the rest is closed too",
       [](FakeHost& h) {
         h.close("a");
         h.close("c");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // forget takes a shared_ptr so that the queued job can keep the host alive.
    auto host = std::make_shared<FakeHost>();
    group_of_three(*host);
    host->model.lock().value()->strip_zones["b"] = json::object();
    host->close("b");
    c.arrange(*host);
    portable::forget(host, "b");
    {
      auto tabs = host->model.read().value();
      EXPECT_FALSE(tabs->strip_zones.contains("b"));
      EXPECT_FALSE(tabs->groups.contains("b"));
      // Revision 0 here shows that publishing also waits for the job.
      EXPECT_EQ(tabs->revision, 0u);  // nothing happens before the background task runs
    }
    host->run_jobs();
    EXPECT_EQ(host->log, c.log);
    // The job publishes whether or not it reselected, so the revision is at least 1 in every case.
    EXPECT_GE(host->model.read().value()->revision, 1u);
  }
}

// At exit the background task may run after everything else let go of the host: it owns it.
TEST(TabWindowSwitching, ABackgroundTaskOutlivingItsStarterStillFindsItsHost) {
  // The jobs are moved out and the only other owner of the host is dropped at the end of the
  // scope. A still-live weak_ptr then proves that the job alone holds the host.
  std::vector<std::function<void()>> jobs;
  std::weak_ptr<FakeHost> watched;
  {
    auto host = std::make_shared<FakeHost>();
    watched = host;
    group_of_three(*host);
    portable::forget(host, "b");
    jobs = std::move(host->jobs);
    host->windows.clear();  // the last window is gone
    host->order.clear();
  }
  ASSERT_FALSE(watched.expired());
  for (auto& job : jobs) job();
  // Even with no windows left, the job publishes once.
  EXPECT_EQ(watched.lock()->model.read().value()->revision, 1u);
  jobs.clear();
  // Destroying the job releases the last owner of the host.
  EXPECT_TRUE(watched.expired());
}

// ---- The drag ------------------------------------------------------------------------------

// A drag of window "d" over windows "w" and "x" ("w" has a strip from 0 to 200 with two tabs).
FakeHost& drag_world(FakeHost& host) {
  // The dragged window is d. Of the others, only w has a strip: x spans 0 to 200 and y spans 10 to
  // 40, with t1 over x 0 to 100 and t2 over x 100 to 200.
  for (const char* label : {"d", "w", "x"}) host.add(label);
  auto tabs = host.model.lock().value();
  // A drag whose only member is d, with no target yet, recording d's size as 500x400.
  tabs->drag = portable::Drag{.label = "d", .members = {"d"}, .size = {500, 400}};
  tabs->strip_zones["w"] = json{{"left", 0},
                                {"top", 10},
                                {"width", 200},
                                {"height", 30},
                                {"tabs",
                                 {{{"id", "t1"}, {"left", 0}, {"width", 100}},
                                  {{"id", "t2"}, {"left", 100}, {"width", 100}}}}};
  return host;
}

std::optional<DropTarget> target_of(FakeHost& host) {
  // This dereferences `drag`, so it is valid only while a drag is in progress.
  return host.model.read().value()->drag->target;
}

TEST(TabDrag, TargetAtTestsTheStripWithItsMargins) {
  struct Case {
    const char* name;
    std::string label;
    double x, y;
    bool already_target;
    std::optional<DropTarget> target;  // nothing: rejected
  };
  // A target with a tab means dropping before that tab, and no tab means dropping at the end of
  // the strip.
  const DropTarget first{"w", "t1"}, second{"w", "t2"}, end{"w", std::nullopt};
  // The strip spans y 10 to 40. Worked: y -6 is 16 above it and is accepted only for the current
  // target, y -9 is 19 above and is rejected even then, and y 55 is 15 below and is accepted. The
  // x edges 0 and 200 are inside, and -1 is outside. t1's middle is at x 50, so 49.9 drops before
  // t1, 50 drops before t2, and 150, t2's middle, drops at the end.
  const std::vector<Case> cases = {
      {"16 above the strip, not the target", "w", 20, -6, false, {}},
      {"16 above the strip, the target keeps it", "w", 20, -6, true, first},
      {"19 above the strip, even for the target", "w", 20, -9, true, {}},
      {"15 below the strip", "w", 20, 55, false, first},
      {"left edge", "w", 0, 20, false, first},
      {"right edge", "w", 200, 20, false, end},
      {"one left of the strip", "w", -1, 20, true, {}},
      {"just before a tab's middle", "w", 49.9, 20, false, first},
      {"at a tab's middle", "w", 50, 20, false, second},
      {"past the last middle", "w", 150, 20, false, end},
      {"a window without a strip", "x", 20, 20, false, {}},
      {"the dragged window itself", "d", 20, 20, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    drag_world(host);
    // Presetting w as the target, with a tab id that matches none, makes w the current target and
    // so gives it the wider margin.
    if (c.already_target) host.model.lock().value()->drag->target = DropTarget{"w", "zz"};
    const bool hit = portable::target_at(host, c.label, c.x, c.y);
    EXPECT_EQ(hit, c.target.has_value());
    if (c.target) {
      EXPECT_EQ(target_of(host), c.target);
    }
  }
}

TEST(TabDrag, TargetChangesTellTheWindowsConcerned) {
  using E = wv::RecordingEvents::Emitted;
  FakeHost host;
  drag_world(host);
  // An expected emission carries both the JSON payload and its serialised text.
  auto drop = [](const char* label, json payload) {
    return E{label, "desktop:native-drop", payload, payload.dump()};
  };
  // Entering w sends it active with "before" empty, meaning the end of the strip. Repeating the
  // same target sends nothing. Moving to x sends w an empty object before x gets its own "before".
  // Clearing sends x an empty object once, and a locked target ignores any change.
  portable::clear_target(host, DropTarget{"w", std::nullopt});
  portable::clear_target(host, DropTarget{"w", std::nullopt});  // the same: nothing
  portable::clear_target(host, DropTarget{"x", "t2"});
  portable::clear_target(host, std::nullopt);
  portable::clear_target(host, std::nullopt);
  host.model.lock().value()->drag->target_locked = true;
  portable::clear_target(host, DropTarget{"w", "t1"});  // locked: nothing
  EXPECT_EQ(
      host.sink.emitted(),
      (std::vector<E>{drop("w", {{"active", true}, {"before", ""}}), drop("w", json::object()),
                      drop("x", {{"active", true}, {"before", "t2"}}), drop("x", json::object())}));
}

TEST(TabDrag, FinishDropsTearsOffOrPutsTheWindowBack) {
  struct Case {
    const char* name;
    bool cancelled;
    std::optional<DropTarget> target;
    tab_groups::Labels group;  // of "d" afterwards
    Log log;
    std::vector<std::string> presented;
  };
  // Cancel, drop and tear-off all start from a drag of d, whose group was [a, d, c], taken at 5,6
  // with size 500x400.
  const Log show_d = {"show d", "focus d"};
  const std::vector<Case> cases = {
      {"cancel: back before the tab that followed, geometry restored",
       true,
       DropTarget{"w", "t1"},
       {"a", "d", "c"},
       {"set_size d 500x400", "set_position d 5,6", "show d", "focus d", "hide a", "hide c"},
       {}},
      {"drop before a tab joins the target's group before that tab's window",
       false,
       DropTarget{"w", "tx"},
       {"w", "d", "x"},
       {"show d", "focus d", "hide w", "hide x", "show d", "focus d", "hide w", "hide x"},
       {}},
      {"drop at the end", false, DropTarget{"w", std::nullopt}, {"w", "x", "d"}, {}, {}},
      {"tear-off keeps the window where it is", false, std::nullopt, {"d"}, show_d, {"d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    // All five windows start hidden. The group map stores the full member list under each member's
    // label.
    for (const char* label : {"a", "c", "d", "w", "x"}) host.add(label).visible = false;
    {
      auto tabs = host.model.lock().value();
      tabs->groups = {{"a", {"a", "c"}}, {"c", {"a", "c"}}, {"w", {"w", "x"}}, {"x", {"w", "x"}}};
      tabs->metadata["x"] = tab("tx");
      tabs->drag = portable::Drag{.label = "d",
                                  .members = {"a", "d", "c"},
                                  .target = c.target,
                                  .size = {500, 400},
                                  .position = Position{5, 6}};
    }
    portable::finish(host, c.cancelled);
    auto tabs = host.model.read().value();
    EXPECT_FALSE(tabs->drag);
    EXPECT_EQ(tab_groups::members(tabs->groups, "d"), c.group);
    // An empty expected log means the log is not checked, which the drop-at-the-end case relies
    // on.
    if (!c.log.empty()) {
      EXPECT_EQ(host.log, c.log);
    }
    EXPECT_EQ(host.presented, c.presented);
    const auto emitted = host.sink.emitted();
    // Whatever the outcome, the last emission is drag-end to d, and the first tells the windows
    // that the drag is no longer active.
    ASSERT_FALSE(emitted.empty());
    EXPECT_EQ(emitted.back().event, "desktop:native-drag-end");
    EXPECT_EQ(emitted.back().label, "d");
    // Every window hears that the drag is over, first.
    EXPECT_EQ(emitted.front().event, "desktop:native-drag-state");
    EXPECT_EQ(emitted.front().payload, json({{"active", false}}));
  }
}

// With d closed, finish sends drag-state inactive to w and x only, then an empty drop payload to w
// to clear its target. It performs no window operation and does not publish, so the revision stays
// 0.
TEST(TabDrag, FinishForADestroyedWindowOnlyClearsTheDrag) {
  FakeHost host;
  drag_world(host);
  host.model.lock().value()->drag->target = DropTarget{"w", std::nullopt};
  host.close("d");
  portable::finish(host, false);
  std::vector<std::string> seen;
  for (const auto& e : host.sink.emitted())
    seen.push_back(*e.label + " " + e.event + " " + e.payload_text);
  EXPECT_EQ(seen, (std::vector<std::string>{"w desktop:native-drag-state {\"active\":false}",
                                            "x desktop:native-drag-state {\"active\":false}",
                                            "w desktop:native-drop {}"}));
  EXPECT_TRUE(host.log.empty());
  EXPECT_EQ(host.model.read().value()->revision, 0u);
}

// A reading with button 1 held and Escape up by default. Passing button1 false models a release.
PointerReading at(int x, int y, bool button1 = true, bool escape = false) {
  return PointerReading{portable::PointerFlags{button1, escape}, Position{x, y}};
}

// Two document windows over each other; the pointer is over both.
void overlapping(FakeHost& host) {
  // main's page starts at physical 0,0. document-1's starts at 100,100 with scale 2, so a physical
  // point p maps to (p - 100) / 2 in its page.
  host.add("main", FakeWindow{.inner = {0, 0}});
  host.add("document-1", FakeWindow{.size = {800, 1200}, .inner = {100, 100}, .scale = 2});
  host.add("document-2");  // the dragged window
  auto tabs = host.model.lock().value();
  tabs->drag = portable::Drag{.label = "document-2", .members = {"document-2"}};
  // main's strip spans x 0 to 800 and y 100 to 140. Worked: the pointer at (120, 110) lies inside
  // it, but in document-1 the same point is (10, 5), far from that window's strip.
  tabs->strip_zones["main"] = json{{"left", 0}, {"top", 100}, {"width", 800}, {"height", 40}};
  // In its own page pixels, document-1's strip lies around (100, 500).
  tabs->strip_zones["document-1"] = json{{"left", 90}, {"top", 500}, {"width", 20}, {"height", 5}};
}

// `focus` orders the windows from front to back. The first window under the pointer decides, even
// when it rejects the position. Escape or an unreadable reading cancels, puts d back and restores
// its size.
TEST(TabDrag, PollFollowsThePointerUntilReleaseOrEscape) {
  struct Case {
    const char* name;
    std::vector<std::string> focus;
    std::deque<PointerReading> readings;
    std::optional<std::string> joined;  // the group "document-2" ends in, by its first member
    bool cancelled_restore;             // the size was set back
  };
  const std::vector<Case> cases = {
      {"the window in front decides even when it refuses",
       {"document-1", "main"},
       {at(120, 110), at(120, 110, false)},
       std::nullopt,
       false},
      {"the window behind is tried when it is in front",
       {"main", "document-1"},
       {at(120, 110), at(120, 110, false)},
       "main",
       false},
      {"the scale turns physical into page pixels: (300,1100) is (100,500) in document-1",
       {"document-1"},
       {at(300, 1100), at(300, 1100, false)},
       "document-1",
       false},
      {"Escape cancels", {"main"}, {at(120, 10), at(120, 10, true, true)}, std::nullopt, true},
      {"a pointer that cannot be read cancels",
       {"main"},
       {at(120, 10), PointerReading{std::unexpected(std::string("timed out")), Position{}}},
       std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    overlapping(host);
    // The readings are consumed in order. The last one either releases the button or cancels.
    host.focused = c.focus;
    host.pointer = c.readings;
    portable::poll(host, "document-2");
    auto tabs = host.model.read().value();
    EXPECT_FALSE(tabs->drag);
    const auto group = tab_groups::members(tabs->groups, "document-2");
    if (c.joined) {
      EXPECT_EQ(group.front(), *c.joined);
      EXPECT_EQ(group.size(), 2u);
    } else {
      EXPECT_EQ(group, tab_groups::Labels{"document-2"});
    }
    // overlapping() builds the drag without a size, so restoring it writes 0x0. Finding that line
    // in the log therefore identifies a cancelled drag.
    const bool restored =
        std::find(host.log.begin(), host.log.end(), "set_size document-2 0x0") != host.log.end();
    EXPECT_EQ(restored, c.cancelled_restore);
  }
}

// Polling for main, which is not the dragged window, returns at once: no reading is taken, the
// drag stays and nothing is emitted.
TEST(TabDrag, PollStopsSilentlyWhenTheDragIsNotItsOwn) {
  FakeHost host;
  overlapping(host);
  host.pointer = {at(1, 1)};
  portable::poll(host, "main");
  EXPECT_TRUE(host.model.read().value()->drag);
  EXPECT_EQ(host.pointer.size(), 1u);
  EXPECT_TRUE(host.sink.emitted().empty());
}

}  // namespace
