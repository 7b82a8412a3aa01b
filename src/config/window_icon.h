#pragma once
// The default window icon: 32 x 32 pixels, 8 bits per channel in the order red, green, blue,
// alpha, row by row. Generated at build time; the span refers to the program's constant data.
#include <cstdint>
#include <span>

namespace window_icon {
inline constexpr int width = 32;
inline constexpr int height = 32;
[[nodiscard]] std::span<const std::uint8_t, 4096> rgba();
// The same pixels as a PNG image, for window systems that take icons encoded.
[[nodiscard]] std::span<const std::uint8_t> png();
}  // namespace window_icon
