/*
 * Validates and decodes UTF-8 by finding, at each position, either one well-formed sequence or the
 * maximal ill-formed subpart there; the other functions step through text by the length this
 * reports. lossy emits one U+FFFD per ill-formed subpart, and append writes a scalar back as one
 * to four bytes.
 */
#include "common/utf8.h"

namespace utf8 {
namespace {
// Length of the well-formed sequence starting at `i`, or 0 with `bad` set to the length of the
// maximal ill-formed subpart there (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  // bad starts at 1, so an invalid lead byte is skipped on its own; it grows by one as each
  // continuation byte passes its check.
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // E0 needs a second byte of A0 or more, which rules out overlong forms, and ED caps it at 9F,
    // which rules out encoded surrogates; F0 and F4 bound the four-byte range the same way.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Running out of bytes is ill-formed too: E3 80 at the end of the text passes one check,
    // leaving bad at 2, so it is replaced once.
    if (i + k >= s.size()) return 0;
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    bad = k + 1;
  }
  return need + 1;
}
}  // namespace

Decoded decode(std::string_view bytes) {
  std::size_t bad = 0;
  const std::size_t length = sequence_at(bytes, 0, bad);
  if (length == 0) return Decoded{0xFFFD, bad, false};
  const auto lead = static_cast<unsigned char>(bytes[0]);
  // The lead byte keeps 7, 5, 4 or 3 payload bits for sequences of 1 to 4 bytes.
  char32_t scalar = length == 1 ? lead : lead & (0x7F >> length);
  // For C3 A9 the lead keeps 0x03, then (0x03 << 6) | 0x29 gives U+00E9.
  for (std::size_t k = 1; k < length; ++k) {
    scalar = (scalar << 6) | (static_cast<unsigned char>(bytes[k]) & 0x3F);
  }
  return Decoded{scalar, length, true};
}

std::size_t valid_prefix(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) break;
    i += n;
  }
  return i;
}

std::string_view prefix_within(std::string_view bytes, std::size_t limit) {
  std::size_t end = 0;
  while (end < bytes.size()) {
    const std::size_t length = decode(bytes.substr(end)).length;
    // end never passes limit, so this subtraction cannot wrap. For "aé" with limit 2, the a takes
    // end to 1, and the two-byte é no longer fits.
    if (length > limit - end) break;
    end += length;
  }
  return bytes.substr(0, end);
}

bool valid(std::string_view bytes) {
  return valid_prefix(bytes) == bytes.size();
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives C3 then A9: the top bits go in the lead byte and the low six bits in the
    // continuation byte.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace utf8
