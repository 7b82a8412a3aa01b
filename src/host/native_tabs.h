#pragma once
// The native tab model: the program's record of document tabs across its windows. Every document
// tab is a document window; a tab carries the metadata its page reported (the page's own tab id
// under "tab"), belongs to one tab group, and each window remembers which tab of its group is
// selected. Each window with a group is sent its tab-strip model as "desktop:native-tabs".
//
// On this platform document tabs stay in one window: no command enters a tab, so the maps stay
// empty and only the revision moves. The operations are complete all the same, because the
// window events, the control channel and the tab drag are built against them.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/guarded.h"
#include "host/tab_groups.h"
#include "webview/app.h"
#include "webview/events.h"

namespace native_tabs {

inline constexpr const char* kNativeTabsEvent = "desktop:native-tabs";
// The active tab of a window that has selected none.
inline constexpr const char* kHome = "home";

namespace portable {

class Host;

// Where a dragged tab would land: the target window and the tab it would go before (none: at
// the end).
struct DropTarget {
  std::string label;
  std::optional<std::string> before;
  bool operator==(const DropTarget&) const = default;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Position&) const = default;
};

// The one pointer-driven tab drag under way.
struct Drag {
  std::string label;                 // the dragged window
  std::vector<std::string> members;  // its group before the drag, to put it back on cancel
  std::optional<DropTarget> target;
  Size size;                         // inner size before the drag, physical pixels
  std::optional<Position> position;  // outer position before the drag, physical pixels
  bool target_locked = false;        // while set, the target stays as it is
};

}  // namespace portable

struct Tabs {
  std::map<std::string, std::string> selected;        // window label -> selected tab id
  std::map<std::string, nlohmann::json> strip_zones;  // window label -> drop zone as sent
  std::optional<portable::Drag> drag;
  tab_groups::Groups groups;
  std::map<std::string, nlohmann::json> metadata;  // window label -> its tab's metadata
  std::uint64_t revision = 0;

  // These run with the model's lock held by the caller.
  // Marks `id` as the selected tab of the window's whole group.
  void select(std::string_view window, const std::string& id);
  // Enters `added` as a tab of the anchor's group with `tab_metadata` (which holds a string under
  // "tab") and selects it.
  void append(std::string_view anchor, std::string_view added, nlohmann::json tab_metadata);
  // Takes the window out of the model; when it was its group's selected tab, the neighbour that
  // took its place (or the new last tab) becomes selected.
  void remove(std::string_view label);
};

// The managed state: one lock around the model, registered at start-up before any window.
using NativeTabs = guarded::Mutex<Tabs>;

// The tab-strip model of one window: {"activeId", "revision", "tabs"} in that order.
[[nodiscard]] nlohmann::ordered_json model_state(const Tabs& tabs, std::string_view window);

// Advances the revision and sends every window with a group its model; a poisoned lock sends
// nothing, and a failed emission does not stop the others.
void publish(NativeTabs& tabs, wv::EventSink& events);
// The window whose metadata holds `tab_id` under "tab"; nothing when none does or the lock is
// poisoned.
[[nodiscard]] std::optional<std::string> window_for_tab(NativeTabs& tabs, std::string_view tab_id);
// Forgets a destroyed document window: its drop zone and group first (which reselects the rest of
// its group in the background), then its tab, then publishes.
void destroyed(const std::shared_ptr<portable::Host>& host, std::string_view label);

// The same on the application's registered state.
void publish(const wv::App& app);
[[nodiscard]] std::optional<std::string> window_for_tab(const wv::App& app,
                                                        std::string_view tab_id);
void destroyed(const wv::App& app, std::string_view label);

}  // namespace native_tabs
