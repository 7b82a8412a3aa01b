// Percent-escapes and UTF-8.
#include "common/percent.h"
#include "common/utf8.h"
#include "fuzz_check.h"

// Checks the UTF-8 and percent helpers against each other: the valid prefix covers the input
// exactly when it is valid, and the lossy copy is always UTF-8 and equals valid input. Lenient
// percent-decoding never grows the text, and strict decoding agrees with it whenever strict
// decoding succeeds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const bool valid = utf8::valid(input);
  FUZZ_CHECK(utf8::valid_prefix(input) <= input.size());
  FUZZ_CHECK((utf8::valid_prefix(input) == input.size()) == valid);
  const std::string lossy = utf8::lossy(input);
  FUZZ_CHECK(utf8::valid(lossy));
  if (valid) FUZZ_CHECK(lossy == input);
  // decode runs only on non-empty input, and its result goes unchecked.
  if (!input.empty()) {
    const auto decoded = utf8::decode(input);
    (void)decoded;
  }
  const std::string lenient = percent::decode_lenient(input);
  FUZZ_CHECK(lenient.size() <= input.size());
  if (auto strict = percent::decode(input)) FUZZ_CHECK(*strict == lenient);
  return 0;
}
