// The print title header's decoder never fails; its title is one line, and only an empty header
// gives an empty title.
#include "fuzz_check.h"
#include "host/print_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header = fuzz::text(data, size);
  const std::string title = printing::title_from_header(std::string(header));
  FUZZ_CHECK(title.empty() == header.empty());
  FUZZ_CHECK(title.find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos);
  (void)printing::validate_pdf(fuzz::bytes(data, size));
  return 0;
}
