#pragma once
// Reaching the desktop program from the client: reading its handshake, connecting to its socket,
// starting it when it is not running and waiting for it, and carrying one request and one answer
// over one connection. Nothing here prints or exits, so the MCP server takes the same road.
#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/env.h"
#include "control/cli_protocol.h"

namespace reach {

using cli_protocol::ClientIdentity;
using cli_protocol::ControlStream;
using cli_protocol::Handshake;
using cli_protocol::Response;

// Receive and send time-outs of every new connection, and the answer deadline of every op but
// "export" (the desktop program's own deadline plus one second).
inline constexpr std::chrono::seconds connection_timeout{16};
// Pause before each attempt while a started desktop program is awaited, and the limit of that
// wait counted from the start.
inline constexpr std::chrono::milliseconds start_poll_interval{120};
inline constexpr std::chrono::seconds start_wait_limit{25};

// The graphical session's variables that a desktop program needs to open its window on the user's
// display and to find the session's bus. When the client's own environment names no display (an
// AI application may start it with a trimmed environment), the started desktop program gets these
// from the user's session manager.
inline constexpr std::array<std::string_view, 7> session_variables = {"DISPLAY",
                                                                      "WAYLAND_DISPLAY",
                                                                      "XAUTHORITY",
                                                                      "XDG_RUNTIME_DIR",
                                                                      "DBUS_SESSION_BUS_ADDRESS",
                                                                      "XDG_SESSION_TYPE",
                                                                      "XDG_CURRENT_DESKTOP"};

// The XDG base-directory variables. A client started with a trimmed environment takes those the
// user's session manager reports and its own environment leaves unset, together with the display,
// so it looks for the handshake where the desktop program of that session publishes it.
inline constexpr std::array<std::string_view, 6> base_directory_variables = {
    "XDG_DATA_HOME",  "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
    "XDG_STATE_HOME", "XDG_DATA_DIRS",   "XDG_CONFIG_DIRS"};

// Environment variables as names and values, in order.
using Variables = std::vector<std::pair<std::string, std::string>>;

// Reads the lines NAME=VALUE that `systemctl show-environment` prints. A value with characters
// the shell treats specially comes quoted as $'...' with C escapes and is decoded; a line that is
// no assignment, and a value that cannot be decoded (or would hold a NUL), is skipped rather than
// guessed at.
[[nodiscard]] Variables parse_show_environment(std::string_view text);

// What the user's session manager reports through `systemctl --user show-environment` (found on
// the PATH of `environment`): asked only when `environment` names no display (DISPLAY or
// WAYLAND_DISPLAY, not empty); nothing when it names one or the manager cannot be asked.
[[nodiscard]] Variables session_manager_variables(const env::Environment& environment);

// The variables the desktop program gets on top of the client's environment when it is started:
// none when `environment` names a display; else the graphical session's variables of `session`
// (what the session manager reported), when they name a display; else the text that no display
// was found.
[[nodiscard]] std::expected<Variables, std::string> display_for_start(
    const env::Environment& environment, const Variables& session);

// The base-directory variables that `session` reports with a value and `environment` leaves
// unset; none when `environment` names a display, as for the display itself.
[[nodiscard]] Variables session_base_directories(const env::Environment& environment,
                                                 const Variables& session);

// The environment of a started program: every NAME=VALUE entry of `base` (a null-terminated list,
// as `environ` is) whose name `extra` does not set, then the entries of `extra`.
[[nodiscard]] std::vector<std::string> program_environment(const char* const* base,
                                                           const Variables& extra);

// The two wordings of the handshake loader: the command line's and the MCP server's differ in
// the texts for an unreadable handshake and for a handshake of another protocol version.
enum class Wording { command_line, mcp };

// Reads the handshake file afresh and accepts only this client's protocol version. Never starts
// the desktop program and never connects.
[[nodiscard]] std::expected<Handshake, std::string> read_handshake(
    Wording wording, const env::Environment& environment = env::process());

// `read_handshake` with the command line's wording.
[[nodiscard]] std::expected<Handshake, std::string> load_handshake();

// An operation without arguments that reads the handshake; the start and wait steps call it
// while they wait, so every text they report comes from the caller's wording.
using Loader = std::function<std::expected<Handshake, std::string>()>;

// The handshake for a request, in `wording`: the desktop program is started (and awaited) only
// when the handshake file does not exist; a file that exists but cannot be used starts nothing.
[[nodiscard]] std::expected<Handshake, std::string> handshake_or_start(Wording wording);

// Starts the desktop program beside this executable and waits until `loader` succeeds. The wait
// ends early when the started program quits with a failure before a handshake could be read (its
// last line of standard error is then part of the text), and when it says on its standard error
// that clients cannot reach it: it is then ended, and that line is part of the text. A program
// that handed its launch to the running instance, and said which process that is, is started
// again (within the same wait) once that process has ended without a handshake. When the wait runs
// out, the program is left running: it may still come up, and a later request finds it. Clients
// start one program at a time (see start_turn.h): one that finds another client starting the
// program, or a program started earlier still coming up, waits for that program instead, and is
// told how it ended when it ends before it answers. Only the client that started a program says
// that it started it; one that waited says whose program it waited for, or why it could start none.
// Every pass of the wait looks at the deadline, a start that follows a hand-over included.
[[nodiscard]] std::expected<Handshake, std::string> start_app_and_wait(const Loader& loader);

// Connects to the handshake's socket with the receive and send time-outs of every connection. A
// program that takes no connections while its queue of waiting ones is full holds the connect up
// to the send time-out, and never past `until`; the connect then fails as would-block.
[[nodiscard]] cli_protocol::IoResult<ControlStream> connect_step(
    const Handshake& handshake,
    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// A connection and the handshake through which it was made.
struct Connected {
  Handshake handshake;
  ControlStream stream;
};

// Connects through `handshake`; when its socket is missing or refuses, starts the desktop program
// and waits for a handshake (read by `loader`) whose socket accepts. The request must be sent with
// the returned handshake, which may be a newer one than the given.
[[nodiscard]] std::expected<Connected, std::string> connect_or_start(Handshake handshake,
                                                                     const Loader& loader);

// The answer deadline for `op`: 301 seconds for exactly "export", 16 otherwise.
[[nodiscard]] std::chrono::seconds answer_deadline(std::string_view op);

// The text of the failed answer the client makes itself when the desktop program stays silent.
inline constexpr std::string_view timeout_message =
    "The app did not answer within the operation deadline. The request may still complete; "
    "inspect the destination file before retrying an export, or status before retrying a write.";

// Sends one request over `stream` and reads its answer. A silent desktop program yields a failed
// `Response` with the code "Timeout", not an error text; an answer with `ok` false is returned
// as it came. The connection is closed whatever the outcome and never carries a second request.
[[nodiscard]] std::expected<Response, std::string> send_connected(
    const Handshake& handshake, ControlStream stream, std::string op, nlohmann::json params,
    std::optional<ClientIdentity> client);

}  // namespace reach
