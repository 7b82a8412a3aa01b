/*
 * Drives `run_open` and `run_save` against a backend that answers at once, inside a temporary
 * directory. It checks the answer given to the page and which paths end up in both the file scope
 * and the asset scope of an app made by `Builder`.
 */
#include "webview/plugin_dialog.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "webview/builder.h"

namespace wv::dialog_plugin {
namespace {

// Answers what the test put in as soon as it is asked, and remembers who asked.
class FakeBackend final : public Backend {
 public:
  // Left empty, this stands for a cancelled dialog; the same holds for `save_answer`.
  std::optional<std::vector<std::string>> open_answer;
  std::optional<std::string> save_answer;
  std::string last_parent;

  // `done` runs before `open` returns, so the helpers below can read the answer as soon as
  // `run_open` comes back.
  void open(const App&, const std::string& parent, const OpenRequest&, Picked done) override {
    last_parent = parent;
    done(open_answer);
  }
  void save(const App&, const std::string& parent, const SaveRequest&, Saved done) override {
    last_parent = parent;
    done(save_answer);
  }
  void message(const App&, const std::string&, const MessageRequest&, Confirmed done) override {
    done(true);
  }
  void close_all() override {}
};

class DialogTest : public ::testing::Test {
 protected:
  // Creates the folder the tests pick, along with a subfolder inside it.
  void SetUp() override { std::filesystem::create_directories(root_ + "/folder/inner"); }
  // A granted path must be allowed by both scopes; `in_neither` requires that neither scope allows
  // it, which is stricter than just "not in both".
  bool in_both(const std::string& path) {
    return app_.file_scope().is_allowed(path) && app_.asset_scope().is_allowed(path);
  }
  bool in_neither(const std::string& path) {
    return !app_.file_scope().is_allowed(path) && !app_.asset_scope().is_allowed(path);
  }
  nlohmann::json open(const std::string& parent, const OpenRequest& request) {
    // The sentinel tells a callback that never ran apart from a null answer.
    nlohmann::json answer = "unanswered";
    run_open(app_, backend_, parent, request, [&](nlohmann::json given) { answer = given; });
    return answer;
  }
  nlohmann::json save(const std::string& parent, const SaveRequest& request) {
    nlohmann::json answer = "unanswered";
    run_save(app_, backend_, parent, request, [&](nlohmann::json given) { answer = given; });
    return answer;
  }

  // Members are initialised in declaration order, so `temp_` must come before `root_`, and
  // `builder_` before `app_`.
  test_support::TempDir temp_{"dialog-plugin"};
  const std::string root_ = temp_.path().string();
  Builder builder_;
  App app_ = builder_.app();
  FakeBackend backend_;
};

// A picked folder grants every path below it, even ones that don't exist. A sibling file, or a
// ".." that climbs out of the folder, stays out of both scopes.
TEST_F(DialogTest, PickedFilesAndFoldersAreGrantedIntoBothScopes) {
  backend_.open_answer = std::vector<std::string>{root_ + "/a.md", root_ + "/folder"};
  auto answer = open("document-2", OpenRequest{.multiple = true});
  EXPECT_EQ(answer, nlohmann::json({root_ + "/a.md", root_ + "/folder"}));
  EXPECT_EQ(backend_.last_parent, "document-2");
  EXPECT_TRUE(in_both(root_ + "/a.md"));
  EXPECT_TRUE(in_both(root_ + "/folder/inner/deep.png"));
  EXPECT_TRUE(in_neither(root_ + "/b.md"));
  EXPECT_TRUE(in_neither(root_ + "/folder/../b.md"));

  // Without `multiple`, a single pick is answered as one string rather than a list.
  backend_.open_answer = std::vector<std::string>{root_ + "/c.md"};
  EXPECT_EQ(open("main", OpenRequest{}), nlohmann::json(root_ + "/c.md"));

  backend_.save_answer = root_ + "/new.md";
  EXPECT_EQ(save("main", SaveRequest{}), nlohmann::json(root_ + "/new.md"));
  EXPECT_TRUE(in_both(root_ + "/new.md"));
}

// A cancel answers null for both open and save, and the folder the tests picked elsewhere is not
// granted.
TEST_F(DialogTest, ACancelledDialogAnswersNullAndGrantsNothing) {
  backend_.open_answer.reset();
  backend_.save_answer.reset();
  EXPECT_TRUE(open("main", OpenRequest{.multiple = true}).is_null());
  EXPECT_TRUE(save("main", SaveRequest{}).is_null());
  EXPECT_TRUE(in_neither(root_ + "/folder"));
}

}  // namespace
}  // namespace wv::dialog_plugin
