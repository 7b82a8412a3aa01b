#pragma once
// Events from native code to the pages. An event is a name and a JSON payload; it goes to the
// page of one window (by label) or to the pages of every window. Emitting is callable from any
// thread and never waits for the main thread: the delivery is queued to the event loop and the
// call returns. A page receives an event through its own receiver function (see ipc_protocol.h).
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wv {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Queues the event for the window labelled `label`. Fails with "window `<label>` is not open"
  // when no such window exists at the time of the call (a window whose destruction was already
  // requested no longer counts), or "the event loop has stopped" after the program's loop ended.
  virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                   const nlohmann::json& payload) = 0;
  // Queues the event for every open window; succeeds also when no window is open.
  virtual std::expected<void, std::string> emit_all(std::string_view event,
                                                    const nlohmann::json& payload) = 0;
};

// A fake for tests of code that emits: records every emission in order and fails emissions to
// labels that are not in `open_labels` (when that list is set) with the same text as the real one.
class RecordingEvents final : public EventSink {
 public:
  struct Emitted {
    std::optional<std::string> label;  // nothing for emit_all
    std::string event;
    nlohmann::json payload;
    bool operator==(const Emitted&) const = default;
  };

  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           const nlohmann::json& payload) override;
  std::expected<void, std::string> emit_all(std::string_view event,
                                            const nlohmann::json& payload) override;

  // Restricts which labels count as open; without a call every label is open.
  void set_open_labels(std::vector<std::string> labels);
  // Makes every later emission fail with `error` (nothing: succeed again).
  void fail_with(std::optional<std::string> error);

  [[nodiscard]] std::vector<Emitted> emitted() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_;
  std::optional<std::vector<std::string>> open_;
  std::optional<std::string> failure_;
};

// The text of an emission to a label that no open window has.
[[nodiscard]] std::string window_not_open_text(std::string_view label);

}  // namespace wv
