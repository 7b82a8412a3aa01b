/*
 * Keeps the shared registry of document windows (focus order, which may close, drop zones and tab
 * transfers) and turns window events into changes to it. Each registry helper holds the
 * DocumentWindows lock only for its own span. When the lock cannot be had, it does nothing or
 * answers an empty or false default. on_window_event maps the toolkit event to an EventKind and
 * lets handle_event update the registry or veto a close. Only after that lock is released does it
 * tell the tab model and the artifact watches about a destroyed window. The JSON decoders read
 * drop zones and destinations from command arguments.
 */
#include "host/document_windows.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "common/json_text.h"
#include "common/try.h"
#include "host/command_table.h"
#include "host/lifecycle_hooks.h"
#include "host/native_tabs.h"

namespace document_windows {

// Admits "main", and "document-" followed by one optional "+" and a decimal number that fits in 64
// bits. "document-+7" and "document-007" pass. "document--1", "document-" and any number of 2^64
// or more fail.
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

namespace {

using nlohmann::json;

using Fields = std::initializer_list<const char*>;

// The record `name` from `value`: an object holding every one of `fields`.
std::expected<void, std::string> record_fields(const json& value, const char* name, Fields fields) {
  // Shape is checked before contents: a non-object fails naming the expected record, then the
  // first missing field in list order is reported.
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + json_text::Cursor::describe(value) +
                           ", expected struct " + name);
  }
  for (const char* field : fields) {
    if (!value.contains(field))
      return std::unexpected(std::string("missing field `") + field + "`");
  }
  return {};
}

// Callers run record_fields first, so at() finds the member; any JSON number, integer or not, is
// read as a double.
std::expected<double, std::string> number_field(const json& value, const char* field) {
  const json& member = value.at(field);
  if (!member.is_number()) {
    return std::unexpected("invalid type: " + json_text::Cursor::describe(member) +
                           ", expected f64");
  }
  return member.get<double>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const json& value,
                                                                     const char* field) {
  auto member = value.find(field);
  // Absent and null both mean no text; any other non-string is an error.
  if (member == value.end() || member->is_null()) return std::nullopt;
  if (!member->is_string()) {
    return std::unexpected("invalid type: " + json_text::Cursor::describe(*member) +
                           ", expected a string");
  }
  return member->get<std::string>();
}

std::expected<TabRect, std::string> decode_tab_rect(const json& value) {
  PV_TRY(record_fields(value, "TabRect", {"id", "left", "width"}));
  const json& id = value.at("id");
  if (!id.is_string()) {
    return std::unexpected("invalid type: " + json_text::Cursor::describe(id) +
                           ", expected a string");
  }
  // Braced initializer elements are evaluated in order, so a bad left is reported before a bad
  // width.
  return TabRect{id.get<std::string>(), PV_TRY(number_field(value, "left")),
                 PV_TRY(number_field(value, "width"))};
}

std::expected<DropZone, std::string> decode_drop_zone(const json& value) {
  PV_TRY(record_fields(value, "DropZone", {"left", "top", "width", "height", "tabs"}));
  DropZone zone;
  zone.left = PV_TRY(number_field(value, "left"));
  zone.top = PV_TRY(number_field(value, "top"));
  zone.width = PV_TRY(number_field(value, "width"));
  zone.height = PV_TRY(number_field(value, "height"));
  // The four numbers are checked before tabs, and the first tab that fails to decode ends the
  // whole zone with its error.
  const json& tabs = value.at("tabs");
  if (!tabs.is_array()) {
    return std::unexpected("invalid type: " + json_text::Cursor::describe(tabs) +
                           ", expected a sequence");
  }
  for (const json& tab : tabs) zone.tabs.push_back(PV_TRY(decode_tab_rect(tab)));
  return zone;
}

std::expected<Destination, std::string> decode_destination(const json& value) {
  PV_TRY(record_fields(value, "Destination", {"x", "y"}));
  Destination destination;
  // Errors surface in the order label, before, x, y.
  destination.label = PV_TRY(optional_text(value, "label"));
  destination.before = PV_TRY(optional_text(value, "before"));
  destination.x = PV_TRY(number_field(value, "x"));
  destination.y = PV_TRY(number_field(value, "y"));
  return destination;
}

// A record argument whose fields may not repeat: the repeat is reported before anything else
// about the record, as the reader meets it first.
template <class T>
std::expected<T, std::string> read_record(const wv::Args& args, std::string_view key,
                                          std::expected<T, std::string> (*decode)(const json&)) {
  // The repeat is looked up before decoding and reported inside the callback, so it wins over any
  // error decode would find in the same record.
  const std::optional<std::string> repeated = args.repeated_key(key);
  return args.record<T>(key, [&](const json& value) -> std::expected<T, std::string> {
    if (repeated) return std::unexpected("duplicate field `" + *repeated + "`");
    return decode(value);
  });
}

}  // namespace

std::expected<DropZone, std::string> read_drop_zone(const wv::Args& args, std::string_view key) {
  return read_record<DropZone>(args, key, decode_drop_zone);
}

std::expected<Destination, std::string> read_destination(const wv::Args& args,
                                                         std::string_view key) {
  return read_record<Destination>(args, key, decode_destination);
}

bool involved(const Registry& registry, std::string_view label) {
  // A window counts while any transfer that is not aborted names it as source or target; committed
  // transfers still count.
  return std::any_of(registry.transfers.begin(), registry.transfers.end(), [&](const auto& entry) {
    const Transfer& transfer = entry.second;
    return transfer.status != "aborted" && (transfer.source == label || transfer.target == label);
  });
}

void focused(DocumentWindows& windows, std::string_view label) {
  auto registry = windows.lock();
  if (!registry) return;
  auto& focus = (*registry)->focus;
  // Erasing then inserting at the front keeps each label once, most recent first: focusing b in
  // [a, b, c] gives [b, a, c].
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
  // Without the lock the answer is false, so the close is vetoed.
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
  // Drops what is kept for the label and aborts each of its transfers not yet committed, freeing
  // the payload and recording kTransferAbortedByClose. Committed transfers keep their state.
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

// The App overloads reach the same registry through the app's DocumentWindows state.
void focused(const wv::App& app, std::string_view label) {
  focused(app.state<DocumentWindows>(), label);
}

std::vector<std::string> focus_order(const wv::App& app) {
  return focus_order(app.state<DocumentWindows>());
}

EventOutcome handle_event(DocumentWindows& windows, wv::EventSink& events, std::string_view label,
                          EventKind kind, std::function<void()> close_anyway) {
  EventOutcome outcome;
  // Windows that are not document windows pass through with no veto and no registry change.
  if (!is_document_window(label)) return outcome;
  switch (kind) {
    case EventKind::close_requested:
      // A window not yet marked closable stays open, and kCloseRequested is emitted to it.
      // close_anyway is handed to emit_to_or, and the result of that call is dropped.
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
  // The lambda captures app and label by value, so it stays usable after this event returns.
  auto outcome = handle_event(app.state<DocumentWindows>(), app.events(), label, kind,
                              [app, label] { close_window(app, label); });
  if (outcome.veto_close) event.prevent_close();
  if (kind == EventKind::destroyed && is_document_window(label)) {
    // The registry lock is released by now; the tab model and the file watching take their own.
    native_tabs::destroyed(app, label);
    lifecycle_hooks::forget_artifact_watches(app, label);
  }
}

void close_window(const wv::App& app, const std::string& label) {
  // Marking the label closable first lets the close request this triggers pass may_close instead
  // of being vetoed again. A label with no window is still marked.
  allow_close(app.state<DocumentWindows>(), label);
  if (auto window = app.window(label)) window->close();
}

wv::Answer confirm_quit(wv::Call& call) {
  // Closes the calling window past the veto and answers null.
  close_window(call.app(), call.window_label());
  return nlohmann::json(nullptr);
}

}  // namespace document_windows

void register_document_windows_commands(command_table::CommandTable& table) {
  table.add("confirm_quit", wv::Mode::at_once, document_windows::confirm_quit);
}
