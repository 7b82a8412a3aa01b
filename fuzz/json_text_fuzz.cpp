// The strict JSON reader, held against nlohmann's parser: whatever ours accepts, nlohmann's
// accepts as the same value (its objects, like ours by default, keep the last of duplicate keys).
#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  auto ours = json_text::parse(input);
  if (!ours) return 0;
  auto theirs = nlohmann::json::parse(input, nullptr, false);
  FUZZ_CHECK(!theirs.is_discarded());
  FUZZ_CHECK(*ours == theirs);
  // What the writers make of the value reads back as the same value.
  auto again = json_text::parse(json_write::compact(*ours));
  FUZZ_CHECK(again && *again == *ours);
  return 0;
}
