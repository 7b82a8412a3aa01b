#include "common/diagnostic.h"

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace {

// An address is shown whole up to the limit; a longer one is cut where no UTF-8 sequence is split
// and says how long it was.
TEST(Diagnostic, AddressesAreCutToALineOfSaneLength) {
  constexpr std::size_t limit = diagnostic::kShownAddressBytes;
  const auto a = [](std::size_t count) { return std::string(count, 'a'); };
  const std::string two = "\xC3\xA9";           // é
  const std::string four = "\xF0\x9F\x98\x80";  // 😀
  const std::string mebibyte = "app://localhost/" + a(1024 * 1024 - 16);
  struct Case {
    std::string address;
    std::string shown;
  };
  const Case cases[] = {
      {"", ""},
      {"about:blank", "about:blank"},
      {a(limit), a(limit)},
      {a(limit + 1), a(limit) + " ... (cut, 201 bytes in all)"},
      {mebibyte, mebibyte.substr(0, limit) + " ... (cut, 1048576 bytes in all)"},
      // A sequence that would end past the limit is left out whole.
      {a(limit - 1) + two, a(limit - 1) + " ... (cut, 201 bytes in all)"},
      {a(limit - 2) + two + "b", a(limit - 2) + two + " ... (cut, 201 bytes in all)"},
      {a(limit - 3) + four, a(limit - 3) + " ... (cut, 201 bytes in all)"},
      {a(limit - 1) + four, a(limit - 1) + " ... (cut, 203 bytes in all)"},
      {a(limit - 4) + four + "b", a(limit - 4) + four + " ... (cut, 201 bytes in all)"},
      // Bytes that are no UTF-8 sequence are cut at the limit.
      {a(limit - 4) + std::string(5, '\x80'),
       a(limit - 4) + std::string(4, '\x80') + " ... (cut, 201 bytes in all)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address.size());
    const std::string shown = diagnostic::address(c.address);
    EXPECT_EQ(shown, c.shown);
    if (utf8::valid(c.address)) {
      EXPECT_TRUE(utf8::valid(shown));
    }
  }
}

}  // namespace
