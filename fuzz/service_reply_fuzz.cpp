// The document service's reply reader: each input line is one line of the side program's output.
// A reply that names a call carries either that call's result or a failure text: the side
// program's own "error" text as it stands (an empty one included), or the fixed text for an
// "error" that is not text.
#include "common/json_text.h"
#include "fuzz_check.h"
#include "services/profile_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::text(data, size);
  while (!rest.empty()) {
    auto [line, more] = fuzz::first_line(rest);
    rest = more;
    auto reply = profile_service::detail::read_reply(line);
    auto parsed = json_text::parse(line);
    FUZZ_CHECK(reply.has_value() == parsed.has_value());
    if (!reply || reply->message) continue;
    FUZZ_CHECK(reply->id.has_value() && parsed->contains("error"));
    const nlohmann::json& error = parsed->at("error");
    FUZZ_CHECK(reply->message.error() ==
               (error.is_string() ? error.get<std::string>() : profile_service::kInvalidError));
  }
  return 0;
}
