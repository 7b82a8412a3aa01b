#include "webview/single_instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace wv
