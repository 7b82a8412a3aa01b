/*
 * Checks the params functions: the shapes and refusals of the manifest and execute parameters,
 * reading from standard input and from files, absolute_destination, and parse_json. Options come
 * from the real parse_options, so each case is written as command-line arguments. Standard input
 * is faked, either by a reader that returns fixed text and counts calls or by one that fails the
 * test when it is called. Tests that touch files run in a new scratch directory made current for
 * that test, so relative names such as "-" and "request.json" resolve there.
 */
#include "client/params.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using nlohmann::json;

// A parse failure is recorded but does not stop the test; default Options stand in so the call
// under test still runs.
options::Options opts(std::initializer_list<std::string> args) {
  std::vector<std::string> list(args);
  auto parsed = options::parse_options(list);
  EXPECT_TRUE(parsed);
  return parsed.value_or(options::Options{});
}

// The text is copied into the reader, and each call adds one to *reads when a counter is given.
params::StdinReader stdin_giving(std::string text, int* reads = nullptr) {
  return [text, reads]() -> std::expected<std::string, std::string> {
    if (reads) ++*reads;
    return text;
  };
}

// Proves a case never touches standard input: any call records a failure.
const params::StdinReader kNoStdin = []() -> std::expected<std::string, std::string> {
  ADD_FAILURE() << "standard input read";
  return std::unexpected("no stdin");
};

// A scratch directory that is the current directory for the test's duration.
class InScratchDir : public ::testing::Test {
 protected:
  // The name joins the process id and the test name, so separate runs and separate tests never
  // share a directory.
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("penvora-params-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  // The old directory is restored first, so the process is not left inside the directory being
  // removed.
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }

  std::filesystem::path old_, dir_;
};

TEST(ManifestParams, Shapes) {
  // " x ,,y" shows that list items are trimmed and empty items dropped.
  const std::vector<std::pair<std::vector<std::string>, json>> cases = {
      {{}, json::object()},
      {{"--full"}, {{"full", true}}},
      {{"--types", "a,b", "--groups", "text"}, {{"groups", {"text"}}, {"types", {"a", "b"}}}},
      {{"--groups", " x ,,y"}, {{"groups", {"x", "y"}}}},
  };
  for (const auto& [args, expected] : cases) {
    auto parsed = options::parse_options(args);
    ASSERT_TRUE(parsed);
    auto p = params::manifest_params(*parsed);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, expected);
  }
}

// Each case expects the exact message, so these cases also pin which check comes first.
TEST(ManifestParams, Refusals) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      // --full is refused before the faulty groups are split.
      {{"--full", "--groups", ","}, "manifest --full cannot be combined with --types or --groups"},
      {{"--full", "--types", "x"}, "manifest --full cannot be combined with --types or --groups"},
      {{"--types", ",", "--groups", ","}, "--types needs at least one comma-separated value"},
      {{"--types", "a", "--groups", " , "}, "--groups needs at least one comma-separated value"},
  };
  for (const auto& [args, message] : cases) {
    auto parsed = options::parse_options(args);
    ASSERT_TRUE(parsed);
    auto p = params::manifest_params(*parsed);
    ASSERT_FALSE(p) << message;
    EXPECT_EQ(p.error(), message);
  }
}

// The cases cover: an empty --options dropped; flags winning over --options keys and merging with
// the rest; revision text kept or made a number; a byte-order mark among spaces; and, with
// duplicate keys, the last value kept.
TEST(ExecuteParams, BatchForm) {
  const std::vector<std::pair<std::vector<std::string>, json>> cases = {
      {{"--commands", "[]"}, {{"commands", json::array()}}},
      {{"--commands", "[]", "--options", "{}"}, {{"commands", json::array()}}},
      {{"--commands", "[]", "--options", R"({"baseRevision":1,"zoom":2})", "--base-revision", "7",
        "--diagnostics"},
       {{"commands", json::array()},
        {"options", {{"baseRevision", 7}, {"diagnostics", true}, {"zoom", 2}}}}},
      {{"--commands", "\"x\"", "--base-revision", "12x"},
       {{"commands", "x"}, {"options", {{"baseRevision", "12x"}}}}},
      {{"--commands", "5", "--base-revision", "0012", "--summary", "S", "--operation-id", "op"},
       {{"commands", 5},
        {"options", {{"baseRevision", 12}, {"operationId", "op"}, {"summary", "S"}}}}},
      {{"--commands", " \xEF\xBB\xBF {\"a\":1,\"a\":2} "}, {{"commands", {{"a", 2}}}}},
  };
  for (const auto& [args, expected] : cases) {
    auto parsed = options::parse_options(args);
    ASSERT_TRUE(parsed);
    // kNoStdin makes every case prove that no stdin read happened.
    auto p = params::execute_params(*parsed, kNoStdin);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, expected);
  }
}

// The counter is shared by both calls, so it reads 1 and then 2: exactly one read per "-". The
// failing reader's message must pass through unchanged.
TEST(ExecuteParams, StandardInputIsReadOnlyForAHyphen) {
  int reads = 0;
  auto p = params::execute_params(opts({"--commands", "-"}), stdin_giving("[1]\n", &reads));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, json({{"commands", {1}}}));
  EXPECT_EQ(reads, 1);

  p = params::execute_params(opts({"--request", "-"}),
                             stdin_giving(R"({"commands":null,"x":1})", &reads));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, json({{"commands", nullptr}, {"x", 1}}));
  EXPECT_EQ(reads, 2);

  auto refused = params::execute_params(opts({"--commands", "-"}),
                                        []() -> std::expected<std::string, std::string> {
                                          return std::unexpected("could not read stdin: x");
                                        });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not read stdin: x");
}

// request.json exists so that --request naming it reaches the regular-file refusal; the file "f"
// is never opened, since conflicts are refused first.
TEST_F(InScratchDir, ExecuteRefusals) {
  write("request.json", R"({"commands":[]})");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--request", "{}", "--request-file", "f"},
       "pass either --request or --request-file, not both"},
      {{"--request", "{}", "--summary", "s"},
       "a complete --request cannot be combined with command or execute-option flags"},
      {{"--request-file", "f", "--diagnostics"},
       "a complete --request cannot be combined with command or execute-option flags"},
      {{"--request", "request.json"},
       "--request expects inline JSON or '-'; use --request-file for a path"},
      {{"--request", "[]"}, "the execute request must be a JSON object"},
      {{"--request", R"({"command":1})"},
       "the execute request needs a \u201Ccommands\u201D property"},
      {{}, "execute needs --commands or --file"},
      {{"--commands", "[]", "--file", "f"}, "pass either --commands or --file, not both"},
      {{"--commands", "[]", "--options", "[]"}, "--options must be a JSON object"},
  };
  for (const auto& [args, message] : cases) {
    auto parsed = options::parse_options(args);
    ASSERT_TRUE(parsed);
    auto p = params::execute_params(*parsed, kNoStdin);
    ASSERT_FALSE(p) << message;
    EXPECT_EQ(p.error(), message);
  }

  // Only prefixes are compared, since the JSON reader's and the system's wording past them can
  // vary; with --file, "-" is a file name and not standard input.
  const std::vector<std::pair<std::vector<std::string>, std::string>> prefixes = {
      {{"--commands", "[]", "--options", "{oops"}, "--options is not valid JSON: "},
      {{"--commands", "[1,]"}, "the action batch is not valid JSON: "},
      {{"--request", "{"}, "the execute request is not valid JSON: "},
      {{"--file", "-"}, "could not read -: No such file or directory (os error 2)"},
      {{"--request-file", "missing.json"}, "could not read missing.json: No such file"},
  };
  for (const auto& [args, prefix] : prefixes) {
    auto parsed = options::parse_options(args);
    ASSERT_TRUE(parsed);
    auto p = params::execute_params(*parsed, kNoStdin);
    ASSERT_FALSE(p) << prefix;
    EXPECT_TRUE(p.error().starts_with(prefix)) << p.error();
  }
}

// The file named "-" begins with a byte-order mark, which parse_json drops; --target is not among
// the flags the request form refuses; the lone byte E9 is not valid UTF-8; and reading a directory
// fails after it has been opened.
TEST_F(InScratchDir, ExecuteReadsFiles) {
  write("-", "\xEF\xBB\xBF[{\"type\":\"context.get\"}]");
  write("request.json", R"({"commands":[],"options":{"z":1}})");
  write("latin1.json", "[\"\xE9\"]");

  auto p = params::execute_params(opts({"--file", "-", "--summary", "s"}), kNoStdin);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, json({{"commands", {{{"type", "context.get"}}}}, {"options", {{"summary", "s"}}}}));

  p = params::execute_params(opts({"--request-file", "request.json", "--target", "2"}), kNoStdin);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, json({{"commands", json::array()}, {"options", {{"z", 1}}}}));

  p = params::execute_params(opts({"--file", "latin1.json"}), kNoStdin);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "could not read latin1.json: stream did not contain valid UTF-8");

  std::filesystem::create_directory(dir_ / "adir");
  p = params::execute_params(opts({"--file", "adir"}), kNoStdin);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "could not read adir: Is a directory (os error 21)");
}

// The join resolves nothing, so ".." and "~" are kept as written.
TEST_F(InScratchDir, AbsoluteDestination) {
  EXPECT_EQ(params::absolute_destination("/tmp/a.docx"), "/tmp/a.docx");
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(params::absolute_destination("../a.docx"), cwd + "/../a.docx");
  EXPECT_EQ(params::absolute_destination("~/x"), cwd + "/~/x");
}

// Only one byte-order mark is dropped, so two marks fail; empty text is not valid JSON either.
TEST(ParseJson, ToleratesWhiteSpaceAndAByteOrderMark) {
  EXPECT_EQ(params::parse_json("\n\xEF\xBB\xBF \t{\"b\":1} \n", "x"), json({{"b", 1}}));
  auto refused = params::parse_json("\xEF\xBB\xBF\xEF\xBB\xBF{}", "the action batch");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the action batch is not valid JSON: "))
      << refused.error();
  refused = params::parse_json("", "--options");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("--options is not valid JSON: "));
}

}  // namespace
