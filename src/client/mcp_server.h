#pragma once
// The MCP server of `penvora`: the command `mcp` serves the Model Context Protocol over its
// standard streams, one JSON-RPC message per line, for the AI application that started it.
#include <expected>
#include <string>

namespace mcp_server {

// Serves messages from standard input until it ends, answering each on standard output.
// Returns success at the end of input, or the text of the output error that stopped the server;
// the caller reports that as "mcp server stopped: " followed by the text.
[[nodiscard]] std::expected<void, std::string> run();

}  // namespace mcp_server
