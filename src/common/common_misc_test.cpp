/*
 * Unit tests for small shared helpers: UTF-8 checking, replacement, cutting and decoding; error
 * text; fixed environments; percent, hex and ASCII handling; random bytes. Most are table-driven:
 * each row runs an input through the helper and compares the result, streaming the input on
 * failure so the failing row is named.
 */
#include <gtest/gtest.h>

#include "common/ascii.h"
#include "common/env.h"
#include "common/hex.h"
#include "common/os_error.h"
#include "common/random.h"
#include "common/utf8.h"

namespace {

// The number of replacement characters pins how ill-formed bytes are grouped: the overlong pair
// and the surrogate give one per byte, the cut-short sequence one in all, and the four-byte row
// four.
TEST(Utf8, ValidityAndLossyReplacement) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9\xF0\x9F\x98\x80", true, "\xC3\xA9\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98", false, "\xEF\xBF\xBD"},                          // cut short
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::valid(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8::lossy(c.in), c.lossy) << c.in;
  }
}

// A cut to a byte count ends between two characters, never inside one, and takes ill-formed
// bytes one unit at a time as they stand.
TEST(Utf8, PrefixWithinEndsBetweenCharacters) {
  struct Case {
    std::string_view in;
    std::size_t limit;
    std::string_view out;
  };
  // A limit of zero gives nothing, and a limit past the end returns the text whole.
  const Case cases[] = {
      {"report.txt", 6, "report"},
      {"abc", 10, "abc"},
      {"abc", 0, ""},
      {"\xE6\x96\x87\xE6\x96\x87", 5, "\xE6\x96\x87"},  // a three-byte character whole or not
      {"\xE6\x96\x87\xE6\x96\x87", 6, "\xE6\x96\x87\xE6\x96\x87"},
      {"a\xF0\x9F\x98\x80", 4, "a"},
      {"a\xFF\xFE", 2, "a\xFF"},  // an ill-formed byte is a unit of its own
      {"\xF0\x9F\x98z", 2, ""},   // so is a sequence cut short
      {"\xF0\x9F\x98z", 3, "\xF0\x9F\x98"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::prefix_within(c.in, c.limit), c.out) << c.in << " / " << c.limit;
  }
}

// The length tells a caller how far to step: a cut-short sequence is consumed whole, while an
// overlong lead byte is consumed alone so the next byte is read afresh.
TEST(Utf8, DecodeReadsOneScalarOrOneReplacement) {
  struct Case {
    std::string_view in;
    char32_t scalar;
    std::size_t length;
    bool well_formed;
  };
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9z", U'\u00E9', 2, true},
      {"\xE2\x80\x83", U'\u2003', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xFF", 0xFFFD, 1, false},
      {"\xF0\x9F\x98", 0xFFFD, 3, false},  // the whole cut-short sequence
      {"\xC0\xAF", 0xFFFD, 1, false},      // overlong: the lead byte alone
  };
  for (const auto& c : cases) {
    const auto decoded = utf8::decode(c.in);
    EXPECT_EQ(decoded.scalar, c.scalar) << c.in;
    EXPECT_EQ(decoded.length, c.length) << c.in;
    EXPECT_EQ(decoded.well_formed, c.well_formed) << c.in;
  }
}

// The expected text ties this test to the platform's own error descriptions and numbers.
TEST(OsError, DescriptionAndNumber) {
  EXPECT_EQ(os_error::text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error::text(111), "Connection refused (os error 111)");
}

// An empty value counts as set for get but not for non_empty; set returns the object itself, so
// calls chain as the last line does.
TEST(Env, FixedAndNonEmpty) {
  env::Fixed vars{{"A", "1"}, {"EMPTY", ""}};
  EXPECT_EQ(vars.get("A"), "1");
  EXPECT_EQ(vars.get("EMPTY"), "");
  EXPECT_EQ(vars.non_empty("EMPTY"), std::nullopt);
  EXPECT_EQ(vars.get("B"), std::nullopt);
  EXPECT_EQ(vars.set("B", "2").get("B"), "2");
}

}  // namespace

#include "common/percent.h"

namespace {
// decode_lenient keeps a malformed escape as literal text while decode refuses the whole input;
// hex digits of either case are accepted.
TEST(Percent, DecodesEscapes) {
  struct Case {
    std::string_view in;
    std::string_view lenient;
    std::optional<std::string_view> strict;
  };
  const Case cases[] = {
      {"a%2Fb%20c", "a/b c", "a/b c"}, {"%e4%B8%ad", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"100%", "100%", std::nullopt},  {"%4", "%4", std::nullopt},
      {"%zz1", "%zz1", std::nullopt},  {"%41%", "A%", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent::decode_lenient(c.in), c.lenient) << c.in;
    EXPECT_EQ(percent::decode(c.in), c.strict) << c.in;
  }
}

TEST(Percent, EncodeKeepsOnlyUnreservedBytes) {
  // Only letters, digits and "~-._" stay as they are; "%" itself becomes "%25", so the output
  // decodes back to exactly the input.
  EXPECT_EQ(percent::encode("/a b/\xC3\xA9~-._Zz09%"), "%2Fa%20b%2F%C3%A9~-._Zz09%25");
  EXPECT_EQ(percent::encode(""), "");
  EXPECT_EQ(percent::decode(percent::encode("\x01\xFF?#&")), "\x01\xFF?#&");
}

}  // namespace

TEST(Hex, TwoDigitsPerByteInTheOrderGiven) {
  const std::uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(hex::encode(bytes), "000fa5ff");
  EXPECT_EQ(hex::encode(bytes, hex::Letters::upper), "000FA5FF");
  EXPECT_EQ(hex::encode({}), "");
}

TEST(RandomBytes, FillsTheWholeBuffer) {
  // Two draws of 32 bytes agree only if the source is broken or the buffer was left untouched.
  std::array<std::uint8_t, 32> first{}, second{};
  ASSERT_TRUE(random_bytes::fill(first));
  ASSERT_TRUE(random_bytes::fill(second));
  EXPECT_NE(first, second);
  EXPECT_NE(first, (std::array<std::uint8_t, 32>{}));
}

TEST(Ascii, PrefixComparedWithoutCaseOfAsciiLettersOnly) {
  // An empty prefix matches any text, and a text shorter than the prefix never matches.
  EXPECT_TRUE(ascii::starts_with_ignoring_case("Content-Length: 5", "content-length:"));
  EXPECT_TRUE(ascii::starts_with_ignoring_case("abc", ""));
  EXPECT_FALSE(ascii::starts_with_ignoring_case("Content", "content-length:"));
  // Only A-Z fold: "\xC3\x89" (E with acute) is not "\xC3\xA9".
  EXPECT_FALSE(ascii::starts_with_ignoring_case("\xC3\x89t\xC3\xA9", "\xC3\xA9"));
}
