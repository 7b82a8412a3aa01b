// The MCP server's line handler with a desktop that is never reached.
#include <sstream>

#include "client/mcp_server.h"
#include "common/json_text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mcp_server::Desktop desktop;
  desktop.hello = [](const cli_protocol::ClientIdentity&)
      -> std::optional<std::expected<cli_protocol::Response, std::string>> { return std::nullopt; };
  desktop.request =
      [](const cli_protocol::ClientIdentity&, const std::string&,
         const nlohmann::json&) -> std::expected<cli_protocol::Response, std::string> {
    return std::unexpected(std::string("the desktop program is not running"));
  };
  mcp_server::ServerState state;
  std::ostringstream diagnostics;
  auto reply = mcp_server::handle_line(state, desktop, fuzz::text(data, size), diagnostics);
  // Every reply is one line of JSON.
  if (reply) {
    FUZZ_CHECK(reply->find('\n') == std::string::npos);
    FUZZ_CHECK(json_text::parse(*reply).has_value());
  }
  return 0;
}
