/*
 * Implements every Host operation over in-memory FakeWindow records keyed by label, so the tab
 * model, window switching and the drag run unchanged against state a test sets up and then
 * inspects. Queries and commands share one path: a "<operation> <label>" entry in `failing`
 * returns an error before the window is looked up, a missing label returns the framework's
 * not-open text, and only successful commands change the record and append to `log`. Jobs passed
 * to spawn collect in `jobs` until run_jobs, and each drag pass peeks the front pointer reading
 * for its flags and pops it when it reads the position.
 */
#pragma once
// Fake windows for the tests of the tab model, window switching and the drag: every window is a
// record the test arranges, every operation on one is logged ("show b", "hide a"), a query or
// command can be made to fail, background jobs wait until the test runs them, and the pointer
// follows a script of one reading per pass of the drag loop.
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/native_tabs_portable.h"
#include "webview/events.h"

namespace native_tabs_fake {

using native_tabs::portable::PointerFlags;
using native_tabs::portable::Position;
using native_tabs::portable::Result;
using native_tabs::portable::Size;

// One window's state as the host reports it: `size` answers inner_size and set_size, and `outer`
// answers outer_position and set_position, while `inner` answers only inner_position and no
// command changes it.
struct FakeWindow {
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  Size size{800, 600};
  Position inner{0, 0};
  Position outer{0, 0};
  double scale = 1;
};

// One pass of the drag loop. The flags are read first without consuming the reading, and the
// position read then pops it, so a pass that stops on failed flags or Escape leaves its reading in
// the deque.
struct PointerReading {
  Result<PointerFlags> flags;
  Result<Position> position;
};

class FakeHost final : public native_tabs::portable::Host {
 public:
  // The model the code under test locks, publishes and reads, exactly as it would in the program.
  native_tabs::NativeTabs model;
  wv::RecordingEvents sink;
  std::map<std::string, FakeWindow> windows;  // by label; the map's order is creation order
  // window_labels answers from this vector, so labels come back in the order add pushed them;
  // close removes the label from both containers.
  std::vector<std::string> order;             // creation order of `windows`
  std::vector<std::string> focused;           // most recent first
  std::vector<std::string> log;
  // "<operation> <label>" entries that fail, such as "visible c" or "hide a".
  std::set<std::string> failing;
  // Readings still to be consumed; when it is empty both pointer calls fail with "no reading
  // left", which makes poll finish the drag as cancelled.
  std::deque<PointerReading> pointer;
  std::vector<std::function<void()>> jobs;
  std::vector<std::string> presented;
  // Counts pause calls, the drag loop's rests, without sleeping.
  int pauses = 0;

  FakeWindow& add(const std::string& label, FakeWindow window = {}) {
    order.push_back(label);
    return windows[label] = window;
  }
  void close(const std::string& label) {
    windows.erase(label);
    std::erase(order, label);
  }
  // Runs the background jobs started so far, in order.
  void run_jobs() {
    // Moving the list out first keeps jobs spawned while these run for the next run_jobs; clear
    // puts the moved-from vector into a known empty state.
    auto pending = std::move(jobs);
    jobs.clear();
    for (auto& job : pending) job();
  }

  native_tabs::NativeTabs& tabs() override { return model; }
  wv::EventSink& events() override { return sink; }
  std::vector<std::string> focus_order() override { return focused; }
  std::vector<std::string> window_labels() override { return order; }
  bool window_exists(std::string_view label) override {
    return windows.contains(std::string(label));
  }

  Result<bool> visible(std::string_view l) override {
    return query("visible", l, [](FakeWindow& w) { return w.visible; });
  }
  Result<bool> minimized(std::string_view l) override {
    return query("minimized", l, [](FakeWindow& w) { return w.minimized; });
  }
  Result<bool> maximized(std::string_view l) override {
    return query("maximized", l, [](FakeWindow& w) { return w.maximized; });
  }
  Result<Size> inner_size(std::string_view l) override {
    return query("inner_size", l, [](FakeWindow& w) { return w.size; });
  }
  Result<Position> inner_position(std::string_view l) override {
    return query("inner_position", l, [](FakeWindow& w) { return w.inner; });
  }
  Result<Position> outer_position(std::string_view l) override {
    return query("outer_position", l, [](FakeWindow& w) { return w.outer; });
  }
  Result<double> scale_factor(std::string_view l) override {
    return query("scale_factor", l, [](FakeWindow& w) { return w.scale; });
  }

  Result<void> set_size(std::string_view l, Size s) override {
    return command(
        "set_size", l, [s](FakeWindow& w) { w.size = s; },
        " " + std::to_string(s.width) + "x" + std::to_string(s.height));
  }
  Result<void> set_position(std::string_view l, Position p) override {
    return command(
        "set_position", l, [p](FakeWindow& w) { w.outer = p; },
        " " + std::to_string(p.x) + "," + std::to_string(p.y));
  }
  Result<void> maximize(std::string_view l) override {
    return command("maximize", l, [](FakeWindow& w) { w.maximized = true; });
  }
  Result<void> unmaximize(std::string_view l) override {
    return command("unmaximize", l, [](FakeWindow& w) { w.maximized = false; });
  }
  Result<void> show(std::string_view l) override {
    return command("show", l, [](FakeWindow& w) { w.visible = true; });
  }
  Result<void> hide(std::string_view l) override {
    return command("hide", l, [](FakeWindow& w) { w.visible = false; });
  }
  Result<void> focus(std::string_view l) override {
    // Moves the label to the front of `focused`, dropping any earlier entry, so focus_order
    // reports it as the most recent; a failed or missing focus leaves the order unchanged.
    return command("focus", l, [this, l](FakeWindow&) {
      std::erase(focused, l);
      focused.insert(focused.begin(), std::string(l));
    });
  }

  Result<PointerFlags> pointer_flags(std::chrono::milliseconds) override {
    if (pointer.empty()) return std::unexpected(std::string("no reading left"));
    return pointer.front().flags;
  }
  Result<Position> pointer_position() override {
    if (pointer.empty()) return std::unexpected(std::string("no reading left"));
    auto reading = pointer.front();
    pointer.pop_front();
    return reading.position;
  }
  void present_torn_off(const std::string& label) override { presented.push_back(label); }
  // Never refuses: the job waits in `jobs`, so the effects of forget's background step appear only
  // after the test calls run_jobs.
  bool spawn(std::function<void()> job) override {
    jobs.push_back(std::move(job));
    return true;
  }
  void pause(std::chrono::milliseconds) override { ++pauses; }

 private:
  // Shared by every query: the failure check comes first, so a window listed in `failing` fails
  // even when it exists, and the reader's value is returned wrapped in Result.
  template <class F>
  auto query(const std::string& name, std::string_view label, F read)
      -> Result<decltype(read(std::declval<FakeWindow&>()))> {
    std::string key(label);
    if (failing.contains(name + " " + key)) return std::unexpected(name + " failed");
    auto found = windows.find(key);
    if (found == windows.end()) return std::unexpected(wv::window_not_open_text(key));
    return read(found->second);
  }
  // Like query but mutating; `detail` is appended to the log entry, as in "set_size a 1024x768" or
  // "set_position a 10,-5", and nothing is logged on failure.
  template <class F>
  Result<void> command(const std::string& name, std::string_view label, F change,
                       const std::string& detail = "") {
    std::string key(label);
    if (failing.contains(name + " " + key)) return std::unexpected(name + " failed");
    auto found = windows.find(key);
    if (found == windows.end()) return std::unexpected(wv::window_not_open_text(key));
    change(found->second);
    log.push_back(name + " " + key + detail);
    return {};
  }
};

}  // namespace native_tabs_fake
