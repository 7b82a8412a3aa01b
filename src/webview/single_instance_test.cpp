#include "webview/single_instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "common/env.h"
#include "support/temp_dir.h"
#include "webview/builder.h"
#include "webview/detail/app_internal.h"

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

}  // namespace
}  // namespace wv
