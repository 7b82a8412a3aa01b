#pragma once
// Random bytes from the operating system's source (getrandom), for names and tokens that must not
// be guessed.
#include <cstdint>
#include <expected>
#include <span>

namespace random_bytes {

// Fills all of `out`, retrying interrupted and short reads. On failure, the errno of the call.
[[nodiscard]] std::expected<void, int> fill(std::span<std::uint8_t> out);

}  // namespace random_bytes
