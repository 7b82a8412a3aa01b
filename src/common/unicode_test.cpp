#include "common/unicode.h"

#include <gtest/gtest.h>

namespace {

TEST(Unicode, UpperCaseIsTheFullMappingWithoutLocale) {
  struct Case {
    const char* what;
    std::string_view text;
    std::string_view upper;
  };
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

TEST(Unicode, AppendUpperAddsToWhatIsThere) {
  std::string out = "x";
  unicode::append_upper(out, U'\u00DF');
  unicode::append_upper(out, U'7');
  EXPECT_EQ(out, "xSS7");
}

}  // namespace
