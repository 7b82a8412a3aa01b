/*
 * Drives `build_request` through the same validate-then-parse steps that `run` uses, without
 * reaching the app. It checks the op and params of each command, the first missing-option refusal,
 * the canonical path register-media sends, and the filled-in usage text.
 */
#include "client/client_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using nlohmann::json;

// Any read of standard input fails the test, since no case here passes "-".
const params::StdinReader kNoStdin = []() -> std::expected<std::string, std::string> {
  ADD_FAILURE() << "standard input read";
  return std::unexpected("no stdin");
};

// Prefixes a refusal with the step that gave it, so a failure shows whether validation, parsing or
// building refused.
[[nodiscard]] std::expected<client_run::ControlRequest, std::string> build(
    const std::string& command, std::vector<std::string> args) {
  auto valid = options::validate_command_options(command, args);
  if (!valid) return std::unexpected("validation: " + valid.error());
  auto parsed = options::parse_options(args);
  if (!parsed) return std::unexpected("parsing: " + parsed.error());
  return client_run::build_request(command, *parsed, kNoStdin);
}

// One row of the table below: the command and its arguments, with the op and params expected.
struct Sent {
  std::string command;
  std::vector<std::string> args;
  std::string op;
  json params;
};

TEST(BuildRequest, OperationAndParamsOfEachCommand) {
  // Needed for the relative-path case, whose expected path is the current directory plus
  // "/rel/a.docx".
  const std::string cwd = std::filesystem::current_path().string();
  const std::vector<Sent> cases = {
      {"status", {}, "status", json::object()},
      {"status", {"--target", "t1"}, "status", {{"target", "t1"}}},
      {"open", {"--path", "/d/a.docx"}, "open", {{"path", "/d/a.docx"}}},
      {"open", {"--path", "rel/a.docx"}, "open", {{"path", cwd + "/rel/a.docx"}}},
      {"new", {"--format", "docx"}, "new", {{"format", "docx"}}},
      {"manifest", {"--target", "2"}, "manifest", {{"target", "2"}}},
      {"can", {"--type", "text.insert"}, "can", {{"commandType", "text.insert"}}},
      {"execute",
       {"--commands", "[]", "--target", "3"},
       "execute",
       {{"commands", json::array()}, {"target", "3"}}},
      {"operation", {"--operation-id", "op1"}, "operation", {{"operationId", "op1"}}},
      {"undo", {"--target", "1"}, "undo", {{"target", "1"}}},
      {"redo", {}, "redo", json::object()},
      {"save", {"--base-revision", "12"}, "save", {{"baseRevision", 12}}},
      {"save", {"--base-revision", "12a"}, "save", {{"baseRevision", "12a"}}},
      {"clone",
       {"--path", "/c", "--operation-id", "o", "--base-revision", "4"},
       "document.clone",
       {{"baseRevision", 4}, {"operationId", "o"}, {"path", "/c"}}},
      {"save-as",
       {"--path", "/n.docx", "--target", "1"},
       "saveAs",
       {{"path", "/n.docx"}, {"target", "1"}}},
      {"save-verified", {}, "save-verified", {{"closeAfterVerified", false}}},
      {"save-verified",
       {"--path", "/v", "--close-after-verified", "--required-checks", "package, reimport,"},
       "save-verified",
       {{"closeAfterVerified", true},
        {"path", "/v"},
        {"requiredChecks", {"package", "reimport", ""}}}},
      {"export",
       {"--path", "/e.pdf", "--format", "pdf", "--base-revision", "9"},
       "export",
       {{"baseRevision", 9}, {"format", "pdf"}, {"path", "/e.pdf"}}},
      {"feedback",
       {"--title", "T", "--description", "D"},
       "feedback",
       {{"description", "D"}, {"title", "T"}}},
      {"feedback",
       {"--title", "T", "--description", "D", "--type", "idea", "--contact", "c@x"},
       "feedback",
       {{"contact", "c@x"}, {"description", "D"}, {"title", "T"}, {"type", "idea"}}},
      {"close", {}, "close", {{"force", false}}},
      {"close", {"--force"}, "close", {{"force", true}}},
      {"select-tab", {"--target", "3"}, "selectTab", {{"target", "3"}}},
  };
  // ASSERT stops the test at the first command that fails to build, and the command name is
  // printed with the error.
  for (const auto& c : cases) {
    auto request = build(c.command, c.args);
    ASSERT_TRUE(request) << c.command << ": " << request.error();
    EXPECT_EQ(request->op, c.op) << c.command;
    // JSON objects compare by content, so the key order written in the expected params does not
    // matter.
    EXPECT_EQ(request->params, c.params) << c.command;
  }
}

TEST(BuildRequest, RequiredOptionsInTheirOrder) {
  // Each row gives the first refusal expected; the three export rows show that `--path` is checked
  // before `--format`.
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
      {"open", {}, "open needs --path"},
      {"new", {}, "new needs --format"},
      {"can", {}, "can needs --type"},
      {"operation", {}, "operation needs --operation-id"},
      {"save-as", {}, "save-as needs --path"},
      {"export", {"--format", "pdf"}, "export needs --path"},
      {"export", {"--path", "/x"}, "export needs --format"},
      {"export", {}, "export needs --path"},
      {"register-media", {}, "register-media needs --path"},
      {"feedback", {"--description", "d"}, "feedback needs --title"},
      {"feedback", {"--title", "t"}, "feedback needs --description"},
      {"select-tab", {}, "select-tab needs --target"},
      {"clone", {"--path", "/c"}, "clone needs --operation-id"},
      {"clone", {"--operation-id", "o"}, "clone needs --path"},
      {"clone", {}, "clone needs --path"},
      {"manifest", {"--types", ","}, "--types needs at least one comma-separated value"},
      {"execute", {}, "execute needs --commands or --file"},
      {"register-media",
       {"--path", "/nonexistent/penvora/media.png"},
       "could not resolve /nonexistent/penvora/media.png: No such file or directory (os error 2)"},
  };
  // Only the message is compared, so a reworded refusal fails here even when the right option is
  // named.
  for (const auto& [command, args, message] : cases) {
    auto request = build(command, args);
    ASSERT_FALSE(request) << command;
    EXPECT_EQ(request.error(), message);
  }
}

TEST(BuildRequest, RegisterMediaSendsTheCanonicalPath) {
  // The process id in the directory name keeps parallel runs of this test from sharing files.
  auto dir =
      std::filesystem::temp_directory_path() / ("penvora-media-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "pic.png") << "x";
  // The symlink and the `sub/..` spelling are two different routes to the same file.
  std::filesystem::create_symlink(dir / "pic.png", dir / "link.png");
  auto canonical = std::filesystem::canonical(dir / "pic.png").string();

  // Both spellings must send the one canonical path, alongside the target added after the table.
  for (auto path : {dir / "sub" / ".." / "pic.png", dir / "link.png"}) {
    auto request = build("register-media", {"--path", path.string(), "--target", "t"});
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->op, "mediaRegister");
    EXPECT_EQ(request->params, json({{"source", {{"path", canonical}}}, {"target", "t"}}));
  }
  std::filesystem::remove_all(dir);
}

TEST(Usage, FillsTheNamesAndKeepsTheLayout) {
  std::string text = client_run::usage();
  // The em dash and the filled-in names pin the first line of the template exactly.
  EXPECT_TRUE(text.starts_with("penvora \u2014 drive an open artifact in Penvora\n\nUSAGE\n"));
  EXPECT_TRUE(text.ends_with("\nCLI control is on for as long as the app runs.\n"));
  // Confirms that no placeholder survives in the finished text.
  EXPECT_EQ(text.find('{' + std::string("app}")), std::string::npos);
  EXPECT_EQ(text.find('{' + std::string("cli}")), std::string::npos);
  EXPECT_NE(text.find("    echo '[{\"type\":\"context.get\"}]' | penvora execute --commands -\n"),
            std::string::npos);
  // The 30 and 31 spaces fix the indentation of the wrapped description lines exactly as the
  // template has them.
  EXPECT_NE(
      text.find("\n" + std::string(30, ' ') + "Verify and copy without changing the source\n"),
      std::string::npos);
  EXPECT_NE(text.find("\n" + std::string(31, ' ') + "Read a remembered operation status\n"),
            std::string::npos);
}

}  // namespace
