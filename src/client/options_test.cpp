/*
 * Tests the option checks and helpers by their exact results. validate_command_options runs
 * against tables of refused and accepted command lines with their precise messages. parse_options
 * is tested for values, flags and repeats, revision_value for where numbers give way to strings,
 * and comma_list for trimming and refusal. Each table test loops over its cases and tags failures
 * with the command or input, so the failing row can be found.
 */
#include "client/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One expected refusal: the command, its arguments and the exact error text.
struct Refusal {
  std::string command;
  std::vector<std::string> args;
  std::string message;
};

TEST(ValidateCommandOptions, RefusesWithTheExactMessage) {
  // Names are matched exactly, so a capitalised name is unknown, and so are names that have no
  // table row, such as mcp and help. doctor is known but takes only --compact and --client.
  const std::vector<Refusal> cases = {
      {"frobnicate", {"--x"}, "unknown command frobnicate"},
      {"Status", {}, "unknown command Status"},
      {"mcp", {}, "unknown command mcp"},
      {"help", {}, "unknown command help"},
      {"doctor", {"--target", "2"}, "doctor does not accept --target"},
      {"status", {"target"}, "unexpected argument target"},
      {"status", {"-t"}, "unexpected argument -t"},
      {"status", {"-"}, "unexpected argument -"},
      {"status", {"--"}, "status does not accept --"},
      {"close", {"--force", "yes"}, "unexpected argument yes"},
      {"open", {"--Path", "a.docx"}, "open does not accept --Path"},
      {"open", {"--path", "a.docx", "--format", "docx"}, "open does not accept --format"},
      {"open", {"--path", "a.docx", "--access", "read"}, "open does not accept --access"},
      {"open", {"--path=a.docx"}, "open does not accept --path=a.docx"},
      {"close", {"--force=1"}, "close does not accept --force=1"},
      {"open", {"--target", "1"}, "open does not accept --target"},
      {"new", {"--target", "1"}, "new does not accept --target"},
      {"feedback", {"--target", "1"}, "feedback does not accept --target"},
      {"status", {"--target"}, "--target needs a value"},
      {"status", {"--target", "   "}, "--target needs a value"},
      {"status", {"--target", ""}, "--target needs a value"},
      {"status", {"--target", "\u00A0\u3000"}, "--target needs a value"},
      {"status", {"--target", "--compact"}, "--target needs a value"},
      {"status", {"--target", "--"}, "--target needs a value"},
      {"doctor", {"--client"}, "--client needs a value"},
      // The first fault ends the walk.
      {"status", {"--bogus", "--target"}, "status does not accept --bogus"},
      {"save", {"--base-revision", "1", "x"}, "unexpected argument x"},
  };
  // ASSERT_FALSE ends the test before error() is called on a result that holds no error.
  for (const auto& c : cases) {
    auto result = options::validate_command_options(c.command, c.args);
    ASSERT_FALSE(result) << c.command << " " << c.message;
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST(ValidateCommandOptions, AcceptsWhatTheTableLists) {
  // Values starting with a single dash pass, since only a leading "--" marks an option.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"doctor", {"--client", "me/1.0", "--compact"}},
      {"status", {"--target", "-"}},
      {"status", {"--target", "-5"}},
      {"status", {"--target", "-x", "--client", "a"}},
      {"close", {"--force", "--target", "2"}},
      {"manifest", {"--full", "--types", "a,b", "--groups", "g", "--target", "1"}},
      {"execute",
       {"--commands", "[]", "--file", "f", "--request", "{}", "--request-file", "r", "--options",
        "{}", "--base-revision", "1", "--summary", "s", "--diagnostics", "--operation-id", "o"}},
      {"save-verified",
       {"--path", "p", "--close-after-verified", "--required-checks", "a", "--base-revision", "3"}},
      {"feedback",
       {"--title", "t", "--description", "d", "--type", "bug", "--contact", "c", "--compact"}},
      {"clone", {"--path", "p", "--operation-id", "o", "--base-revision", "1"}},
      {"register-media", {"--path", "p", "--target", "t"}},
      // Validation does not look for duplicates; parsing does.
      {"status", {"--target", "1", "--target", "2"}},
      // Bytes that are not UTF-8 are no white space, even where a careless decoder would read
      // a space (an overlong form) or a no-break space (a lead byte before an ASCII space).
      {"status", {"--target", "\xC0\xA0"}},
      {"status", {"--target", "\xC2 "}},
  };
  for (const auto& [command, args] : cases)
    EXPECT_TRUE(options::validate_command_options(command, args)) << command;
}

// The target keeps its surrounding spaces because values are stored exactly as typed, and "-" is
// read as an ordinary value for --path.
TEST(ParseOptions, ReadsValuesAndFlags) {
  std::vector<std::string> args = {"--target", " 3 ",       "--force", "--client",
                                   "me/2",     "--compact", "--path",  "-"};
  auto parsed = options::parse_options(args);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->target, " 3 ");
  EXPECT_EQ(parsed->client, "me/2");
  EXPECT_EQ(parsed->path, "-");
  EXPECT_TRUE(parsed->force);
  EXPECT_TRUE(parsed->compact);
  EXPECT_FALSE(parsed->full);
  // summary was never given, so it stays absent.
  EXPECT_FALSE(parsed->summary);
}

TEST(ParseOptions, RefusesAnOptionGivenTwice) {
  // The third case shows that options given in between do not hide a repeat.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--target", "1", "--target", "2"}, "duplicate option --target"},
      {{"--compact", "--compact"}, "duplicate option --compact"},
      {{"--client", "a", "--force", "--client", "a"}, "duplicate option --client"},
  };
  for (const auto& [args, message] : cases) {
    auto parsed = options::parse_options(args);
    ASSERT_FALSE(parsed) << message;
    EXPECT_EQ(parsed.error(), message);
  }
  // A value that happens to repeat an option's text is not an option.
  std::vector<std::string> value_repeat = {"--summary", "x", "--operation-id", "x"};
  EXPECT_TRUE(options::parse_options(value_repeat));
}

TEST(RevisionValue, NumbersUpToTwoToTheFiftyThreeMinusOne) {
  using nlohmann::json;
  // The large rows pin the edge. 2^53 - 1 is the last number, and one more becomes text. The
  // 64-bit maximum and one past it also stay text, showing that the value does not wrap around.
  const std::vector<std::pair<std::string, json>> cases = {
      {"0", 0},
      {"007", 7},
      {"12", 12},
      {"9007199254740991", 9007199254740991ULL},
      {"9007199254740992", "9007199254740992"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},
      {"-1", "-1"},
      {"+1", "+1"},
      {"1.5", "1.5"},
      {"1e3", "1e3"},
      {"abc", "abc"},
      {"12a", "12a"},
      {" 1", " 1"},
      {"", ""},
  };
  // The second check tells a string such as "7" apart from the number it spells.
  for (const auto& [text, expected] : cases) {
    json value = options::revision_value(text);
    EXPECT_EQ(value, expected) << text;
    EXPECT_EQ(value.is_string(), expected.is_string()) << text;
  }
}

TEST(CommaList, TrimsAndDropsEmptyItems) {
  // Blank items and the empty piece after the trailing comma are dropped.
  auto items = options::comma_list(" a , b ,, ", "--types");
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<std::string>{"a", "b"}));
  items = options::comma_list("a,a", "--groups");
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<std::string>{"a", "a"}));

  // Inputs that leave no item, including one made only of a Unicode space, are refused with the
  // option's name in the message.
  for (std::string value : {",", " , ", "", "\u2003"}) {
    auto refused = options::comma_list(value, "--types");
    ASSERT_FALSE(refused) << value;
    EXPECT_EQ(refused.error(), "--types needs at least one comma-separated value");
  }
  // The message uses whatever option name is passed in.
  EXPECT_EQ(options::comma_list(",", "--groups").error(),
            "--groups needs at least one comma-separated value");
}

}  // namespace
