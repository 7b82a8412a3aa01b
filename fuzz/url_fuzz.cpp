// The URL parser: a parsed URL's serialisation parses again to the same serialisation, and a
// reference (the rest of the input) resolves against it without breaking that rule.
#include "fuzz_check.h"
#include "services/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [first, rest] = fuzz::first_line(fuzz::text(data, size));
  auto base = url::parse(first);
  if (!base) return 0;
  const std::string href = base->href();
  auto again = url::parse(href);
  FUZZ_CHECK(again && again->href() == href);
  (void)base->origin();
  (void)base->port_or_default();
  if (auto joined = url::join(*base, rest)) {
    auto reparsed = url::parse(joined->href());
    FUZZ_CHECK(reparsed && reparsed->href() == joined->href());
  }
  return 0;
}
