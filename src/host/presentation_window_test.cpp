/*
 * Tests the audience-address check against near misses in scheme, path, fragment case and suffix.
 * It also checks that the compiled-in main window record maps to the expected web view settings,
 * including the file-drop switch.
 */
#include "host/presentation_window.h"

#include <gtest/gtest.h>

namespace {

TEST(PresentationWindow, OnlyTheFixedAudienceAddressOpensTheAudienceWindow) {
  const char* audience[] = {"about:blank#zel-office-presentation-audience",
                            "about:blank?screen=2#zel-office-presentation-audience"};
  // Each entry differs from an accepted address in one part: an empty or altered fragment, another
  // path, another scheme, no scheme at all, or nothing.
  const char* other[] = {"about:blank",
                         "about:blank#",
                         "about:blank#zel-office-presentation-audience2",
                         "about:blank#Zel-office-presentation-audience",
                         "about:srcdoc#zel-office-presentation-audience",
                         "about:blankx#zel-office-presentation-audience",
                         "https://example.com/#zel-office-presentation-audience",
                         "app://localhost/index.html#zel-office-presentation-audience",
                         "zel-office-presentation-audience",
                         ""};
  for (const char* url : audience)
    EXPECT_TRUE(presentation_window::is_audience_address(url)) << url;
  for (const char* url : other) EXPECT_FALSE(presentation_window::is_audience_address(url)) << url;
}

TEST(PresentationWindow, MainWindowIsBuiltFromItsConfigurationRecord) {
  // The expectations below come from the compiled-in configuration, so changing that record's
  // title or sizes means changing them too.
  auto context = app_context::build(AssetTable::compiled_in());
  ASSERT_TRUE(context);
  auto settings = context->config.window("main");
  ASSERT_TRUE(settings);
  auto config = presentation_window::window_config(*settings);
  EXPECT_EQ(config.label, "main");
  EXPECT_EQ(config.url, "index.html");
  EXPECT_EQ(config.title, "Penvora");
  // Sizes pass through std::lround, so a configured 1440.0 arrives as 1440.
  EXPECT_EQ(config.width, 1440);
  EXPECT_EQ(config.height, 940);
  EXPECT_EQ(config.min_width, 900);
  EXPECT_EQ(config.min_height, 620);
  EXPECT_FALSE(config.decorations);
  EXPECT_TRUE(config.resizable);
  EXPECT_TRUE(config.keep_on_app_origin);
  EXPECT_TRUE(config.file_drop);
  // The record's switch decides, not the layer's default.
  settings->drag_drop_enabled = false;
  EXPECT_FALSE(presentation_window::window_config(*settings).file_drop);
}

}  // namespace
