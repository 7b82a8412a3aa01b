#pragma once
// Reaching the desktop program from the client: reading its handshake, connecting to its socket,
// starting it when it is not running and waiting for it, and carrying one request and one answer
// over one connection. Nothing here prints or exits, so the MCP server takes the same road.
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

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

// The handshake for a control command: the desktop program is started (and awaited) only when
// the handshake file does not exist; a file that exists but cannot be used starts nothing.
[[nodiscard]] std::expected<Handshake, std::string> handshake_for_command();

// Starts the desktop program beside this executable and waits until `loader` succeeds.
[[nodiscard]] std::expected<Handshake, std::string> start_app_and_wait(const Loader& loader);

// Connects to the handshake's socket with the receive and send time-outs of every connection.
[[nodiscard]] cli_protocol::IoResult<ControlStream> connect_step(const Handshake& handshake);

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
