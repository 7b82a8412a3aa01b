/*
 * Converts bytes to padded Base64 text and back. encode packs each three bytes into a 24-bit
 * number and emits four six-bit letters, padding a short last group with "=". decode first checks
 * the length and the trailing padding. It then shifts each character's table value into an
 * accumulator that gives three bytes per four characters, and finally requires a shortened last
 * group to leave its spare bits zero.
 */
#include "common/base64.h"

#include <array>

namespace base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six-bit value of each byte of the alphabet; -1 for every other byte.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> values{};
  // Every byte starts at -1, "=" included, so only the 64 letters written below count as data;
  // decode tells "=" apart from other bytes afterwards.
  values.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

// Suffix for error sentences: at(3) gives " at offset 3".
std::string at(std::size_t offset) {
  return " at offset " + std::to_string(offset);
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte is promoted to int before shifting, so n holds exactly 24 bits and n >> 18 needs
    // no mask.
    const std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[n >> 12 & 0x3F];
    out += kAlphabet[n >> 6 & 0x3F];
    out += kAlphabet[n & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte 0x66 gives n = 0x660000; bits 18-23 pick 'Z' and bits 12-17 pick 'g', so
    // the output ends "Zg==".
    const std::uint32_t n = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[n >> 12 & 0x3F];
    out += rest == 2 ? kAlphabet[n >> 6 & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  // The length is checked before the padding, so "Zg=" is refused for its length alone.
  if (text.size() % 4 != 0) {
    return std::unexpected("invalid Base64 length " + std::to_string(text.size()) +
                           ": not a multiple of 4");
  }
  // Padding may only fill the last one or two places of the text.
  std::size_t padding = 0;
  // Only trailing "=" are set aside; any earlier "=" reaches the loop and is reported as
  // misplaced, as with "a===" at offset 1.
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with("=")) {
    padding = 1;
  }
  const std::size_t data_end = text.size() - padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    const std::int8_t value = kValues[static_cast<unsigned char>(text[i])];
    if (value < 0) {
      if (text[i] == '=') return std::unexpected("misplaced Base64 padding" + at(i));
      return std::unexpected("invalid Base64 character" + at(i));
    }
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Two characters before "==" hold one byte and four spare bits; three before "=" hold two bytes
  // and two spare bits. An encoder always leaves the spare bits zero.
  if (count == 2) {
    if ((bits & 0x0F) != 0) return std::unexpected("invalid Base64 ending" + at(data_end - 1));
    out.push_back(static_cast<std::uint8_t>(bits >> 4));
  } else if (count == 3) {
    if ((bits & 0x03) != 0) return std::unexpected("invalid Base64 ending" + at(data_end - 1));
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return out;
}

}  // namespace base64
