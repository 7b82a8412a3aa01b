// The document-service commands as the page calls them: the viewer's window policy under a real
// window manager, service results whose files become loadable through the asset scheme, calls that
// wait for replies without holding threads, and an exit that does not wait for them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/files.h"
#include "support/page_driver.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "webview/asset_scheme.h"

namespace {

using nlohmann::json;
using test_support::PageDriver;

class DocumentServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("FAKE_DOCSVC_DIR", logs_.path().c_str(), 1); }

  static json invoke(PageDriver& d, const std::string& command, const json& args) {
    return d.settle("penvora.invoke(" + json(command).dump() + ", " + args.dump() + ")");
  }
  static bool main_fullscreen(PageDriver& d) {
    return d.app()
        .run_on_main([&] { return d.app().window("main")->is_fullscreen(); })
        .value_or(false);
  }
  static json policy(const std::string& document, std::optional<bool> fullscreen, bool release) {
    json args{{"documentId", document}, {"documentIndex", 0}, {"release", release}};
    if (fullscreen) args["fullscreen"] = *fullscreen;
    return args;
  }

  std::string requests() const { return test_support::read_file(logs_.path() / "requests.log"); }
  // The fake ends every line it logs with a line feed.
  static std::size_t lines(const std::filesystem::path& path) {
    return static_cast<std::size_t>(std::ranges::count(test_support::read_file(path), '\n'));
  }
  static constexpr auto npos = std::string::npos;

  test_support::TempDir logs_{"docservice-e2e"};
};

TEST_F(DocumentServiceE2E, WindowPolicyAnswersTheStateTheWindowManagerApplied) {
  test_support::run_program({}, [&](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    ASSERT_FALSE(main_fullscreen(d));
    auto applied = [](bool fullscreen, bool protected_requested) {
      return json{{"ok",
                   {{"captureProtection", "unavailable"},
                    {"fullscreen", fullscreen},
                    {"protectedRequested", protected_requested}}}};
    };
    EXPECT_EQ(invoke(d, "profile_service_window_policy", policy("first", true, false)),
              applied(true, false));
    EXPECT_TRUE(main_fullscreen(d));
    // A second document's policy without a full-screen wish leaves the window as it is.
    EXPECT_EQ(invoke(d, "profile_service_window_policy", policy("protected-second", {}, false)),
              applied(true, true));
    const json released{{"ok", {{"released", true}}}};
    EXPECT_EQ(invoke(d, "profile_service_window_policy", policy("first", {}, true)), released);
    EXPECT_TRUE(main_fullscreen(d));
    EXPECT_EQ(invoke(d, "profile_service_window_policy", policy("protected-second", {}, true)),
              released);
    EXPECT_FALSE(main_fullscreen(d));

    std::ifstream requests(logs_.path() / "requests.log");
    std::string first;
    std::getline(requests, first);
    EXPECT_EQ(json::parse(first)["params"],
              (json{{"documentId", "first"}, {"documentIndex", 0}, {"operation", "read"}}));
  });
}

TEST_F(DocumentServiceE2E, ServiceFilesLoadThroughTheAssetSchemeUntilRevoked) {
  test_support::run_program({}, [&](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    auto data = d.app().paths().app_data_dir();
    ASSERT_TRUE(data);
    const auto sessions = std::filesystem::path(*data) / "document-service" / "sessions";
    std::filesystem::create_directories(sessions / "s1");
    const std::string page = (sessions / "s1" / "page.txt").string();
    const std::string ungranted = (sessions / "s1" / "ungranted.txt").string();
    std::ofstream(page) << "page";
    std::ofstream(ungranted) << "ungranted";

    // The fake echoes its parameters as the result, so the test names the files to grant.
    EXPECT_EQ(invoke(d, "profile_service_call",
                     {{"method", "echo"}, {"params", {{"hostFiles", {page}}}}}),
              (json{{"ok", {{"hostFiles", {page}}}}}));
    ASSERT_TRUE(d.open_asset_probe(ungranted));
    auto status = [&] {
      return d.settle("fetch(" + json(wv::asset_url(page)).dump() + ").then((r) => r.status)",
                      "asset-probe");
    };
    EXPECT_EQ(status(), (json{{"ok", 200}}));

    EXPECT_TRUE(invoke(d, "profile_service_call",
                       {{"method", "echo"}, {"params", {{"revokeFiles", {page}}}}})
                    .contains("ok"));
    EXPECT_EQ(status(), (json{{"ok", 403}}));
  });
}

// How much longer than a program with no call waiting, measured in the same run, the program may
// take to end once asked: a busy machine slows both, and the bound stays far below the 180-second
// reply time-out that a hang would show.
constexpr int kExitSlowdown = 4;
constexpr auto kExitMargin = std::chrono::seconds(10);

TEST_F(DocumentServiceE2E, ExitFailsACallWaitingOnASideProgramWhoseHelperHoldsItsOutput) {
  std::chrono::steady_clock::time_point asked;
  test_support::run_program({}, [&](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    asked = std::chrono::steady_clock::now();
  });
  const auto plain_exit = std::chrono::steady_clock::now() - asked;
  test_support::run_program({}, [&](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    // The helper holds the side program's output, so the output does not end when the side
    // program does.
    ASSERT_TRUE(invoke(d, "profile_service_call", {{"method", "helper"}, {"params", nullptr}})
                    .contains("ok"));
    ASSERT_TRUE(
        d.eval("(penvora.invoke('profile_service_call', {method: 'hold', params: 1}), "
               "null)"));
    ASSERT_TRUE(test_support::wait_for([&] { return requests().find("\"hold\"") != npos; }));
    asked = std::chrono::steady_clock::now();
  });
  const auto took = std::chrono::steady_clock::now() - asked;
  std::ifstream pid_file(logs_.path() / "helper.pid");
  int helper = 0;
  pid_file >> helper;
  if (helper > 0) ::kill(helper, SIGKILL);
  EXPECT_LT(took, test_support::prompt_bound(plain_exit, kExitSlowdown, kExitMargin));
  // Nothing started another side program on the way out.
  EXPECT_EQ(lines(logs_.path() / "starts.log"), 1u);
}

TEST_F(DocumentServiceE2E, CallsWaitingForRepliesHoldNoThread) {
  // More calls than the task and blocking pools have threads (64 blocking workers at most) wait
  // for the side program at once, and another call is still answered meanwhile.
  constexpr int kWaiting = 80;
  test_support::run_program({}, [&](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    ASSERT_TRUE(
        d.eval("(window.held = Promise.all(Array.from({length: " + std::to_string(kWaiting) +
               "}, () => penvora.invoke('profile_service_call', "
               "{method: 'hold', params: null}))), null)"));
    ASSERT_TRUE(test_support::wait_for([&] {
      const auto text = requests();
      return std::count(text.begin(), text.end(), '\n') >= kWaiting;
    }));
    EXPECT_EQ(invoke(d, "profile_service_call", {{"method", "echo"}, {"params", "answered"}}),
              (json{{"ok", "answered"}}));
    EXPECT_EQ(invoke(d, "profile_service_call", {{"method", "release"}, {"params", nullptr}}),
              (json{{"ok", nullptr}}));
    const auto held = d.settle("window.held.then((ids) => ids.length)");
    EXPECT_EQ(held, (json{{"ok", kWaiting}}));
  });
}

}  // namespace
