#pragma once
// Percent-escapes in addresses ("%2F") and the hexadecimal digits they are made of.
#include <optional>
#include <string>
#include <string_view>

namespace percent {
// The value of one hexadecimal digit, or -1.
[[nodiscard]] int hex_digit(char c);
// Every "%XY" decoded; a "%" not followed by two hexadecimal digits is kept as it stands.
[[nodiscard]] std::string decode_lenient(std::string_view text);
// Every "%XY" decoded, or nothing when any "%" is not followed by two hexadecimal digits.
[[nodiscard]] std::optional<std::string> decode(std::string_view text);
// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as "%XY", with
// upper-case digits.
[[nodiscard]] std::string encode(std::string_view text);
}  // namespace percent
