/*
 * Decodes and encodes percent-escapes. Both decoders share one loop, differing only in whether a
 * bad escape aborts or is copied through; encode turns each byte outside the unreserved set into
 * "%" and two hex digits.
 */
#include "common/percent.h"

#include "common/hex.h"

namespace percent {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {
std::optional<std::string> decode_with(std::string_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must exist before the end: for "%4" at i = 0, 2 < 2 fails, so the "%" is
      // copied.
      const int high = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
      if (high >= 0 && low >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a "/".
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
      if (strict) return std::nullopt;
    }
    out += text[i];
  }
  return out;
}
}  // namespace

std::string decode_lenient(std::string_view text) {
  // The lenient pass never returns nothing, so dereferencing is sound.
  return *decode_with(text, false);
}
std::optional<std::string> decode(std::string_view text) {
  return decode_with(text, true);
}
std::string encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so bytes above 0x7F shift to a digit index of 0 to 15: 0xC3 becomes "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out += c;
    } else {
      out += '%';
      out += hex::kUpperDigits[byte >> 4];
      out += hex::kUpperDigits[byte & 0xF];
    }
  }
  return out;
}
}  // namespace percent
