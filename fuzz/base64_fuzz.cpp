// Strict Base64: whatever it accepts is exactly the encoding of what it decoded.
#include "common/base64.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (auto decoded = base64::decode(input)) FUZZ_CHECK(base64::encode(*decoded) == input);
  auto round = base64::decode(base64::encode(fuzz::bytes(data, size)));
  FUZZ_CHECK(round && std::equal(round->begin(), round->end(), data, data + size));
  return 0;
}
