#pragma once
// Events from native code to the pages. An event is a name and a JSON payload; it goes to the
// page of one window (by label) or to the pages of every window. Emitting is callable from any
// thread and never waits for the main thread: the delivery is queued to the event loop and the
// call returns. A page receives an event through its own receiver function (see ipc.h), and only
// when it may hear events at the time of delivery (`may_hear_events`: a page of the application
// in a window admitted to listen); any other page gets nothing.
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "common/json_text.h"

namespace wv {

// A payload as the page will receive it: compact JSON text. Events carry text rather than a
// value, so a record written member by member (`nlohmann::ordered_json`) reaches the page in that
// order instead of the value model's sorted one.
struct EventPayload {
  std::string json;

  EventPayload(const nlohmann::json& value) : json(json_write::compact(value)) {}
  EventPayload(const nlohmann::ordered_json& value) : json(json_write::compact(value)) {}
  EventPayload(std::nullptr_t) : json("null") {}
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Queues the event for the window labelled `label`. Fails with "window `<label>` is not open"
  // when no such window exists at the time of the call (a window whose destruction was already
  // requested no longer counts), or "the event loop has stopped" after the program's loop ended.
  [[nodiscard]] virtual std::expected<void, std::string> emit_to(std::string_view label,
                                                                 std::string_view event,
                                                                 const EventPayload& payload) = 0;
  // Queues the event for every open window; succeeds also when no window is open.
  [[nodiscard]] virtual std::expected<void, std::string> emit_all(std::string_view event,
                                                                  const EventPayload& payload) = 0;
  // `emit_to` for an event that must be heard: when the page turns out unable to take it (it has
  // no receiver, it may not hear events, its renderer is gone, or the window closed first),
  // `undelivered` runs on the main thread.
  [[nodiscard]] virtual std::expected<void, std::string> emit_to_or(
      std::string_view label, std::string_view event, const EventPayload& payload,
      std::function<void()> undelivered) = 0;
};

// A fake for tests of code that emits: records every emission in order and fails emissions to
// labels that are not in `open_labels` (when that list is set) with the same text as the real one.
class RecordingEvents final : public EventSink {
 public:
  struct Emitted {
    std::optional<std::string> label;  // nothing for emit_all
    std::string event;
    nlohmann::json payload;
    std::string payload_text;  // exactly as the page would receive it
    bool operator==(const Emitted&) const = default;
  };

  [[nodiscard]] std::expected<void, std::string> emit_to(std::string_view label,
                                                         std::string_view event,
                                                         const EventPayload& payload) override;
  [[nodiscard]] std::expected<void, std::string> emit_all(std::string_view event,
                                                          const EventPayload& payload) override;
  // Records like `emit_to`; for a label marked unreachable, runs `undelivered` before returning.
  [[nodiscard]] std::expected<void, std::string> emit_to_or(
      std::string_view label, std::string_view event, const EventPayload& payload,
      std::function<void()> undelivered) override;

  // Restricts which labels count as open; without a call every label is open.
  void set_open_labels(std::vector<std::string> labels);
  // Makes the pages of `labels` unable to take events (see `emit_to_or`).
  void set_unreachable_labels(std::vector<std::string> labels);
  // Makes every later emission fail with `error` (nothing: succeed again).
  void fail_with(std::optional<std::string> error);

  [[nodiscard]] std::vector<Emitted> emitted() const;
  void clear();

 private:
  struct Record {
    std::vector<Emitted> emitted;
    std::optional<std::vector<std::string>> open;
    std::vector<std::string> unreachable;
    std::optional<std::string> failure;
  };
  guarded::Mutex<Record, guarded::Poisoning::off> record_;
};

// Events the layer itself sends to a window's page.
// The window's inner size changed: {"width", "height"} in logical pixels.
inline constexpr const char* kResizedEvent = "wv://resize";
// Files from another program are dragged over the window (native file drop handling): enter
// carries {"paths", "position"}, over {"position"} at each move, drop {"paths", "position"} once
// every path is granted, and leave null when the drag goes away without a drop. Positions are
// {"x", "y"} in the web view's logical pixels.
inline constexpr const char* kDragEnterEvent = "wv://drag-enter";
inline constexpr const char* kDragOverEvent = "wv://drag-over";
inline constexpr const char* kDragDropEvent = "wv://drag-drop";
inline constexpr const char* kDragLeaveEvent = "wv://drag-leave";

// The text of an emission to a label that no open window has.
[[nodiscard]] std::string window_not_open_text(std::string_view label);

}  // namespace wv
