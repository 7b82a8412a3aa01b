#pragma once
// The MCP server's tool catalogue and the control request each tool call becomes.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace mcp_server {

// The eighteen tool definitions in the order `tools/list` returns them. Built anew for each call;
// nothing in it depends on the client, the environment or the desktop program.
[[nodiscard]] nlohmann::json tools();

// One control request: the desktop program's op name and its params.
struct Operation {
  std::string op;
  nlohmann::json params;
};

// The control request that a call of the tool `name` with `arguments` sends, or the text of the
// tool's error result: "Unknown tool: <name>" for a name outside the catalogue (compared byte for
// byte), otherwise the tool's refusal of its arguments. Nothing here reaches the desktop program.
[[nodiscard]] std::expected<Operation, std::string> tool_operation(std::string_view name,
                                                                   const nlohmann::json& arguments);

// The params of the op "open" built from the arguments of `vureri_open`: "path" unchanged and
// "access" when given as "read" or "readWrite"; otherwise the refusal text.
[[nodiscard]] std::expected<nlohmann::json, std::string> open_params(
    const nlohmann::json& arguments);

}  // namespace mcp_server
