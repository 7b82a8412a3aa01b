#pragma once
// The MCP server of `penvora`: the command `mcp` serves the Model Context Protocol over its
// standard streams, one JSON-RPC message per line, for the AI application that started it.
//
// The loop and the message handling work on streams and on a `Desktop`, the road to the desktop
// program, so they run in tests without a desktop program; `run` wires them to the process's
// standard streams and the control channel.
#include <expected>
#include <functional>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "control/cli_protocol.h"

namespace mcp_server {

// Serves messages from standard input until it ends, answering each on standard output.
// Returns success at the end of input, or the text of the output error that stopped the server;
// the caller reports that as "mcp server stopped: " followed by the text.
[[nodiscard]] std::expected<void, std::string> run();

// What the server knows for the life of the process.
struct ServerState {
  // The identity sent with every control request: detected from the environment at start,
  // replaced by the AI client's own `clientInfo` at `initialize`.
  cli_protocol::ClientIdentity client;
  // True once a "hello" has been answered with `ok` true; it never goes back.
  bool announced = false;
};

// The road to the desktop program, one control request per call.
struct Desktop {
  // Sends "hello" for the announce when the handshake file exists, without ever starting the
  // desktop program. Nothing when there is no handshake file (nothing was sent); otherwise the
  // answer or the text of the failure.
  std::function<std::optional<std::expected<cli_protocol::Response, std::string>>(
      const cli_protocol::ClientIdentity& client)>
      hello;
  // Sends one tool request, starting the desktop program when it is not running. The answer, or
  // the text of the failure.
  std::function<std::expected<cli_protocol::Response, std::string>(
      const cli_protocol::ClientIdentity& client, const std::string& op,
      const nlohmann::json& params)>
      request;
};

// The real road: the handshake file, the control socket and the start of `penvora-app`.
[[nodiscard]] Desktop control_desktop();

// JSON-RPC replies. The id comes back as it was sent, null included.
[[nodiscard]] nlohmann::json result(const nlohmann::json& id, nlohmann::json value);
[[nodiscard]] nlohmann::json error(const nlohmann::json& id, int code, std::string_view message);
// A tool result with `isError` true whose only content is `text`.
[[nodiscard]] nlohmann::json tool_text(const nlohmann::json& id, std::string_view text);

// Sends "hello" unless one was already answered with `ok` true. Never fails towards the caller;
// a failure is one "mcp: " line on `diagnostics`.
void announce(ServerState& state, const Desktop& desktop, std::ostream& diagnostics);

// The reply to `initialize`: takes the AI client's identity from `clientInfo`, announces it and
// answers with the negotiated protocol version.
[[nodiscard]] nlohmann::json initialize(ServerState& state, const Desktop& desktop,
                                        const nlohmann::json& id, const nlohmann::json* params,
                                        std::ostream& diagnostics);

// The reply to `tools/call`; `params` is null when the message has none.
[[nodiscard]] nlohmann::json call_tool(ServerState& state, const Desktop& desktop,
                                       const nlohmann::json& id, const nlohmann::json* params,
                                       std::ostream& diagnostics);

// Handles one input line (without its line feed). Returns the reply line, without a line feed,
// or nothing when the line gets no reply.
[[nodiscard]] std::optional<std::string> handle_line(ServerState& state, const Desktop& desktop,
                                                     std::string_view line,
                                                     std::ostream& diagnostics);

// The read-dispatch-write loop over the given streams, starting from `state`.
[[nodiscard]] std::expected<void, std::string> serve(std::istream& in, std::ostream& out,
                                                     std::ostream& diagnostics,
                                                     const Desktop& desktop, ServerState state);

// The MCP server's handshake loader: the command line's steps with the server's own texts.
[[nodiscard]] std::expected<cli_protocol::Handshake, std::string> load_handshake();

}  // namespace mcp_server
