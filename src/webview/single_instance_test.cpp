#include "webview/single_instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

  // Builds the application with a handler that records, in `handled_`, each launch the main thread
  // runs.
  App start_recording(Builder& builder) {
    return start(builder, [this](App&, std::vector<std::string> args, std::string) {
      handled_.push_back(std::move(args));
    });
  }

  // Hands the launch of `document` to the instance of `app`, as a later start of the program does.
  static DirectoryInstance::Claim hand_over(const App& app, std::string document,
                                            std::chrono::milliseconds patience) {
    return DirectoryInstance::claim(
        app.paths().app_data_dir().value(), [](Launch, auto) { return true; },
        {{"penvora-app", std::move(document)}, "/"}, patience);
  }

  // Hands the launch of `document` over from a thread of its own while this thread serves the main
  // loop, until the launcher has its answer.
  static DirectoryInstance::Claim hand_over_served(const App& app, std::string document,
                                                   std::chrono::milliseconds patience) {
    std::atomic<bool> done = false;
    DirectoryInstance::Claim claim;
    std::thread launcher([&] {
      claim = hand_over(app, std::move(document), patience);
      done = true;
    });
    while (!done) g_main_context_iteration(nullptr, FALSE);
    launcher.join();
    return claim;
  }

  std::vector<std::vector<std::string>> handled_;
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
// run it; one that still waits for the main thread when the exit is requested is refused as by an
// ending program, so that its launcher waits for that program to let go, however long past its
// patience, and becomes the next program instead of ending as if the ending program had taken it.
TEST_F(SingleInstancePlugin, ALaunchIsTakenOnlyWhenItRunsBeforeTheExitIsRequested) {
  Builder builder;
  App app = start_recording(builder);
  ASSERT_TRUE(app.paths().app_data_dir());
  auto& core = *app.core();

  auto taken = hand_over_served(app, "a.txt", std::chrono::seconds(10));
  EXPECT_EQ(taken.outcome, DirectoryInstance::Outcome::handed_over) << taken.error;
  EXPECT_EQ(handled_, (std::vector<std::vector<std::string>>{{"penvora-app", "a.txt"}}));

  const auto patience = std::chrono::milliseconds(500);
  DirectoryInstance::Claim next;
  std::atomic<bool> ended = false;
  const auto began = std::chrono::steady_clock::now();
  std::thread late([&] {
    next = hand_over(app, "b.txt", patience);
    ended = true;
  });
  // The launch waits for the main thread when the exit comes.
  while (core.posted.read()->jobs.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  core.request_exit(0);
  // Its turn, should the main thread still come to it, runs nothing.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(handled_.size(), 1u);
  // Refused by the ending program, it waits past its patience for that program to let go.
  while (std::chrono::steady_clock::now() - began < patience * 3)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ended);
  core.plugins.front()->on_ended(app);
  late.join();
  EXPECT_EQ(next.outcome, DirectoryInstance::Outcome::owner) << next.error;
  EXPECT_EQ(handled_.size(), 1u);
}

// An instance that is still starting (its main thread not in its loop yet, as on a busy machine)
// holds a launch for as long as its launcher waits, not just for its own limit on a launch: the
// launch is taken on its first try once the main thread comes to it, instead of being refused and
// tried again until the launcher gives up.
TEST_F(SingleInstancePlugin, ALaunchWaitsForAStartingMainThreadAsLongAsItsLauncherWaits) {
  Builder builder;
  App app = start_recording(builder);
  ASSERT_TRUE(app.paths().app_data_dir());
  auto& core = *app.core();

  std::atomic<bool> done = false;
  DirectoryInstance::Claim claim;
  std::thread launcher([&] {
    claim = hand_over(app, "late.txt", std::chrono::seconds(60));
    done = true;
  });
  while (core.posted.read()->jobs.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The main thread stays away for longer than the owner's own limit on a launch, well within the
  // launcher's patience.
  std::this_thread::sleep_for(LaunchLimits{}.launch + std::chrono::seconds(2));
  EXPECT_FALSE(done) << "answered before the main thread came to the launch: " << claim.error;
  EXPECT_EQ(core.posted.read()->jobs.size(), 1u) << "the launch was refused and tried again";
  while (!done) g_main_context_iteration(nullptr, FALSE);
  launcher.join();
  EXPECT_EQ(claim.outcome, DirectoryInstance::Outcome::handed_over) << claim.error;
  EXPECT_EQ(handled_, (std::vector<std::vector<std::string>>{{"penvora-app", "late.txt"}}));
}

// Launches handed over through the data directory while the main thread is stalled are reported as
// they ended: taken and run, or not taken and never run, whether the main thread goes on while
// they still wait for it or only after their launchers have reported. The launchers have little
// patience, so each reports the owner's first answer.
TEST_F(SingleInstancePlugin, LaunchesWaitingOnAStalledMainThreadAreReportedAsTheyEnded) {
  enum class Resume { once_all_wait, after_they_reported };
  for (Resume resume : {Resume::once_all_wait, Resume::after_they_reported}) {
    SCOPED_TRACE(resume == Resume::once_all_wait ? "resumed while they wait" : "resumed late");
    handled_.clear();
    Builder builder;
    App app = start_recording(builder);
    ASSERT_TRUE(app.paths().app_data_dir());
    auto& core = *app.core();

    constexpr std::size_t kLaunches = 3;
    std::vector<DirectoryInstance::Claim> claims(kLaunches);
    std::atomic<std::size_t> reported = 0;
    std::vector<std::thread> launchers;
    for (std::size_t i = 0; i < kLaunches; ++i)
      launchers.emplace_back([&, i] {
        claims[i] = hand_over(app, "doc-" + std::to_string(i), std::chrono::milliseconds(0));
        ++reported;
      });
    // The main thread is stalled until then; the hang guard only keeps a stuck owner from
    // stalling the test.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < guard && reported < kLaunches &&
           (resume == Resume::after_they_reported || core.posted.read()->jobs.size() < kLaunches))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (reported < kLaunches) g_main_context_iteration(nullptr, FALSE);
    for (auto& launcher : launchers) launcher.join();

    // A launch with ample patience is taken; an owner that took launches in turn has decided the
    // ones above by then, and the main thread has come to each.
    auto probe = hand_over_served(app, "probe", std::chrono::seconds(60));
    EXPECT_EQ(probe.outcome, DirectoryInstance::Outcome::handed_over) << probe.error;
    // Whatever is still queued for the main thread gets its turn, once the exit no longer lets it
    // run anything.
    core.request_exit(0);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }

    for (std::size_t i = 0; i < kLaunches; ++i) {
      const std::vector<std::string> args{"penvora-app", "doc-" + std::to_string(i)};
      const auto runs = std::count(handled_.begin(), handled_.end(), args);
      const bool taken = claims[i].outcome == DirectoryInstance::Outcome::handed_over;
      EXPECT_EQ(runs, taken ? 1 : 0)
          << args[1] << " reported " << (taken ? "taken" : "not taken: " + claims[i].error)
          << ", run " << runs << " times";
    }
  }
}

}  // namespace
}  // namespace wv
