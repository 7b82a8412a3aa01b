#pragma once
// The wire between a page and the native side.
//
// Commands: the page sends `fetch("ipc://localhost/<kind>/<name>", {method: "POST", body,
// headers})`, where <kind> is "app" for the program's own commands, "core" for the layer's own
// modules (names like "window.close") and "plugin" for plugin commands ("fs.read_file"). A body
// with the header "Content-Type: application/json" is a JSON object of named arguments (an empty
// body counts as {}); any other body is a raw byte body, read together with the request headers.
// Every request gets exactly one answer:
//   200, "Content-Type: application/json": the JSON value of a success;
//   200, "Content-Type: application/octet-stream": a raw-bytes success (the page reads an
//        ArrayBuffer);
//   400, "Content-Type: application/json": the error sentence as a JSON string.
// Requests whose Origin is not the application's own origin are failed without running anything
// (fetch rejects with a network error). Answers may arrive in any order.
//
// Events: the native side calls `window.__wvReceive(name, payload)` in the page when that
// function exists; an event that arrives before the page defined it is dropped. Events reach only
// the pages that could listen for them through the ipc scheme (see `may_hear_events`).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wv {

inline constexpr const char* kIpcScheme = "ipc";
inline constexpr const char* kEventReceiver = "__wvReceive";

enum class CommandKind { app, core, plugin };

struct IpcTarget {
  CommandKind kind;
  std::string name;
  bool operator==(const IpcTarget&) const = default;
};

// Reads "ipc://localhost/<kind>/<name>" (query and fragment ignored, the name percent-decoded);
// nothing for any other address.
[[nodiscard]] std::optional<IpcTarget> parse_ipc_uri(std::string_view uri);

// True when `origin` is the application's own page origin ("app://localhost", also with a
// trailing "/").
[[nodiscard]] bool is_app_origin(std::string_view origin);
// True when `uri` is an address of the application's own pages.
[[nodiscard]] bool is_app_uri(std::string_view uri);
// True when `uri` is an about:blank or about:srcdoc document (a query or fragment aside): a
// document without an address of its own, which takes the origin of the page that made it.
[[nodiscard]] bool is_about_document(std::string_view uri);
// True when a web view that shows `page_uri` shows a page of the application by its address: an
// address of the application, or an about document (`is_about_document`), which takes the origin
// of the page that opened or wrote it (in a window held to the application's origin or to its
// initial page, always a page of the application).
[[nodiscard]] bool is_app_page(std::string_view page_uri);

// Where a window's web view may navigate. The web view asks alike for its own page and for the
// frames inside that page, and does not say which one a navigation is for, so one rule holds both.
enum class NavigationRule {
  anywhere,
  // The application's pages and about documents (frames inside such a page).
  app_origin,
  // About documents only: the page that the window's opener wrote into it, and frames inside it.
  initial_page,
};
// Whether a web view held to `rule` may go to `uri`.
[[nodiscard]] bool may_navigate(NavigationRule rule, std::string_view uri);

// Admission of a "core" or "plugin" command, made before it runs: the page's origin is already
// known to be the application's own. An error refuses the call with that text.
struct AdmissionRequest {
  CommandKind kind;
  std::string command;       // "window.close", "fs.read_file"
  std::string window_label;  // the calling window; its web view carries the same label
  std::string origin;
};
using AdmissionHook = std::function<std::expected<void, std::string>(const AdmissionRequest&)>;

// The core command whose admission lets a window's page hear events.
inline constexpr const char* kListenCommand = "event.listen";

// Whether the page at `page_uri` in the window `window_label` may hear events: it must be a page of
// the application, and `admission` (when the application has one) must admit the window's
// `kListenCommand`. A page that could not listen through the ipc scheme hears nothing either.
[[nodiscard]] bool may_hear_events(const AdmissionHook& admission, std::string_view window_label,
                                   std::string_view page_uri);

// The script that delivers one event to a page: JSON-escaped name and payload, so nothing in
// either can break out of the call. It evaluates to true when the page has a receiver (which
// then took the event) and to false when it has none.
[[nodiscard]] std::string event_script(std::string_view event, const std::string& payload_json);

// The header in which the page names its body's length. WebKit passes a scheme request's body
// without Content-Length, so the page's client sends this one on every call.
//
// The layer reads a call's body only when the layer's own script in every document
// (`body_guard_script`) sent the call. WebKit cannot hand over a body that refers to a Blob (a
// Blob, a File, form data holding either): asking for such a body stops the whole program, and
// nothing in the request tells it apart from bytes. The script sends only bodies that hold their
// bytes or text, which WebKit hands over as they are: it reads a Blob into bytes first, and names
// the length of what it sends. A call that names no length is answered with `unread_body_text`
// and runs nothing.
inline constexpr const char* kBodyLengthHeader = "Wv-Body-Length";

// The length that a value of `kBodyLengthHeader` names: a plain decimal number (leading zeros
// allowed) up to 2^64 - 1; nothing for any other value. Every reading of the header goes through
// this one.
[[nodiscard]] std::optional<std::uint64_t> named_body_length(std::string_view text);

// "command <name> was not run: its body names no length in Wv-Body-Length (...)"
[[nodiscard]] std::string unread_body_text(std::string_view name);

// "command <name> was not run: its body holds <read> bytes where Wv-Body-Length names <named>"
// A call runs only when the bytes read are the bytes named.
[[nodiscard]] std::string body_length_mismatch_text(std::string_view name, std::size_t read,
                                                    std::string_view named);

// The header in which the layer's script marks the calls that it sent, with a value that only
// the script holds: an unguessable token made once per process and written into the script. A
// page's scripts can name any other header, and a worker, or a frame's first empty document while
// the frame waits for its page, runs without the layer's script; neither can name this value. The
// native side reads the body of a marked call only.
inline constexpr const char* kGuardHeader = "Wv-Guard";

// Whether `value`, the value of `kGuardHeader` in a request, is this process's token.
[[nodiscard]] bool sent_by_guard(std::string_view value);

// "command <name> was not run: it was not sent by the page's own fetch or XMLHttpRequest (...)"
[[nodiscard]] std::string unguarded_call_text(std::string_view name);

// The script that the layer runs at the start of every document, in every frame: requests to the
// ipc scheme through fetch and XMLHttpRequest name their body's length and carry the token of
// `kGuardHeader`, and fetch reads a body that refers to a Blob into bytes first (XMLHttpRequest,
// which sends at once, refuses one). The token goes only with a request that the engine opened
// on an ipc address right before sending it; a buffer that the engine would send as its name (a
// resizable or shared one, or a view on one) goes as a copy of its bytes; a stream body goes with
// the bytes that each chunk held when the stream gave it, and a failure while it is read rejects
// the call; and the read of a body stops at once when the call's signal aborts, with the signal's
// reason. An XMLHttpRequest goes with every header that the scripts of the page's frames set on
// it. It tells a body by what it is, not by what it claims to be, and resolves an address against
// the document that the engine resolves it against. Workers run without it, and so may a frame's
// first empty document while the frame waits for its page; the script does not see a header set
// through such a document, so while a frame or window of the page's origin that it does not run
// in is in the page's frame tree, its send of an ipc request, which opens the request again,
// refuses with `kUnguardedFrameText`. A header set through a function taken from such a document
// that has since left the tree, by loading its page or by being removed, is still lost, and so is
// one set through a window that the page opened. Its source is body_guard.js beside this header,
// built into the layer.
[[nodiscard]] std::string_view body_guard_script();

// How that script rejects a fetch whose stream body failed; the stream's error follows.
inline constexpr const char* kStreamFailedText =
    "a request to the ipc scheme could not read its body: the body's stream failed: ";

// How that script refuses to send an XMLHttpRequest to the ipc scheme while a frame or window of
// the page's origin that it does not run in, such as a frame that has not loaded its page yet,
// could have set a header on it that the script cannot see.
inline constexpr const char* kUnguardedFrameText =
    "an XMLHttpRequest to the ipc scheme was not sent: a frame of the page that has not loaded its "
    "page yet could have set a header on it that would be lost; send it once the page's frames "
    "have loaded";

// How many bytes to set aside for a request body of the named `length` before reading it: the
// length, at most `kMaxBodyReserve` (a larger body still arrives whole, growing as it is read).
// Setting the space aside once keeps a body of hundreds of MiB from being copied as it grows.
inline constexpr std::size_t kMaxBodyReserve = std::size_t{512} << 20;
[[nodiscard]] std::size_t body_reserve(std::uint64_t length);

// "command <name> not found"
[[nodiscard]] std::string command_not_found_text(std::string_view name);

}  // namespace wv
