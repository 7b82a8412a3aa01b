#include "webview/single_instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/env.h"
#include "support/temp_dir.h"
#include "webview/builder.h"
#include "webview/detail/app_internal.h"
#include "webview/directory_instance.h"

namespace wv {
namespace {

TEST(SingleInstanceNames, AreValidBusNamesAndPathsForAnyIdentifier) {
  struct Case {
    const char* identifier;
    const char* name;
    const char* path;
  };
  const Case cases[] = {
      {"com.tavrex.vureri", "com.tavrex.vureri.SingleInstance",
       "/com/tavrex/vureri/SingleInstance"},
      {"my-app.2go", "my_app._2go.SingleInstance", "/my_app/_2go/SingleInstance"},
      {"app", "app.SingleInstance", "/app/SingleInstance"},
      {"a..b", "a._.b.SingleInstance", "/a/_/b/SingleInstance"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(single_instance_bus_name(c.identifier), c.name);
    EXPECT_EQ(single_instance_object_path(c.identifier), c.path);
    EXPECT_TRUE(g_dbus_is_name(single_instance_bus_name(c.identifier).c_str())) << c.identifier;
    EXPECT_TRUE(g_variant_is_object_path(single_instance_object_path(c.identifier).c_str()));
  }
}

// An application whose data lies in a temporary folder, with the single-instance plugin made the
// instance there. The test process has no session bus, so only the data directory's rule applies.
class SingleInstancePlugin : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1); }

  struct NoCommands final : CommandRegistry {
    bool add(CommandKind, std::string, Mode, CommandHandler) override { return true; }
  };

  // Builds the application with the plugin and initialises the plugin, as building does.
  App start(Builder& builder, SecondLaunchHandler handler) {
    builder.environment(environment_).identifier("com.tavrex.vureri");
    builder.plugin(single_instance_plugin(std::move(handler)));
    App app = builder.app();
    NoCommands commands;
    EXPECT_TRUE(app.core()->plugins.front()->init(app, commands));
    return app;
  }

  test_support::TempDir temp_{"single-instance"};
  env::Fixed environment_{{"XDG_DATA_HOME", temp_.path().string()}};
};

TEST_F(SingleInstancePlugin, TheApplicationAndThePluginDoNotKeepEachOtherAlive) {
  std::weak_ptr<detail::AppCore> core;
  {
    Builder builder;
    App app = start(builder, nullptr);
    core = app.core();
  }
  EXPECT_TRUE(core.expired());
}

// A launch handed over through the data directory counts as taken only once the main thread has
// run it; one that still waits for the main thread when the exit is requested is refused, so that
// its launcher tries again instead of ending as if the ending program had taken it.
TEST_F(SingleInstancePlugin, ALaunchIsTakenOnlyWhenItRunsBeforeTheExitIsRequested) {
  std::vector<std::vector<std::string>> handled;
  Builder builder;
  App app = start(builder, [&](App&, std::vector<std::string> args, std::string) {
    handled.push_back(std::move(args));
  });
  const auto dir = app.paths().app_data_dir();
  ASSERT_TRUE(dir);
  auto& core = *app.core();
  auto hand_over = [&](std::string document, std::chrono::milliseconds patience) {
    return DirectoryInstance::claim(
        *dir, [](Launch, auto) { return true; }, {{"penvora-app", std::move(document)}, "/"},
        patience);
  };

  std::atomic<bool> done = false;
  DirectoryInstance::Claim taken;
  std::thread launcher([&] {
    taken = hand_over("a.txt", std::chrono::seconds(10));
    done = true;
  });
  while (!done) g_main_context_iteration(nullptr, FALSE);
  launcher.join();
  EXPECT_EQ(taken.outcome, DirectoryInstance::Outcome::handed_over) << taken.error;
  EXPECT_EQ(handled, (std::vector<std::vector<std::string>>{{"penvora-app", "a.txt"}}));

  DirectoryInstance::Claim refused;
  std::thread late([&] { refused = hand_over("b.txt", std::chrono::milliseconds(500)); });
  // The launch waits for the main thread when the exit comes.
  while (core.posted.read()->jobs.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  core.request_exit(0);
  late.join();
  EXPECT_EQ(refused.outcome, DirectoryInstance::Outcome::unreachable);
  EXPECT_EQ(refused.error, "the running instance did not take the launch");
  // Its turn, should the main thread still come to it, runs nothing.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(handled.size(), 1u);
  // Launches that come later are refused at once.
  EXPECT_EQ(hand_over("c.txt", std::chrono::milliseconds(300)).outcome,
            DirectoryInstance::Outcome::unreachable);
}

}  // namespace
}  // namespace wv
