#pragma once
// Tab groups as stacks of windows: every document tab is a window of its own, the windows of one
// group stand at the same place and only the selected one is visible. This module switches the
// shown window of a group, moves a window into another group, tidies a group after one of its
// windows was destroyed, and runs the pointer-driven tab drag that moves a tab (its window)
// between strips.
//
// Everything reaches windows, events, the pointer and the asynchronous runtime through `Host`, so
// tests drive it with fake windows; `app_host` is the real one. Nothing on this platform starts a
// drag (the command that would refuses), so `poll` only runs under tests.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/native_tabs.h"
#include "webview/app.h"

namespace native_tabs::portable {

inline constexpr const char* kDragStateEvent = "desktop:native-drag-state";
inline constexpr const char* kDropEvent = "desktop:native-drop";
inline constexpr const char* kDragEndEvent = "desktop:native-drag-end";

// How long the drag waits for the main thread to read the pointer, and how long it rests
// between two looks while the button is held (about sixty looks a second).
inline constexpr std::chrono::milliseconds kPointerWait{1000};
inline constexpr std::chrono::milliseconds kPollPause{16};

struct PointerFlags {
  bool button1 = false;
  bool escape = false;
};

template <class T>
using Result = std::expected<T, std::string>;

// What window switching and the drag need from the program. Window operations name the window
// by label; each is carried to the main thread by the real host and fails with the framework's
// text when the window is gone. Every function may be called from any thread.
class Host {
 public:
  virtual ~Host() = default;

  [[nodiscard]] virtual NativeTabs& tabs() = 0;
  [[nodiscard]] virtual wv::EventSink& events() = 0;
  // Document windows, most recently focused first.
  [[nodiscard]] virtual std::vector<std::string> focus_order() = 0;

  // The open web-view windows, in creation order, and whether one is open.
  [[nodiscard]] virtual std::vector<std::string> window_labels() = 0;
  [[nodiscard]] virtual bool window_exists(std::string_view label) = 0;

  [[nodiscard]] virtual Result<bool> visible(std::string_view label) = 0;
  [[nodiscard]] virtual Result<bool> minimized(std::string_view label) = 0;
  [[nodiscard]] virtual Result<bool> maximized(std::string_view label) = 0;
  [[nodiscard]] virtual Result<Size> inner_size(std::string_view label) = 0;
  [[nodiscard]] virtual Result<Position> inner_position(std::string_view label) = 0;
  [[nodiscard]] virtual Result<Position> outer_position(std::string_view label) = 0;
  [[nodiscard]] virtual Result<double> scale_factor(std::string_view label) = 0;

  virtual Result<void> set_size(std::string_view label, Size size) = 0;
  virtual Result<void> set_position(std::string_view label, Position position) = 0;
  virtual Result<void> maximize(std::string_view label) = 0;
  virtual Result<void> unmaximize(std::string_view label) = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> hide(std::string_view label) = 0;
  virtual Result<void> focus(std::string_view label) = 0;

  // The pointer's button-1 and Escape state, read on the main thread; an error when the main
  // thread cannot be reached or does not answer within `limit`.
  [[nodiscard]] virtual Result<PointerFlags> pointer_flags(std::chrono::milliseconds limit) = 0;
  // The pointer's screen position in physical pixels.
  [[nodiscard]] virtual Result<Position> pointer_position() = 0;
  // Shows a torn-off window afresh where the display needs it (on the main thread, not waited
  // for).
  virtual void present_torn_off(const std::string& label) = 0;

  // Runs `job` on the asynchronous runtime; false when it cannot run any more.
  virtual bool spawn(std::function<void()> job) = 0;
  // The rest between two passes of the drag loop.
  virtual void pause(std::chrono::milliseconds length) = 0;
};

// The host of the running program. It holds the application handle, so a job it runs late (at
// exit) still finds everything it uses alive; window operations then fail as the loop has
// stopped.
[[nodiscard]] std::shared_ptr<Host> app_host(const wv::App& app);

// ---- Window switching ----------------------------------------------------------------------

// Makes the window the shown member of its group: selects its tab, publishes, gives it the
// geometry of the group's visible member, shows and focuses it and hides the others.
Result<void> select(Host& host, std::string_view window);
// Moves `moved` into the group of `joined`, before `before` (or at the end), and selects it.
Result<void> attach(Host& host, std::string_view joined, std::string_view moved,
                    const std::optional<std::string>& before);
// Drops the window's drop zone and group membership, then, in the background, shows the first
// remaining member when none of them is visible, and publishes.
void forget(const std::shared_ptr<Host>& host, std::string_view label);

// ---- The drag ------------------------------------------------------------------------------

// The tracking loop for the dragged window; returns when the drag is over.
void poll(Host& host, const std::string& dragged);
// Tells every window whether a drag is under way.
void drag_state(Host& host, bool active);
// Tests a point (CSS pixels of window `label`) against that window's drop zone; a hit becomes
// the drag's target.
bool target_at(Host& host, const std::string& label, double x, double y);
// Sets the drag's target (nothing clears it) and tells the windows it concerns.
void clear_target(Host& host, const std::optional<DropTarget>& target);
// Ends the drag: a drop at its target (or a tear-off without one), or, cancelled, an undo.
void finish(Host& host, bool cancelled);

}  // namespace native_tabs::portable
