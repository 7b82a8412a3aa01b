/*
 * Checks the meminfo parser against a table of texts and their expected byte totals, then the file
 * readers on a missing path and on the host's own file.
 */
#include "host/system_memory.h"

#include <gtest/gtest.h>

namespace {

TEST(SystemMemory, ParsesTheFirstMemTotalLine) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> bytes;
  };
  // "MemTotal:12 kB" fails because it splits into only two fields, and a leading "+" is allowed
  // while "-" is not.
  const Case cases[] = {
      {"MemTotal:       16318440 kB\nMemFree: 1 kB\n", 16318440ull * 1024},
      {"MemFree: 5 kB\r\nMemTotal: +7 kB\r\n", 7ull * 1024},
      {"MemTotal: 0 kB\n", std::nullopt},
      {"MemTotal: 12 MB\n", std::nullopt},
      {"MemTotal: 12\n", std::nullopt},
      {"MemTotal:12 kB\n", std::nullopt},
      {"MemTotal: -12 kB\n", std::nullopt},
      {"MemTotal: 1x kB\n", std::nullopt},
      {"MemFree: 12 kB\n", std::nullopt},
      {"MemTotal: bad kB\nMemTotal: 4 kB\n", std::nullopt},  // only the first line counts
      {"MemTotal: 18014398509481983 kB\n", 18014398509481983ull * 1024},  // 2^54 - 1
      {"MemTotal: 18014398509481984 kB\n", std::nullopt},                 // 2^54 overflows
      {"MemTotal: 18446744073709551616 kB\n", std::nullopt},              // beyond 64 bits
      {"\xFF"
       "MemTotal: 4 kB\n",
       std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(system_memory::parse_meminfo(c.text), c.bytes) << c.text;
  }
}

TEST(SystemMemory, MissingFileIsAbsentAndTheRealOneHasAValue) {
  EXPECT_EQ(system_memory::total_bytes_from("/nonexistent/meminfo"), std::nullopt);
  const auto total = system_memory::total_bytes();
  ASSERT_TRUE(total.has_value());
  // Any present total is a kB count times 1024, so it divides evenly; this needs a readable
  // /proc/meminfo on the test machine.
  EXPECT_EQ(*total % 1024, 0u);
}

}  // namespace
