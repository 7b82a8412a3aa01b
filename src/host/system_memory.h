#pragma once
// The machine's total physical memory, which the page uses as its memory budget.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace system_memory {

// Total memory in bytes from "/proc/meminfo"; absent when it cannot be read or makes no sense.
[[nodiscard]] std::optional<std::uint64_t> total_bytes();

// Total memory in bytes from the text of a meminfo file: only its first "MemTotal:" line counts.
[[nodiscard]] std::optional<std::uint64_t> parse_meminfo(std::string_view text);

// Total memory from the meminfo file at `path`.
[[nodiscard]] std::optional<std::uint64_t> total_bytes_from(const std::string& path);

}  // namespace system_memory
