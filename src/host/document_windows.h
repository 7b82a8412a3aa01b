#pragma once
// Document windows: which window labels count as document windows, the registry of their focus
// order and of the windows allowed to close, and the handling of their window events. A close
// request on a document window is refused until the page has confirmed with `confirm_quit`; the
// refusal tells the page with "desktop:close-requested".
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/guarded.h"
#include "webview/app.h"
#include "webview/command.h"
#include "webview/window.h"

namespace document_windows {

inline constexpr const char* kCloseRequested = "desktop:close-requested";
inline constexpr const char* kTransferAbortedByClose = "A document window closed during the move";

// One tab of a window's tab strip, in CSS pixels of the window's content area.
struct TabRect {
  std::string id;
  double left = 0;
  double width = 0;
};

// The tab strip of one window, as its page measured it.
struct DropZone {
  double left = 0, top = 0, width = 0, height = 0;
  std::vector<TabRect> tabs;
};

// One move of one tab between two document windows.
struct Transfer {
  std::string id;
  std::string source;
  std::string target;
  std::optional<std::string> before;
  std::optional<nlohmann::json> payload;
  std::string status;
  std::optional<std::string> error;
};

// Reads the records from a command's argument `key`. A missing, repeated or mistyped field is
// the framework's argument error naming the field ("missing field `y`", "duplicate field `left`").
[[nodiscard]] std::expected<DropZone, std::string> read_drop_zone(const wv::Args& args,
                                                                  std::string_view key);

// Where the page asked a tab to go: a window, the tab to go before, and the pointer.
struct Destination {
  std::optional<std::string> label;
  std::optional<std::string> before;
  double x = 0;
  double y = 0;
};
[[nodiscard]] std::expected<Destination, std::string> read_destination(const wv::Args& args,
                                                                       std::string_view key);

struct Registry {
  std::vector<std::string> focus;  // most recent first, each label once
  std::set<std::string> closable;
  std::map<std::string, DropZone> drop_zones;
  std::map<std::string, Transfer> transfers;
};

// Whether the window is part of a move: a transfer that is not "aborted" names it as source or
// target ("committed" counts too). Runs under the registry's lock, held by the caller.
[[nodiscard]] bool involved(const Registry& registry, std::string_view label);

// The managed state: one lock around the registry.
using DocumentWindows = guarded::Mutex<Registry>;

// True for "main" and for "document-" followed by the decimal text of an unsigned 64-bit number
// (one optional leading "+", leading zeros allowed).
[[nodiscard]] bool is_document_window(std::string_view label);

// The registry operations. A poisoned lock makes the changes do nothing and the queries answer
// empty (no focus order, not closable), so a failure elsewhere never keeps a window from closing
// its way through the page.
void focused(DocumentWindows& windows, std::string_view label);
[[nodiscard]] std::vector<std::string> focus_order(DocumentWindows& windows);
[[nodiscard]] bool may_close(DocumentWindows& windows, std::string_view label);
void destroyed(DocumentWindows& windows, std::string_view label);
// Puts the label into the closable set (the body of `confirm_quit` before it closes the window).
void allow_close(DocumentWindows& windows, std::string_view label);

// The same operations on the application's registered state.
void focused(const wv::App& app, std::string_view label);
[[nodiscard]] std::vector<std::string> focus_order(const wv::App& app);

// What a window event asks of the window, decided without GTK so tests can drive it.
enum class EventKind { close_requested, destroyed, focus_gained, focus_lost, other };
struct EventOutcome {
  bool veto_close = false;
};
// Handles one event of the window `label`: a refused close request emits "desktop:close-requested"
// (payload null) to that window, and when its page cannot hear it (it never started, or its
// renderer is gone) runs `close_anyway` on the main thread, since no answer can come; a failure
// to emit is ignored.
EventOutcome handle_event(DocumentWindows& windows, wv::EventSink& events, std::string_view label,
                          EventKind kind, std::function<void()> close_anyway = {});

// Lets the window `label` of `app` close and asks the framework to close it.
void close_window(const wv::App& app, const std::string& label);

// The window-event handler installed on the builder; `app` is the application the window
// belongs to.
void on_window_event(const wv::App& app, wv::Window& window, wv::WindowEvent& event);

// The body of the command `confirm_quit`: lets the calling window close and asks the framework to
// close it. Answers null.
[[nodiscard]] wv::Answer confirm_quit(wv::Call& call);

}  // namespace document_windows
