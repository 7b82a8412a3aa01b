/*
 * Drives document windows as tab groups through the Host interface: select makes one window its
 * group's shown member, attach and forget change group membership, and the drag functions track a
 * pointer-driven tab move. All of them share the NativeTabs model, taking its lock only for short
 * blocks and releasing it before publishing, emitting events or touching windows. The drag runs as
 * poll's loop: each pass reads the pointer, finds the front document window under it, updates the
 * drop target through target_at or clear_target, and on release or cancel hands over to finish.
 * AppHost carries each window operation to the real application's main thread.
 */
#include "host/native_tabs_portable.h"

#include <algorithm>
#include <future>
#include <thread>

#include "host/document_windows.h"
#include "native/tabs_linux.h"

namespace native_tabs::portable {

namespace {

using nlohmann::json;

// A number of a drop zone as the page sent it; anything that is not a number reads as 0.
double number_in(const json& object, const char* key) {
  // For example {"left": "10"} reads as 0 because the value is a string, and a zone that is not an
  // object gives 0 for every key, so a malformed zone collapses to a zero-size box.
  if (!object.is_object()) return 0;
  auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return 0;
  return found->get<double>();
}

void publish(Host& host) {
  native_tabs::publish(host.tabs(), host.events());
}

// The labels that still have a window, in order.
std::vector<std::string> existing(Host& host, const std::vector<std::string>& labels) {
  std::vector<std::string> open;
  for (const std::string& label : labels) {
    if (host.window_exists(label)) open.push_back(label);
  }
  return open;
}

// A window whose state cannot be read counts as not having it.
bool is_visible(Host& host, std::string_view label) {
  return host.visible(label).value_or(false);
}

}  // namespace

// ---- Window switching ----------------------------------------------------------------------

Result<void> select(Host& host, std::string_view window) {
  {
    // The page's tab id is looked up under the lock; a window without metadata or without a string
    // "tab" is still shown below, but the selection stays as it was.
    auto held = host.tabs().lock();
    if (!held) return std::unexpected(held.error());
    Tabs& tabs = **held;
    auto found = tabs.metadata.find(std::string(window));
    if (found != tabs.metadata.end() && found->second.is_object()) {
      auto id = found->second.find("tab");
      if (id != found->second.end() && id->is_string()) {
        tabs.select(window, id->get<std::string>());
      }
    }
  }
  // Runs after the lock block has closed, since publish works on the same guarded model.
  publish(host);

  std::vector<std::string> members;
  // A poisoned lock leaves `members` empty, so the window is still shown and focused but nothing
  // is hidden; labels of closed windows are dropped before any window call.
  if (auto held = host.tabs().lock()) members = tab_groups::members((*held)->groups, window);
  members = existing(host, members);

  // The shown window takes the place of the one the group showed so far.
  auto shown = std::find_if(members.begin(), members.end(), [&](const std::string& label) {
    return label != window && is_visible(host, label);
  });
  if (shown != members.end()) {
    // A failed resize ends the switch with its error before anything is shown, while the results
    // of set_position, maximize and unmaximize are discarded; a size or position that cannot be
    // read skips that step.
    if (auto size = host.inner_size(*shown)) PV_TRY(host.set_size(window, *size));
    if (auto position = host.outer_position(*shown)) (void)host.set_position(window, *position);
    if (host.maximized(*shown).value_or(false)) {
      (void)host.maximize(window);
    } else {
      (void)host.unmaximize(window);
    }
  }

  // Showing and focusing come before hiding, so the group's place is not left without a visible
  // window between steps; hiding stops at the first member that fails.
  PV_TRY(host.show(window));
  PV_TRY(host.focus(window));
  for (const std::string& label : members) {
    if (label != window) PV_TRY(host.hide(label));
  }
  return {};
}

Result<void> attach(Host& host, std::string_view joined, std::string_view moved,
                    const std::optional<std::string>& before) {
  {
    auto held = host.tabs().lock();
    if (!held) return std::unexpected(held.error());
    // Only the membership change needs the lock; select takes it again itself, then shows the
    // moved window and hides the rest of its new group.
    tab_groups::attach((*held)->groups, moved, joined, before);
  }
  PV_TRY(select(host, moved));
  publish(host);
  return {};
}

void forget(const std::shared_ptr<Host>& host, std::string_view label) {
  tab_groups::Labels rest;
  {
    // A poisoned lock skips the whole cleanup, background step included.
    auto held = host->tabs().lock();
    if (!held) return;
    (*held)->strip_zones.erase(std::string(label));
    // `rest` carries the members left in the group, so the background step needs no lock to find
    // them.
    rest = tab_groups::forget((*held)->groups, label);
  }
  // The task owns its host: when it runs after the last window is gone, at exit, everything it
  // touches is still alive and the window queries answer that the windows are gone.
  (void)host->spawn([host, rest = std::move(rest)] {
    // For example, when `rest` holds a and c and both are hidden, a is selected and shown; if
    // either is still visible, only the publish happens.
    const std::vector<std::string> open = existing(*host, rest);
    const bool none_visible = std::none_of(
        open.begin(), open.end(), [&](const std::string& l) { return is_visible(*host, l); });
    if (!open.empty() && none_visible) (void)select(*host, open.front());
    publish(*host);
  });
}

// ---- The drag ------------------------------------------------------------------------------

void drag_state(Host& host, bool active) {
  // Sent to every open web-view window, document or not; failed emissions are ignored.
  for (const std::string& label : host.window_labels()) {
    (void)host.events().emit_to(label, kDragStateEvent, json{{"active", active}});
  }
}

bool target_at(Host& host, const std::string& label, double x, double y) {
  std::optional<std::string> before;
  {
    auto held = host.tabs().lock();
    if (!held) return false;
    const Tabs& tabs = **held;
    // No drag, or the dragged window's own strip, never becomes a target, nor does a window that
    // has sent no drop zone.
    if (!tabs.drag || label == tabs.drag->label) return false;
    auto zone_entry = tabs.strip_zones.find(label);
    if (zone_entry == tabs.strip_zones.end()) return false;
    const json& zone = zone_entry->second;

    // The current target keeps the pointer a little longer, so the strip does not flicker when
    // the pointer runs along its edge.
    const bool current = tabs.drag->target && tabs.drag->target->label == label;
    const double margin = current ? 18 : 15;
    const double left = number_in(zone, "left");
    const double width = number_in(zone, "width");
    const double top = number_in(zone, "top");
    const double height = number_in(zone, "height");
    // Only the vertical test gets the margin; horizontally the pointer must lie between left and
    // left + width. With top 0 and height 30, y = 46 misses as a new target (limit 45) but still
    // hits the current one (limit 48).
    if (left > x || x > left + width || top - margin > y || y > top + height + margin) {
      return false;
    }

    auto strip = zone.is_object() ? zone.find("tabs") : zone.end();
    if (zone.is_object() && strip != zone.end() && strip->is_array()) {
      // The first tab whose midpoint lies right of the pointer gives `before`: with tabs at left
      // 100 and 180, each 80 wide, x = 150 passes the first midpoint 140 and stops at the second
      // (220). Past every midpoint `before` stays empty, meaning the end, and a tab without a
      // string id also leaves it empty.
      for (const json& tab : *strip) {
        if (x < number_in(tab, "left") + number_in(tab, "width") * 0.5) {
          if (tab.is_object() && tab.contains("id") && tab["id"].is_string()) {
            before = tab["id"].get<std::string>();
          }
          break;
        }
      }
    }
  }
  // The lock is released first because clear_target takes it again; any hit returns true, even
  // when the target was already current.
  clear_target(host, DropTarget{label, before});
  return true;
}

void clear_target(Host& host, const std::optional<DropTarget>& target) {
  std::optional<DropTarget> old;
  {
    auto held = host.tabs().lock();
    if (!held) return;
    auto& drag = (*held)->drag;
    // A locked target and an unchanged one both return before any event, so repeated passes over
    // the same spot send nothing.
    if (!drag || drag->target_locked) return;
    if (drag->target == target) return;
    old = std::exchange(drag->target, target);
  }
  // Events go out after the lock is released: the old target gets an empty object to drop its
  // indicator, the new one {"active": true, "before": id}, with an empty string for the end.
  if (old) (void)host.events().emit_to(old->label, kDropEvent, json::object());
  if (target) {
    json payload = {{"active", true}, {"before", target->before.value_or("")}};
    (void)host.events().emit_to(target->label, kDropEvent, payload);
  }
}

namespace {

// Puts a cancelled drag's window back into its old group, before the member that followed it.
void rejoin_group(Tabs& tabs, const Drag& drag) {
  // For example, with members [a, b, c] and b dragged, a is the first still grouped member and c
  // the next after b, so b rejoins a's group before c; with c gone it goes at the end, and with no
  // other member grouped nothing changes.
  auto at = std::find(drag.members.begin(), drag.members.end(), drag.label);
  if (at == drag.members.end()) return;
  auto grouped = [&](const std::string& label) {
    return label != drag.label && tabs.groups.contains(label);
  };
  auto first = std::find_if(drag.members.begin(), drag.members.end(), grouped);
  if (first == drag.members.end()) return;
  std::optional<std::string> before;
  if (auto next = std::find_if(at + 1, drag.members.end(), grouped); next != drag.members.end()) {
    before = *next;
  }
  tab_groups::attach(tabs.groups, drag.label, *first, before);
}

}  // namespace

void finish(Host& host, bool cancelled) {
  std::optional<Drag> drag;
  {
    auto held = host.tabs().lock();
    if (!held) return;
    // Taking the drag out under the lock makes a second finish, or a poll pass still running, find
    // no drag and return.
    drag = std::exchange((*held)->drag, std::nullopt);
  }
  if (!drag) return;

  drag_state(host, false);
  if (drag->target) (void)host.events().emit_to(drag->target->label, kDropEvent, json::object());
  // With the dragged window gone only the notifications above are sent; nothing is restored or
  // selected.
  if (!host.window_exists(drag->label)) return;

  // A release with no target counts as a tear-off; a release over a target whose window has since
  // closed is neither attached nor torn off, and the window is only selected below.
  const bool torn_off = !cancelled && !drag->target;
  if (cancelled) {
    // Regrouping comes first, then the window gets back its pre-drag inner size and outer
    // position; a drag that recorded no position is only resized.
    if (auto held = host.tabs().lock()) rejoin_group(**held, *drag);
    (void)host.set_size(drag->label, drag->size);
    if (drag->position) (void)host.set_position(drag->label, *drag->position);
  } else if (drag->target && host.window_exists(drag->target->label)) {
    std::optional<std::string> holder;
    // The target names the page's tab id while attach wants a window label; an id that no window
    // holds gives none, and the tab goes at the end.
    if (drag->target->before) holder = window_for_tab(host.tabs(), *drag->target->before);
    (void)attach(host, drag->target->label, drag->label, holder);
  }
  // A torn-off window stays where the user left it, in its group.

  (void)select(host, drag->label);
  // select runs in every case where the window survives, so it becomes its group's shown member;
  // the drag-end event to the page comes last, after the model is published.
  if (torn_off) host.present_torn_off(drag->label);
  publish(host);
  (void)host.events().emit_to(drag->label, kDragEndEvent, nullptr);
}

void poll(Host& host, const std::string& dragged) {
  for (;;) {
    {
      auto held = host.tabs().lock();
      // Ends silently when the drag has finished or another window's drag has replaced it, so a
      // stale loop never acts on a newer drag.
      if (!held || !(*held)->drag || (*held)->drag->label != dragged) return;
    }

    auto flags = host.pointer_flags(kPointerWait);
    // A pointer that cannot be read, or Escape, cancels the drag.
    if (!flags || flags->escape) return finish(host, true);
    auto pointer = host.pointer_position();
    if (!pointer) return finish(host, true);

    std::vector<std::string> candidates;
    for (const std::string& label : host.window_labels()) {
      if (!document_windows::is_document_window(label) || label == dragged) continue;
      // Candidates are the other visible document windows; an unreadable visibility or minimized
      // state leaves a window out.
      if (!host.visible(label).value_or(false) || host.minimized(label).value_or(true)) continue;
      candidates.push_back(label);
    }
    // The window in front (focused most recently) decides where windows overlap.
    const std::vector<std::string> order = host.focus_order();
    auto rank = [&](const std::string& label) {
      // A label missing from the focus order ranks as order.size(), after every focused window,
      // and stable_sort keeps such labels in creation order among themselves.
      return static_cast<std::size_t>(std::find(order.begin(), order.end(), label) - order.begin());
    };
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });

    bool hit = false;
    for (const std::string& label : candidates) {
      auto origin = host.inner_position(label);
      auto size = host.inner_size(label);
      auto scale = host.scale_factor(label);
      if (!origin || !size || !scale) continue;
      // Screen pixels become the window's CSS pixels: pointer (500, 300), origin (400, 200) and
      // scale 2 give (50, 50), inside an 800x600 window whose logical size is 400x300.
      const double x = (pointer->x - origin->x) / *scale;
      const double y = (pointer->y - origin->y) / *scale;
      if (x >= 0 && x <= size->width / *scale && y >= 0 && y <= size->height / *scale) {
        hit = target_at(host, label, x, y);
        // The first window containing the pointer decides even when its strip misses, because the
        // windows behind it are covered at that spot.
        break;
      }
    }
    // Outside every window, or on a miss, any current target is cleared.
    if (!hit) clear_target(host, std::nullopt);

    // The button is checked only after the target has been updated from this pass's position, so a
    // release drops at the spot just read.
    if (!flags->button1) return finish(host, false);
    host.pause(kPollPause);
  }
}

// ---- The program's host --------------------------------------------------------------------

namespace {

// Each window query or command runs on the main thread through on_window and fails with the
// framework's not-open text when the label has no window.
class AppHost final : public Host {
 public:
  explicit AppHost(wv::App app) : app_(std::move(app)) {}

  NativeTabs& tabs() override { return app_.state<NativeTabs>(); }
  wv::EventSink& events() override { return app_.events(); }
  std::vector<std::string> focus_order() override { return document_windows::focus_order(app_); }
  std::vector<std::string> window_labels() override { return app_.windows_view().labels(); }
  bool window_exists(std::string_view label) override {
    return app_.windows_view().contains(label);
  }

  Result<bool> visible(std::string_view label) override {
    return on_window(label, [](wv::Window& w) { return w.is_visible(); });
  }
  Result<bool> minimized(std::string_view label) override {
    return on_window(label, [](wv::Window& w) { return w.is_minimized(); });
  }
  Result<bool> maximized(std::string_view label) override {
    return on_window(label, [](wv::Window& w) { return w.is_maximized(); });
  }
  Result<Size> inner_size(std::string_view label) override {
    return on_window(label, [](wv::Window& w) {
      auto [width, height] = w.inner_size();
      // Negative sizes are clamped to 0 before the conversion to unsigned.
      return Size{static_cast<std::uint32_t>(std::max(width, 0)),
                  static_cast<std::uint32_t>(std::max(height, 0))};
    });
  }
  // Document windows have no decorations of the system, so their content starts where the
  // window does.
  Result<Position> inner_position(std::string_view label) override { return outer_position(label); }
  Result<Position> outer_position(std::string_view label) override {
    return on_window(label, [](wv::Window& w) {
      auto [x, y] = w.outer_position();
      return Position{x, y};
    });
  }
  // The layer measures windows in logical pixels, which are the page's CSS pixels.
  Result<double> scale_factor(std::string_view label) override {
    // Still goes through the main thread, so a missing window reports an error instead of a scale.
    return on_window(label, [](wv::Window&) { return 1.0; });
  }

  Result<void> set_size(std::string_view label, Size size) override {
    return command(label, [size](wv::Window& w) {
      w.set_size(static_cast<int>(size.width), static_cast<int>(size.height));
    });
  }
  Result<void> set_position(std::string_view label, Position position) override {
    return command(label, [position](wv::Window& w) { w.set_position(position.x, position.y); });
  }
  Result<void> maximize(std::string_view label) override {
    return command(label, [](wv::Window& w) {
      // Both maximize and unmaximize check the state first because the window offers only a
      // toggle.
      if (!w.is_maximized()) w.toggle_maximize();
    });
  }
  Result<void> unmaximize(std::string_view label) override {
    return command(label, [](wv::Window& w) {
      if (w.is_maximized()) w.toggle_maximize();
    });
  }
  Result<void> show(std::string_view label) override {
    return command(label, [](wv::Window& w) { w.show(); });
  }
  Result<void> hide(std::string_view label) override {
    return command(label, [](wv::Window& w) { w.hide(); });
  }
  Result<void> focus(std::string_view label) override {
    return command(label, [](wv::Window& w) { w.set_focus(); });
  }

  Result<PointerFlags> pointer_flags(std::chrono::milliseconds limit) override {
    // The promise is shared with the posted closure, so it outlives this call when the wait times
    // out; a closure destroyed without running breaks the promise, and the throwing get reads as a
    // stopped loop.
    auto answer = std::make_shared<std::promise<PointerFlags>>();
    auto future = answer->get_future();
    if (!app_.post([answer] {
          unsigned char button1 = 0, escape = 0;
          vureri_live_pointer(&button1, &escape);
          answer->set_value(PointerFlags{button1 != 0, escape != 0});
        })) {
      return std::unexpected(std::string(wv::App::kLoopStopped));
    }
    if (future.wait_for(limit) != std::future_status::ready) {
      return std::unexpected(std::string(kPointerUnanswered));
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string(wv::App::kLoopStopped));
    }
  }
  // The layer offers no pointer position, and the shim answers only the pointer's buttons; a
  // drag that needs the position ends as cancelled. Nothing starts one on this platform.
  Result<Position> pointer_position() override {
    return std::unexpected(std::string(kNoPointerPosition));
  }
  void present_torn_off(const std::string& label) override {
    (void)app_.post([app = app_, label] {
      auto window = app.window(label);
      if (!window) return;
      auto widget = window->gtk_window();
      // On X11 the window manager moved the window itself and it is shown already.
      if (!widget || vureri_live_mode(*widget) != 2) return;
      window->hide();
      window->show();
      window->set_focus();
    });
  }

  // False once the application's task queue no longer accepts work, which forget ignores.
  bool spawn(std::function<void()> job) override { return app_.tasks().post(std::move(job)); }
  void pause(std::chrono::milliseconds length) override { std::this_thread::sleep_for(length); }

 private:
  static constexpr const char* kPointerUnanswered = "the pointer query was not answered in time";
  static constexpr const char* kNoPointerPosition = "the pointer position is not available";

  // Runs `query` on the window `label` on the main thread.
  template <class F>
  auto on_window(std::string_view label, F query) -> Result<std::invoke_result_t<F, wv::Window&>> {
    using R = std::invoke_result_t<F, wv::Window&>;
    // The closure captures a copy of the application and the label as a string, so it does not
    // depend on the caller's string_view when it runs on the main thread.
    auto answer = app_.run_on_main([app = app_, key = std::string(label), query]() -> Result<R> {
      auto window = app.window(key);
      if (!window) return std::unexpected(wv::window_not_open_text(key));
      return query(*window);
    });
    // The outer error is the failure to reach the main thread; the inner one, from the closure,
    // passes through unchanged.
    if (!answer) return std::unexpected(answer.error());
    return *answer;
  }
  template <class F>
  Result<void> command(std::string_view label, F operation) {
    // Wraps a void operation in one returning true, since on_window needs a value to carry back.
    auto done = on_window(label, [operation](wv::Window& w) {
      operation(w);
      return true;
    });
    if (!done) return std::unexpected(done.error());
    return {};
  }

  wv::App app_;
};

}  // namespace

std::shared_ptr<Host> app_host(const wv::App& app) {
  // The host keeps its own copy of the application handle.
  return std::make_shared<AppHost>(app);
}

}  // namespace native_tabs::portable
