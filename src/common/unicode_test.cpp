/*
 * Table-driven checks of the unicode functions: upper-casing against the full, locale-free
 * mapping, including multi-scalar results and U+FFFD for ill-formed input; the White_Space set
 * scalar by scalar, beside near neighbours; trimming from either or both ends; and the UTF-16
 * length. Each case carries a label or its own text, so a failing expectation names it.
 */
#include "common/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(Unicode, UpperCaseIsTheFullMappingWithoutLocale) {
  struct Case {
    const char* what;
    std::string_view text;
    std::string_view upper;
  };
  // Each expected value is the exact byte string upper must produce. Cases whose result is longer
  // than their input check that the full mapping is used rather than a one-to-one one. The last
  // three check that one replacement stands for each ill-formed subpart: a stray byte or a
  // cut-short sequence gives one, an encoded surrogate gives three.
  const Case cases[] = {
      {"ASCII letters only", "abc XYZ 09 _-~", "ABC XYZ 09 _-~"},
      {"empty", "", ""},
      {"i is I, never the dotted capital", "i", "I"},
      {"dotless i", "\xC4\xB1", "I"},
      {"dotted capital I stays", "\xC4\xB0", "\xC4\xB0"},
      {"sharp s becomes two letters", "\xC3\x9F", "SS"},
      {"capital sharp s stays", "\xE1\xBA\x9E", "\xE1\xBA\x9E"},
      {"sigma and final sigma", "\xCF\x83\xCF\x82", "\xCE\xA3\xCE\xA3"},
      {"ligature fi", "\xEF\xAC\x81", "FI"},
      {"n preceded by apostrophe", "\xC5\x89",
       "\xCA\xBC"
       "N"},
      {"iota with dialytika and tonos: three scalars", "\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},
      {"title-case digraph", "\xC7\x85", "\xC7\x84"},
      {"micro sign", "\xC2\xB5", "\xCE\x9C"},
      {"y with diaeresis leaves Latin-1", "\xC3\xBF", "\xC5\xB8"},
      {"Latin Extended-A pairs", "\xC4\x81\xC4\x82\xC4\x83", "\xC4\x80\xC4\x82\xC4\x82"},
      {"Georgian Mkhedruli", "\xE1\x83\x90", "\xE1\xB2\x90"},
      {"Cherokee small letter", "\xEA\xAD\xB0", "\xE1\x8E\xA0"},
      {"Deseret, four bytes", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},
      {"no case", "\xE4\xB8\xAD\xCE\xA9", "\xE4\xB8\xAD\xCE\xA9"},
      {"a stray byte is one replacement",
       "a\xFF"
       "b",
       "A\xEF\xBF\xBD"
       "B"},
      {"a sequence cut short is one replacement", "\xC3", "\xEF\xBF\xBD"},
      {"a surrogate is three replacements",
       "\xED\xA0\x80"
       "x",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "X"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::upper(c.text), c.upper) << c.what;
}

// append_upper must keep what out already holds and add after it, including the two-letter result
// of the first scalar.
TEST(Unicode, AppendUpperAddsToWhatIsThere) {
  std::string out = "x";
  unicode::append_upper(out, U'\u00DF');
  unicode::append_upper(out, U'7');
  EXPECT_EQ(out, "xSS7");
}

TEST(Unicode, WhiteSpaceIsExactlyTheWhiteSpaceProperty) {
  // Every scalar of the property, and the neighbours and look-alikes that are not in it.
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Neighbours just outside each range listed in white, plus characters outside the property such
  // as the zero-width space U+200B, all of which must be rejected.
  const char32_t not_white[] = {0x00,   0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x84,
                                0x86,   0x9F,   0xA1,   0x180E, 0x1FFF, 0x200B, 0x200C,
                                0x2027, 0x202A, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD};
  for (char32_t c : white)
    EXPECT_TRUE(unicode::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c : not_white)
    EXPECT_FALSE(unicode::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Unicode, TrimsWhiteSpaceAndNothingElse) {
  struct Case {
    const char* what;
    std::string_view text;
    std::string_view start;  // trim_start
    std::string_view end;    // trim_end
    std::string_view both;   // trim
  };
  // The ill-formed cases check that a trim stops at bytes that do not form a whole well-formed
  // sequence: a lead byte followed by a space, overlong encodings, or a sequence cut short. This
  // way no returned view starts or ends mid-sequence.
  const Case cases[] = {
      {"empty", "", "", "", ""},
      {"only blanks", " \t\r\n", "", "", ""},
      {"ASCII blanks", " \tx y\n", "x y\n", " \tx y", "x y"},
      {"inner blanks stay", "a \u3000 b", "a \u3000 b", "a \u3000 b", "a \u3000 b"},
      {"no-break and ideographic spaces", "\u00A0x\u3000", "x\u3000", "\u00A0x", "x"},
      {"line and paragraph separators", "\u2028x\u2029", "x\u2029", "\u2028x", "x"},
      {"next line, two bytes", "\u0085x\u0085", "x\u0085", "\u0085x", "x"},
      {"zero-width space is kept", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B",
       "\u200Bx\u200B"},
      {"four-byte character at the ends", " \U0001F600 ", "\U0001F600 ", " \U0001F600",
       "\U0001F600"},
      {"a lone continuation byte is not white space", "\x85x\x85", "\x85x\x85", "\x85x\x85",
       "\x85x\x85"},
      // C2 20 would read as U+00A0 if its second byte were not checked.
      {"a lead byte before a space is kept", " \xC2 ", "\xC2 ", " \xC2", "\xC2"},
      {"overlong space is not white space", "\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0",
       "\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0"},
      {"a cut-short ideographic space at the end stays", "x \xE3\x80", "x \xE3\x80", "x \xE3\x80",
       "x \xE3\x80"},
  };
  // Each case runs all three functions on the same text, so the one-sided trims and the two-sided
  // one are held to agreeing answers.
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::trim_start(c.text), c.start) << c.what;
    EXPECT_EQ(unicode::trim_end(c.text), c.end) << c.what;
    EXPECT_EQ(unicode::trim(c.text), c.both) << c.what;
  }
}

TEST(Unicode, Utf16LengthCountsCodeUnits) {
  // Pairs of text and expected code units. Two-byte and three-byte scalars count 1 each and a
  // four-byte one counts 2, while U+FFFF and U+10000 pin the edge of the Basic Multilingual Plane.
  // Ill-formed input counts as its replacements.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"", 0},
      {"hello", 5},
      {"\u00E9\u00DF", 2},
      {"\u4E2D\u6587", 2},
      {"\U0001F600", 2},  // outside the Basic Multilingual Plane: a surrogate pair
      {"\uFFFF", 1},      // the last scalar of the plane
      {"\U00010000", 2},  // the first one past it
      {"a\u00E9\U0001F600z", 5},
      {"a\xFF", 2},         // a stray byte counts as its one replacement
      {"\xF0\x9F\x98", 1},  // so does a cut-short sequence
      {"\xED\xA0\x80", 3},  // and each byte of an encoded surrogate
  };
  for (const auto& [text, units] : cases) EXPECT_EQ(unicode::utf16_length(text), units) << text;
}

}  // namespace
