/*
 * Writes each byte as two digits, high four bits first, so 0x3A becomes "3a" with lower letters.
 */
#include "common/hex.h"

namespace hex {

std::string encode(std::span<const std::uint8_t> bytes, Letters letters) {
  const char* digits = letters == Letters::lower ? kLowerDigits : kUpperDigits;
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
  }
  return out;
}

}  // namespace hex
