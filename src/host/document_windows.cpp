#include "host/document_windows.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "host/command_table.h"
#include "host/lifecycle_hooks.h"

namespace document_windows {

bool is_document_window(std::string_view label) {
  if (label == "main") return true;
  constexpr std::string_view prefix = "document-";
  if (!label.starts_with(prefix)) return false;
  std::string_view number = label.substr(prefix.size());
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return false;
  if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // from_chars reports values above the 64-bit limit as out of range; leading zeros are digits.
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  return ec == std::errc() && ptr == number.data() + number.size();
}

void focused(DocumentWindows& windows, std::string_view label) {
  auto registry = windows.lock();
  if (!registry) return;
  auto& focus = (*registry)->focus;
  std::erase(focus, label);
  focus.insert(focus.begin(), std::string(label));
}

std::vector<std::string> focus_order(DocumentWindows& windows) {
  auto registry = windows.lock();
  if (!registry) return {};
  return (*registry)->focus;
}

bool may_close(DocumentWindows& windows, std::string_view label) {
  auto registry = windows.lock();
  if (!registry) return false;
  return (*registry)->closable.contains(std::string(label));
}

void allow_close(DocumentWindows& windows, std::string_view label) {
  auto registry = windows.lock();
  if (!registry) return;
  (*registry)->closable.insert(std::string(label));
}

void destroyed(DocumentWindows& windows, std::string_view label) {
  auto registry = windows.lock();
  if (!registry) return;
  auto& r = **registry;
  std::string key(label);
  r.drop_zones.erase(key);
  std::erase(r.focus, label);
  r.closable.erase(key);
  for (auto& [id, transfer] : r.transfers) {
    if ((transfer.source == label || transfer.target == label) && transfer.status != "committed") {
      transfer.status = "aborted";
      transfer.payload.reset();
      transfer.error = kTransferAbortedByClose;
    }
  }
}

void focused(const wv::App& app, std::string_view label) {
  focused(app.state<DocumentWindows>(), label);
}

std::vector<std::string> focus_order(const wv::App& app) {
  return focus_order(app.state<DocumentWindows>());
}

EventOutcome handle_event(DocumentWindows& windows, wv::EventSink& events, std::string_view label,
                          EventKind kind, std::function<void()> close_anyway) {
  EventOutcome outcome;
  if (!is_document_window(label)) return outcome;
  switch (kind) {
    case EventKind::close_requested:
      if (!may_close(windows, label)) {
        outcome.veto_close = true;
        (void)events.emit_to_or(label, kCloseRequested, nullptr, std::move(close_anyway));
      }
      break;
    case EventKind::destroyed:
      destroyed(windows, label);
      break;
    case EventKind::focus_gained:
      focused(windows, label);
      break;
    case EventKind::focus_lost:
    case EventKind::other:
      break;
  }
  return outcome;
}

void on_window_event(const wv::App& app, wv::Window& window, wv::WindowEvent& event) {
  EventKind kind = EventKind::other;
  switch (event.kind()) {
    case wv::WindowEvent::Kind::close_requested:
      kind = EventKind::close_requested;
      break;
    case wv::WindowEvent::Kind::destroyed:
      kind = EventKind::destroyed;
      break;
    case wv::WindowEvent::Kind::focus_changed:
      kind = event.focused() ? EventKind::focus_gained : EventKind::focus_lost;
      break;
    default:
      break;
  }
  const std::string& label = window.label();
  auto outcome = handle_event(app.state<DocumentWindows>(), app.events(), label, kind,
                              [app, label] { close_window(app, label); });
  if (outcome.veto_close) event.prevent_close();
  if (kind == EventKind::destroyed && is_document_window(label)) {
    // The registry lock is released by now; the file watching takes its own.
    lifecycle_hooks::forget_artifact_watches(app, label);
  }
}

void close_window(const wv::App& app, const std::string& label) {
  allow_close(app.state<DocumentWindows>(), label);
  if (auto window = app.window(label)) window->close();
}

wv::Answer confirm_quit(wv::Call& call) {
  close_window(call.app(), call.window_label());
  return nlohmann::json(nullptr);
}

}  // namespace document_windows

void register_document_windows_commands(command_table::CommandTable& table) {
  table.add("confirm_quit", wv::Mode::at_once, document_windows::confirm_quit);
}
