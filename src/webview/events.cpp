#include "webview/events.h"

#include <algorithm>

#include "common/try.h"

namespace wv {

std::string window_not_open_text(std::string_view label) {
  return "window `" + std::string(label) + "` is not open";
}

std::expected<void, std::string> RecordingEvents::emit_to(std::string_view label,
                                                          std::string_view event,
                                                          const EventPayload& payload) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  if (open_ && std::find(open_->begin(), open_->end(), label) == open_->end())
    return std::unexpected(window_not_open_text(label));
  emitted_.push_back(
      {std::string(label), std::string(event), nlohmann::json::parse(payload.json), payload.json});
  return {};
}

std::expected<void, std::string> RecordingEvents::emit_all(std::string_view event,
                                                           const EventPayload& payload) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  emitted_.push_back(
      {std::nullopt, std::string(event), nlohmann::json::parse(payload.json), payload.json});
  return {};
}

std::expected<void, std::string> RecordingEvents::emit_to_or(std::string_view label,
                                                             std::string_view event,
                                                             const EventPayload& payload,
                                                             std::function<void()> undelivered) {
  PV_TRY_VOID(emit_to(label, event, payload));
  bool unreachable = false;
  {
    std::lock_guard lock(mutex_);
    unreachable = std::find(unreachable_.begin(), unreachable_.end(), label) != unreachable_.end();
  }
  if (unreachable && undelivered) undelivered();
  return {};
}

void RecordingEvents::set_unreachable_labels(std::vector<std::string> labels) {
  std::lock_guard lock(mutex_);
  unreachable_ = std::move(labels);
}

void RecordingEvents::set_open_labels(std::vector<std::string> labels) {
  std::lock_guard lock(mutex_);
  open_ = std::move(labels);
}

void RecordingEvents::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::vector<RecordingEvents::Emitted> RecordingEvents::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

void RecordingEvents::clear() {
  std::lock_guard lock(mutex_);
  emitted_.clear();
}

}  // namespace wv
