// The document service's reply reader: each input line is one line of the side program's output.
// A reply that names a call carries either that call's result or a failure text.
#include "common/json_text.h"
#include "fuzz_check.h"
#include "services/profile_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::text(data, size);
  while (!rest.empty()) {
    auto [line, more] = fuzz::first_line(rest);
    rest = more;
    auto reply = profile_service::detail::read_reply(line);
    FUZZ_CHECK(reply.has_value() == json_text::parse(line).has_value());
    if (reply && !reply->message) FUZZ_CHECK(!reply->message.error().empty());
  }
  return 0;
}
