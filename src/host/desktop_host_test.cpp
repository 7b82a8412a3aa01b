/*
 * Checks which command-line arguments become launch documents and that each argument that is not
 * UTF-8 is dropped with exactly one line on standard error. Checks that the process's own command
 * line starts with the test binary. Checks that the command table matches names exactly, keeps the
 * first of two registrations, and that the built table holds the host's own commands.
 */
#include "host/desktop_host.h"

#include <gtest/gtest.h>

#include "host/command_table.h"
#include "webview/single_instance.h"

namespace {

TEST(Lib, LaunchDocumentsAreTheArgumentsThatAreNotOptions) {
  struct Case {
    std::vector<std::string> command_line;
    std::vector<std::string> documents;
  };
  // The loop starts after the program name, so an empty command line yields nothing. Only the
  // first character is tested: "x-y" and the empty argument stay, while "-", "--" and every option
  // go.
  const Case cases[] = {
      {{"penvora-app", "-v", "a.docx", "", "--open", "b.xlsx", "-"}, {"a.docx", "", "b.xlsx"}},
      {{"penvora-app"}, {}},
      {{}, {}},
      {{"penvora-app", "-", "--", "-x"}, {}},
      {{"penvora-app", "with space.pdf", "\xC3\xA9t\xC3\xA9.txt", "x-y"},
       {"with space.pdf", "\xC3\xA9t\xC3\xA9.txt", "x-y"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop_host::launch_documents(c.command_line), c.documents);
}

TEST(Lib, LaunchArgumentsThatAreNotUtf8AreLeftOutWithOneLineEach) {
  testing::internal::CaptureStderr();
  // "-\xff" starts with "-", so it is dropped as an option before the UTF-8 test and prints no
  // line; the two expected lines show the other names as compact JSON, with the newline escaped.
  const auto documents = desktop_host::launch_documents(std::vector<std::string>{
      "penvora-app", "a.docx", "\xff\xfe.txt", "-\xff", "b\nc\xC3.pdf", "\xC3\xA9.md"});
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_EQ(documents, (std::vector<std::string>{"a.docx", "\xC3\xA9.md"}));
  EXPECT_EQ(diagnostics,
            "host: not opening a launch argument that is not UTF-8 text: "
            "\"\xEF\xBF\xBD\xEF\xBF\xBD.txt\"\n"
            "host: not opening a launch argument that is not UTF-8 text: "
            "\"b\\nc\xEF\xBF\xBD.pdf\"\n");
}

TEST(Lib, OwnCommandLineStartsWithThisProgram) {
  auto args = wv::own_command_line();
  ASSERT_FALSE(args.empty());
  // The binary's name is expected to contain "penvora_host_test".
  EXPECT_NE(args[0].find("penvora_host_test"), std::string::npos);
}

TEST(CommandTable, NamesMatchExactlyAndTheFirstRegistrationStays) {
  command_table::CommandTable table;
  // Each handler answers its own number, so the two registrations below stay distinguishable.
  auto answer = [](int n) { return [n](wv::Call&) -> wv::Answer { return nlohmann::json(n); }; };
  EXPECT_TRUE(table.add("current_os_actor", wv::Mode::at_once, answer(1)));
  EXPECT_FALSE(table.add("current_os_actor", wv::Mode::task, answer(2)));
  ASSERT_NE(table.find("current_os_actor"), nullptr);
  // The mode of the first registration (at_once, not task) proves the second one was refused.
  EXPECT_EQ(table.find("current_os_actor")->mode, wv::Mode::at_once);
  // Near misses by case, a trailing or leading space, a prefix and the empty name must all fail.
  for (const char* near :
       {"Current_os_actor", "current_os_actor ", "current_os", " current_os_actor", ""})
    EXPECT_EQ(table.find(near), nullptr) << near;
  EXPECT_EQ(table.size(), 1u);
}

TEST(CommandTable, BuiltTableHoldsTheHostsOwnCommands) {
  // The table comes from the generated registration, so this holds only while the group defining
  // "confirm_quit" is in the build's list.
  auto table = command_table::build();
  ASSERT_NE(table.find("confirm_quit"), nullptr);
  EXPECT_EQ(table.find("confirm_quit")->mode, wv::Mode::at_once);
}

}  // namespace
