#pragma once
// Bytes written as hexadecimal text, two digits per byte, in the order given.
#include <cstdint>
#include <span>
#include <string>

namespace hex {

inline constexpr char kLowerDigits[] = "0123456789abcdef";
inline constexpr char kUpperDigits[] = "0123456789ABCDEF";

enum class Letters { lower, upper };

[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes,
                                 Letters letters = Letters::lower);

}  // namespace hex
