/*
 * Pins the Base64 codec against known text-byte pairs, a round trip over every byte value, and the
 * exact sentence of each refusal, so both output and error wording with offsets are fixed.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace {

// Copies each char as one byte, embedded zeros included, since the view carries its own length.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(Base64, EncodesAndDecodesTheTestVectors) {
  // The test vectors of RFC 4648, section 10, and bytes that use the last two letters.
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"B", "Qg=="},
      {"\xFB\xFF", "+/8="},
      {std::string_view("\0\0\0", 3), "AAAA"},
      {"\xFF\xFF\xFF", "////"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.bytes), c.text) << c.text;
    const std::vector<std::uint8_t> bytes = bytes_of(c.bytes);
    // Both overloads must agree: the string_view one on the raw chars and the span one on the same
    // bytes.
    EXPECT_EQ(base64::encode(std::span<const std::uint8_t>(bytes)), c.text) << c.text;
    const auto decoded = base64::decode(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes) << c.text;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // Lengths 254, 255 and 256 leave 2, 0 and 1 bytes over a multiple of three, so each ending of
  // encode runs.
  for (std::size_t length : {254u, 255u, 256u}) {
    const std::vector<std::uint8_t> bytes(all.begin(), all.begin() + length);
    const auto decoded = base64::decode(base64::encode(bytes));
    ASSERT_TRUE(decoded) << length;
    EXPECT_EQ(*decoded, bytes) << length;
  }
}

TEST(Base64, DecodingIsStrict) {
  // Each text with the error that refuses it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "invalid Base64 length 2: not a multiple of 4"},  // padding left off
      {"Zg=", "invalid Base64 length 3: not a multiple of 4"},
      {"Zm8==", "invalid Base64 length 5: not a multiple of 4"},
      {"Qq==", "invalid Base64 ending at offset 1"},  // stray bits: "Qg==" is "B"
      {"Zm9=", "invalid Base64 ending at offset 2"},  // stray bits before one "="
      {"====", "misplaced Base64 padding at offset 0"},
      {"a===", "misplaced Base64 padding at offset 1"},
      {"aG=k", "misplaced Base64 padding at offset 2"},
      {"aGk=aGk=", "misplaced Base64 padding at offset 3"},
      {"-_8=", "invalid Base64 character at offset 0"},  // the URL-safe alphabet
      {"Zm9v Zm9v", "invalid Base64 length 9: not a multiple of 4"},
      {"Zm9\nYmFy", "invalid Base64 character at offset 3"},
      {"Zm9vYmE\n", "invalid Base64 character at offset 7"},
      {std::string_view("Zm\0v", 4), "invalid Base64 character at offset 2"},
      {"Zm9\xC3", "invalid Base64 character at offset 3"},
  };
  // Each refusal must match its sentence word for word, offset included.
  for (const auto& [text, error] : cases) {
    const auto decoded = base64::decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), error) << text;
  }
}

}  // namespace
