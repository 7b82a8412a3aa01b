// The framework commands that the front end calls for the slide show's display choice, the title
// bar and control-channel paths, in the real desktop program on a virtual display of 1600 x 1000
// with a window manager: the monitors and the path module answer, the title bar's internal toggle
// maximizes and restores, the page hears its window's size, and the audience window, which the
// permission table does not name, is refused all of them.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/desktop_host.h"
#include "support/page_driver.h"

namespace {

using nlohmann::json;
using test_support::PageDriver;
using test_support::wait_for;

const json kScreen = {{"position", {{"x", 0}, {"y", 0}}},
                      {"size", {{"width", 1600}, {"height", 1000}}},
                      {"scaleFactor", 1.0}};

// A monitor record without its name, which is whatever the display server calls its output.
json without_name(json monitor) {
  EXPECT_TRUE(monitor.contains("name")) << monitor.dump();
  monitor.erase("name");
  return monitor;
}

TEST(WindowCommandsE2E, MonitorsPathsMaximizeAndResizeAnswerOnlyForDocumentWindows) {
  desktop_host::TestHooks hooks;
  test_support::run_program(std::move(hooks), [](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());

    auto monitors = d.settle("penvora.invokeCore('window.available_monitors')");
    ASSERT_TRUE(monitors.contains("ok")) << monitors.dump();
    ASSERT_EQ(monitors["ok"].size(), 1u) << monitors.dump();
    EXPECT_EQ(without_name(monitors["ok"][0]), kScreen);
    auto current = d.settle("penvora.invokeCore('window.current_monitor')");
    ASSERT_TRUE(current.contains("ok")) << current.dump();
    EXPECT_EQ(current["ok"], monitors["ok"][0]);

    std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(d.settle("penvora.invokeCore('path.resolve', { paths: ['docs', './a/../b.docx'] })"),
              (json{{"ok", (std::filesystem::path(cwd) / "docs/b.docx").string()}}));
    EXPECT_EQ(d.settle("penvora.invokeCore('path.resolve', { paths: ['x', '/srv/in', '..'] })"),
              (json{{"ok", "/srv"}}));
    EXPECT_EQ(
        d.settle("penvora.invokeCore('path.resolve', {})"),
        (json{{"error",
               "invalid args `paths` for command `path.resolve`: missing required key paths"}}));

    // The page hears every change of its window's size.
    ASSERT_TRUE(
        d.eval("(window.__sizes = [], penvora.listen('wv://resize', (s) => "
               "window.__sizes.push(s)), true)"));
    EXPECT_EQ(d.settle("penvora.invokeCore('window.set_size', { width: 1000, height: 700 })"),
              (json{{"ok", nullptr}}));
    EXPECT_TRUE(wait_for([&] {
      auto sizes = d.eval("window.__sizes");
      return sizes && sizes->size() > 0 && sizes->back() == json{{"width", 1000}, {"height", 700}};
    }));

    auto maximized = [&](bool wanted) {
      return wait_for([&] {
        return d.settle("penvora.invokeCore('window.is_maximized')") == json{{"ok", wanted}};
      });
    };
    EXPECT_EQ(d.settle("penvora.invokeCore('window.internal_toggle_maximize')"),
              (json{{"ok", nullptr}}));
    EXPECT_TRUE(maximized(true));
    EXPECT_EQ(d.settle("penvora.invokeCore('window.internal_toggle_maximize')"),
              (json{{"ok", nullptr}}));
    EXPECT_TRUE(maximized(false));

    // The audience window's page shares the application's origin but not the table's windows.
    ASSERT_EQ(d.eval("(window.__audience = window.open("
                     "'about:blank#zel-office-presentation-audience', 'audience', "
                     "'width=640,height=360')) !== null"),
              (std::expected<json, std::string>(json(true))));
    for (const char* command : {"window.available_monitors", "window.current_monitor",
                                "path.resolve", "window.internal_toggle_maximize"}) {
      auto refused =
          d.settle("window.__audience.fetch('ipc://localhost/core/" + std::string(command) +
                   "', { method: 'POST', body: '{\"paths\":[]}', headers: { 'Content-Type': "
                   "'application/json' } }).then(async (r) => ({ status: r.status, body: await "
                   "r.json() }))");
      EXPECT_EQ(refused,
                (json{{"ok",
                       {{"status", 400},
                        {"body", std::string(command) +
                                     " not allowed on window \"presentation-audience\""}}}}))
          << command;
    }
  });
}

}  // namespace
