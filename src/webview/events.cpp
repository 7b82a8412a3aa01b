/*
 * Implements the recording fake of the event sink and the shared "not open" text. Every method
 * goes through the guarded record, locking it for changes and reading it for queries. emit_to and
 * emit_all check a set failure first, then append the emission. emit_to_or emits through emit_to
 * and checks the unreachable labels only afterwards.
 */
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
  auto record = record_.lock();
  // A failure set by fail_with wins over the open check, and nothing is recorded.
  if (record->failure) return std::unexpected(*record->failure);
  // With no open list set every label counts as open; an empty list refuses every label.
  if (record->open &&
      std::find(record->open->begin(), record->open->end(), label) == record->open->end())
    return std::unexpected(window_not_open_text(label));
  // The parsed value serves comparisons in tests, while the text keeps member order exactly as
  // sent.
  record->emitted.push_back(
      {std::string(label), std::string(event), nlohmann::json::parse(payload.json), payload.json});
  return {};
}

std::expected<void, std::string> RecordingEvents::emit_all(std::string_view event,
                                                           const EventPayload& payload) {
  auto record = record_.lock();
  if (record->failure) return std::unexpected(*record->failure);
  record->emitted.push_back(
      {std::nullopt, std::string(event), nlohmann::json::parse(payload.json), payload.json});
  return {};
}

std::expected<void, std::string> RecordingEvents::emit_to_or(std::string_view label,
                                                             std::string_view event,
                                                             const EventPayload& payload,
                                                             std::function<void()> undelivered) {
  PV_TRY(emit_to(label, event, payload));
  bool unreachable = false;
  {
    auto record = record_.read();
    unreachable = std::find(record->unreachable.begin(), record->unreachable.end(), label) !=
                  record->unreachable.end();
  }
  if (unreachable && undelivered) undelivered();
  return {};
}

void RecordingEvents::set_unreachable_labels(std::vector<std::string> labels) {
  record_.lock()->unreachable = std::move(labels);
}

void RecordingEvents::set_open_labels(std::vector<std::string> labels) {
  record_.lock()->open = std::move(labels);
}

void RecordingEvents::fail_with(std::optional<std::string> error) {
  record_.lock()->failure = std::move(error);
}

std::vector<RecordingEvents::Emitted> RecordingEvents::emitted() const {
  // Returns a copy: a snapshot that later emissions do not change.
  return record_.read()->emitted;
}

void RecordingEvents::clear() {
  // Only the emissions go; the open, unreachable and failure settings stay.
  record_.lock()->emitted.clear();
}

}  // namespace wv
