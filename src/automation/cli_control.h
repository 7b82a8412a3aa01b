#pragma once
// The desktop program's side of the local control channel: the listener that accepts one
// connection per client request, the serving of each request (token, window choice, refusals,
// grants, forwarding to the window's page and waiting for its answer), the page's answers coming
// back through `cli_control_respond`, and the renderer marks that let the channel answer "status"
// itself while a window's page reloads.
//
// Threads: the listener thread and a few workers that serve the accepted connections one after
// the other, all owned by the channel's state and joined when it stops. None of them touches GTK:
// they reach the windows, the focus, the file-access scope and the event emission through the
// webview layer's thread-safe interfaces, and the host's own state through `HostView`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "automation/renderer_status.h"
#include "common/env.h"
#include "common/guarded.h"
#include "control/cli_protocol.h"
#include "control/control_channel.h"
#include "webview/app.h"
#include "webview/events.h"
#include "webview/scope.h"
#include "webview/window.h"
#include "webview/windows_view.h"

namespace cli_control {

using cli_protocol::Response;
using renderer_status::RendererStatusCache;

// ---- Texts the channel answers or writes ----------------------------------------------------

inline constexpr const char* kRequestEvent = "cli-control:request";
inline constexpr const char* kRendererReloaded =
    "The document renderer reloaded; inspect recovery before retrying writes.";
inline constexpr const char* kUnauthorized = "Token does not match this app instance";
inline constexpr const char* kNoDocumentWindow = "No document window is open";
inline constexpr const char* kBusy = "A document is moving between windows; retry after the move";
inline constexpr const char* kRendererUnavailable =
    "The document renderer is unavailable; status is served by the native host with explicitly "
    "stale recovery information.";
inline constexpr const char* kCallerStoppedWaiting = "the caller stopped waiting";
// A request read while the program quits is not passed on: no page would answer it.
inline constexpr const char* kQuittingNotForwarded =
    "The app is quitting, so the request was not passed to a document window; nothing was done.";
// A request that its page had not answered when the program began to quit.
inline constexpr const char* kQuitBeforeTheAnswer =
    "The app quit before the document window answered. The request may still have completed; do "
    "not retry an export until you inspect its destination file. Inspect status or the operation "
    "before retrying a write.";

// "The document window did not answer within <seconds> seconds. ..."
[[nodiscard]] std::string timeout_message(std::chrono::seconds deadline);
// "request <id> does not belong to this document window"
[[nodiscard]] std::string foreign_request_message(std::string_view id);

// ---- One-answer channel ---------------------------------------------------------------------

namespace detail {
struct AnswerSlot {
  struct Exchange {
    std::optional<Response> answer;
    bool sender_gone = false;
    bool receiver_gone = false;
  };
  // Every change is one assignment, so a failed holder leaves nothing half-changed.
  guarded::Mutex<Exchange, guarded::Poisoning::off> exchange;
  std::condition_variable_any arrived;
};
}  // namespace detail

// The sending end: carries at most one answer to the serving thread that waits for it.
class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<detail::AnswerSlot> slot) : slot_(std::move(slot)) {}
  AnswerSender(AnswerSender&&) noexcept = default;
  AnswerSender& operator=(AnswerSender&&) noexcept = default;
  ~AnswerSender();

  // Hands the answer over. False when the waiting side has stopped waiting (or an answer was
  // sent already); the answer is then dropped.
  [[nodiscard]] bool send(Response answer);

 private:
  std::shared_ptr<detail::AnswerSlot> slot_;
};

// The receiving end, held by the serving thread.
class AnswerReceiver {
 public:
  explicit AnswerReceiver(std::shared_ptr<detail::AnswerSlot> slot) : slot_(std::move(slot)) {}
  AnswerReceiver(AnswerReceiver&&) noexcept = default;
  AnswerReceiver& operator=(AnswerReceiver&&) noexcept = default;
  ~AnswerReceiver();

  // Waits up to `limit` for the answer. Nothing when none came in time or the sending end was
  // dropped without one. Either way the receiver stops waiting for good, so a later `send`
  // reports that nobody waits instead of succeeding into the void.
  [[nodiscard]] std::optional<Response> wait_for(std::chrono::milliseconds limit);

  // Whether the last `wait_for` ended without an answer because the sending end was dropped
  // (the channel stopped) rather than because its time ran out.
  [[nodiscard]] bool sender_dropped() const { return sender_dropped_; }

 private:
  std::shared_ptr<detail::AnswerSlot> slot_;
  bool sender_dropped_ = false;
};

struct AnswerChannel {
  AnswerSender sender;
  AnswerReceiver receiver;
};
[[nodiscard]] AnswerChannel answer_channel();

// ---- What the channel reads and does outside itself ------------------------------------------

// The desktop host's own state as the control channel reads it. Every function is called from
// serving threads, so each must be safe to call from any thread and must never touch GTK.
struct HostView {
  // The document-window label rule ("main", "document-<number>").
  std::function<bool(std::string_view label)> is_document_window;
  // The window that holds the native tab `tab_id`, if any.
  std::function<std::optional<std::string>(const std::string& tab_id)> window_for_tab;
  // The most recently focused document window (first of the host's focus order), if any;
  // nothing when that order cannot be read.
  std::function<std::optional<std::string>()> last_active_document_window;
  // Whether a tab transfer that is not "aborted" names the window as source or target. True also
  // when the transfers cannot be read, so no request reaches a window that may be mid-move.
  std::function<bool(std::string_view label)> moving_tabs;
};

// Everything a serving thread needs besides the channel's own state. The referenced objects
// outlive the channel's threads: the application owns them, and the channel stops (joining its
// threads) before the application lets them go.
struct Surroundings {
  const wv::WindowsView& windows;
  wv::EventSink& events;
  wv::FileScope& file_scope;
  HostView host;
};

// ---- The channel's state --------------------------------------------------------------------

// A request forwarded to a window's page and not settled yet.
struct PendingEntry {
  std::string label;
  AnswerSender sender;
};

// The requests forwarded to a page and not settled yet. Once `closed` (the channel stops) no
// request is added: nobody would answer it.
struct PendingRequests {
  std::map<std::string, PendingEntry, std::less<>> entries;
  bool closed = false;
};

// At most this many connections wait for their request at once. A peer that connects and stays
// silent (or sends a line slowly) costs a thread, three descriptors and up to a frame of buffer;
// past this number the oldest such connection is cut off, so a flood of them can neither exhaust
// the program's descriptors nor keep a well-formed client waiting in the accept queue.
inline constexpr std::size_t kMaxReadingConnections = 32;

// A worker that has had no connection to serve for this long ends, unless it is the last one:
// a burst of clients leaves no crowd of idle threads behind, and a single client's requests,
// however far apart, never wait for a thread to start.
inline constexpr std::chrono::milliseconds kIdleWorkerLifetime{2000};

// An accepted connection from its hand-off until its answer has been written.
struct ServedConnection {
  // A second handle on the connection: stopping the channel, or making room for a newer
  // connection, ends through it a read that still waits for the client's request.
  control_channel::ControlStream wake;
  // True until the request has been read or the read has been cut off; only such a connection
  // counts against `kMaxReadingConnections` and may be cut off to make room.
  bool reading = true;
};

// The threads that serve connections and the connections they serve. Starting and ending a
// thread costs more than serving a quick request, so a worker that has answered a connection
// takes the next one waiting instead of ending; a connection that finds no idle worker gets a new
// one, so a client whose page is slow never holds up the others.
struct ConnectionWorkers {
  std::map<std::uint64_t, ServedConnection> connections;  // by arrival; ids grow
  // Connections handed off and not yet taken by a worker, oldest first.
  std::deque<std::pair<std::uint64_t, control_channel::ControlStream>> queue;
  std::map<std::uint64_t, std::jthread> workers;
  // Workers that have ended by themselves, joined at the next hand-off or when the channel stops.
  std::vector<std::jthread> retired;
  std::size_t idle = 0;  // workers waiting for a connection
  std::uint64_t next_connection = 1;
  std::uint64_t next_worker = 1;
  bool stopping = false;  // workers serve what is queued, then end
};

// The control channel's state, one per running program. The maps have a lock each; no code holds
// two of them at once, nor one of them together with a lock of the host. Nothing done under
// these locks can leave a map half-changed, so a lock never needs to be treated as unusable.
struct CliControlState {
  CliControlState(std::string channel_token, std::optional<std::string> socket_path,
                  Surroundings surroundings,
                  std::optional<std::filesystem::path> handshake_path = std::nullopt)
      : token(std::move(channel_token)),
        socket(std::move(socket_path)),
        handshake_file(std::move(handshake_path)),
        around(std::move(surroundings)) {}
  // Stops the channel (see `stop`) if that has not happened yet.
  ~CliControlState();
  CliControlState(const CliControlState&) = delete;
  CliControlState& operator=(const CliControlState&) = delete;

  // Stops the channel and joins every thread it started: wakes the accept that waits and joins
  // the listener, fails every request that waits for its page (its client is told that the
  // program quit before the page answered), ends the reads of connections that have not sent
  // their request yet, and joins every connection thread. Later calls do nothing.
  void stop();

  const std::string token;
  const std::optional<std::string> socket;
  // Where the handshake goes; nothing when this user has no data directory.
  const std::optional<std::filesystem::path> handshake_file;
  // Set once the handshake has been written: it is published when the first document window's
  // page is running, so the first request a client sends already finds a page to answer.
  std::atomic<bool> published{false};
  // Set while the last try to publish failed, cleared when one succeeds.
  std::atomic<bool> publication_failed{false};
  std::atomic<std::uint64_t> request_counter{1};
  std::atomic<std::uint64_t> renderer_generation{1};

  guarded::Mutex<PendingRequests, guarded::Poisoning::off> pending;
  guarded::Mutex<std::map<std::string, RendererStatusCache, std::less<>>, guarded::Poisoning::off>
      renderer_statuses;

  std::atomic<bool> listening{false};
  const Surroundings around;

  // The bound endpoint and the thread that accepts on it, set by `open_channel` before the
  // thread starts and let go of by `stop` after it has ended.
  std::optional<control_channel::ControlListener> listener;
  std::jthread listener_thread;
  std::atomic<bool> stopping{false};
  guarded::Mutex<ConnectionWorkers, guarded::Poisoning::off> connections;
  // Wakes idle workers when a connection is queued or the channel stops.
  std::condition_variable_any connection_queued;
};

// ---- Serving one request --------------------------------------------------------------------

// The window a request goes to, by the first rule that yields an open window: the window that
// holds params.target's tab; a focused document window; the most recently focused document
// window; "main"; any document window. Nothing when no rule yields one.
[[nodiscard]] std::optional<std::string> choose_window(const Surroundings& around,
                                                       const nlohmann::json& params);

// The paths the page is granted before a request reaches it: params.path, then for "execute" the
// path of every "image.insertFromPath" command in params.commands (a single object counts as one).
[[nodiscard]] std::vector<std::string> paths_to_grant(std::string_view op,
                                                      const nlohmann::json& params);

// The payload of "cli-control:request"; `client` is left out when the request carried none.
[[nodiscard]] nlohmann::ordered_json request_envelope(
    std::string_view id, std::string_view op, std::uint64_t expires_at,
    const nlohmann::json& params, const std::optional<cli_protocol::ClientIdentity>& client);

// Serves one accepted connection from reading its request to writing its answer; the connection
// is closed when it returns. `request_read`, when given, is called once the read of the request
// has ended, whether it succeeded or not. Never throws.
void serve(CliControlState& state, control_channel::ControlStream connection,
           const std::function<void()>& request_read = {});

// ---- Commands the page calls ----------------------------------------------------------------

// `cli_control_respond`: the page of `window` answers request `id`.
[[nodiscard]] std::expected<void, std::string> respond(CliControlState& state,
                                                       std::string_view window,
                                                       const std::string& id, Response response);

// `cli_control_status`: clears the calling window's renderer mark and answers listening, socket,
// version and rendererGeneration, in that order. The first call from a document window's page
// publishes the handshake (`publish_once`): from then on that page answers the requests the
// channel forwards.
[[nodiscard]] nlohmann::ordered_json status(CliControlState& state, std::string_view window);

// ---- Renderer lifecycle ---------------------------------------------------------------------

// Marks the window's renderer lost, raises the renderer generation and fails every request still
// waiting on that window with "RendererUnavailable". Does nothing without a state.
void renderer_lost(CliControlState* state, std::string_view label, std::string_view reason);

// The page-load rule: the start of a load in a document window is a renderer loss; a finished
// load and every other window change nothing.
void on_page_load(CliControlState* state, std::string_view label, bool load_started);

// ---- Start-up and shutdown ------------------------------------------------------------------

// 64 lower-case hexadecimal characters from the system's random source; when that fails, the
// warning line on standard error and 32 characters from the clock.
[[nodiscard]] std::string make_token();

// Sets the process's allocator up for the frames the channel reads. Called once at program start,
// before any thread runs: the setting is the whole process's.
void prepare_allocator();

// Opens the channel: unless a live program still listens on the endpoint, removes a handshake an
// earlier run left and binds the endpoint. A program whose queue of waiting connections stays full
// (stopped or hung) holds that look up to a connection's time-out of 16 seconds, and counts as
// live. Then makes the token, hands the new state to `register_state` (before any connection can
// arrive) and starts the listener thread, which the state owns. The handshake is published later,
// by the first page that calls `status`. Every failure is a diagnostic on standard error; the
// state is registered in every case.
void open_channel(Surroundings around, const env::Environment& environment,
                  const std::function<void(std::shared_ptr<CliControlState>)>& register_state);

// Publishes the handshake of a listening channel unless it has been published already; a failed
// publication is one diagnostic line and is tried again at the next call.
void publish_once(CliControlState& state);

// `publish_once`, but only while the last try failed: a second launch of the program retries a
// publication that failed, yet never publishes before a document window's page is running.
void retry_failed_publication(CliControlState& state);

// Writes the handshake file owner-only from its first byte and replaces any earlier one.
[[nodiscard]] std::expected<void, std::string> publish_handshake(const CliControlState& state);

// For a launch that handed itself to the running instance in the process `owner` (when known):
// names that process, so a client that started this launch and waits for that instance's handshake
// can tell when it has ended without one; then, when the data folder cannot hold the channel at
// all, writes the line that a program which could not listen there writes, and when it has no room
// for a handshake that the instance has not published, the line that a program which could not
// publish writes, so that client learns at once why no program will answer it in that folder.
void report_handed_over(std::optional<pid_t> owner, const env::Environment& environment);

// Removes the handshake file and the socket file of the channel `state` opened: nothing when it
// bound no endpoint, and the handshake only while it still names this instance's token, so the
// files of another live program are never taken away. Every error is ignored.
void close_channel(const CliControlState& state, const env::Environment& environment);

// ---- The application's entry points ---------------------------------------------------------

// Called once by the setup step after the main window exists: opens the channel and registers
// `CliControlState` as managed state of `app`. Never fails; failures are diagnostics.
void init(const wv::App& app, HostView host);
// Called on every exit path: stops the channel registered in `app` (joining its threads), then
// removes the handshake file and the socket file.
void shutdown(const wv::App& app);
// The application's page-load hook (see `on_page_load`).
void with_renderer_lifecycle(wv::App& app, wv::Window& window, wv::PageLoad event);
// `renderer_lost` with the state registered in `app`, if any.
void renderer_lost(const wv::App& app, std::string_view label, std::string_view reason);

namespace detail {
// Starts `body` on a new thread that the system lists as `name` (at most 15 characters), or
// answers why it could not.
[[nodiscard]] std::expected<std::jthread, std::string> start_thread(const char* name,
                                                                    std::function<void()> body);
// How `hand_off` starts a worker when no idle one is waiting.
using Spawn = std::function<std::expected<std::jthread, std::string>(std::function<void()>)>;
// Gives an accepted connection to an idle worker, or to a new one when none is idle; the state
// keeps the workers until they are joined (a worker that ended by itself at the next hand-off,
// the others when the channel stops). When `kMaxReadingConnections` connections still wait for
// their request, the oldest of them has its reading side ended first: what it has sent is still
// read, and it is answered as a connection that closed early. When no worker can be started the
// connection is closed with a diagnostic; the listener and the program go on.
void hand_off(CliControlState& state, control_channel::ControlStream connection,
              const Spawn& spawn);
// True when writing an answer failed only because the client had hung up: a probe that closes
// without reading the answer is no fault of either side, so nothing is reported.
[[nodiscard]] bool peer_hung_up(const control_channel::IoError& error);
}  // namespace detail

}  // namespace cli_control
