// The MCP server's line handler with a desktop that is never reached.
#include <sstream>

#include "client/mcp_server.h"
#include "common/json_text.h"
#include "common/utf8.h"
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
  // Every reply is one line of JSON in UTF-8, even for a line that is not. Its id, where it is a
  // string, a number or a literal other than null, is the very text the request wrote for it: an
  // id that cannot be given back so (its bytes are not UTF-8, or its text is no JSON value) is
  // answered with null. The reader takes all of the reply, except an id given back as the request
  // wrote it: a number that no double holds, the one member the reader refuses.
  if (reply) {
    FUZZ_CHECK(reply->find('\n') == std::string::npos);
    FUZZ_CHECK(utf8::valid(*reply));
    json_text::MemberPicker reply_id({"id"}, reply->size());
    reply_id.feed(*reply);
    const auto given = reply_id.members();
    FUZZ_CHECK(given && given->contains("id"));
    const std::string& id = given->at("id");
    FUZZ_CHECK(!id.empty());
    if (id != "null" && id.front() != '[' && id.front() != '{') {
      json_text::MemberPicker sent_id({"id"}, size);
      sent_id.feed(fuzz::text(data, size));
      const auto sent = sent_id.members();
      FUZZ_CHECK(sent && sent->contains("id") && sent->at("id") == id);
    }
    auto read = json_text::parse(*reply);
    if (!read) {
      FUZZ_CHECK(read.error().message == json_text::kOutOfRange);
      auto number = json_text::parse(id);
      FUZZ_CHECK(!number && number.error().message == json_text::kOutOfRange);
      std::string without_id = *reply;
      const std::string member = "\"id\":" + id;
      const std::size_t at = without_id.find(member);
      FUZZ_CHECK(at != std::string::npos);
      without_id.replace(at, member.size(), "\"id\":null");
      FUZZ_CHECK(json_text::parse(without_id).has_value());
    }
  }
  return 0;
}
