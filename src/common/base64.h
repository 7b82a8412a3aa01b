#pragma once
// Base64 with the standard alphabet of RFC 4648 ("+" and "/") and its "=" padding, read strictly:
// only the canonical text of some bytes decodes, so two different texts never stand for the same
// bytes.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base64 {

// The Base64 text of `bytes`, padded with "=" to a multiple of four characters.
[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode(std::string_view bytes);

// The bytes `text` stands for. Refused, with a sentence that says where: a length that is not a
// multiple of four (the padding is required), any character outside the alphabet (white space
// and line breaks included), padding anywhere but in the last one or two places, and a last
// character that carries bits past the final byte ("Qq==" is refused; "Qg==" is the one text
// of the byte "B").
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace base64
