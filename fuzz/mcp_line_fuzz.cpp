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
  // Every reply is one line of JSON. The reader takes all of it, except an id given back as the
  // request wrote it: a number that no double holds, the one member the reader refuses.
  if (reply) {
    FUZZ_CHECK(reply->find('\n') == std::string::npos);
    auto read = json_text::parse(*reply);
    if (!read) {
      FUZZ_CHECK(read.error().message == json_text::kOutOfRange);
      json_text::MemberPicker reply_id({"id"}, reply->size());
      reply_id.feed(*reply);
      json_text::MemberPicker sent_id({"id"}, size);
      sent_id.feed(fuzz::text(data, size));
      auto given = reply_id.members();
      auto sent = sent_id.members();
      FUZZ_CHECK(given && given->contains("id") && sent && sent->contains("id"));
      FUZZ_CHECK(given->at("id") == sent->at("id"));
      auto id = json_text::parse(given->at("id"));
      FUZZ_CHECK(!id && id.error().message == json_text::kOutOfRange);
      std::string without_id = *reply;
      const std::string member = "\"id\":" + given->at("id");
      const std::size_t at = without_id.find(member);
      FUZZ_CHECK(at != std::string::npos);
      without_id.replace(at, member.size(), "\"id\":null");
      FUZZ_CHECK(json_text::parse(without_id).has_value());
    }
  }
  return 0;
}
