#pragma once
// The two kinds of top-level window the program shows: the main window `main`, built from the
// compiled-in configuration, and the slide show's audience window, built when the page opens the
// fixed audience address.
#include <expected>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "webview/app.h"
#include "webview/window.h"

namespace presentation_window {

inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kAudienceLabel = "presentation-audience";
inline constexpr const char* kAudienceTitle = "Slide Show";
inline constexpr const char* kAudienceAddress = "about:blank#zel-office-presentation-audience";

// True when `url` has the scheme "about", the path "blank" and the fragment
// "zel-office-presentation-audience"; a query is not examined.
[[nodiscard]] bool is_audience_address(std::string_view url);

// The window and web view settings of a configured window record.
[[nodiscard]] wv::WindowConfig window_config(const app_config::WindowSettings& settings);

// Creates `main` from the configuration registered with the application. A configuration without
// a `main` window stops the program; a window that cannot be built answers the error.
[[nodiscard]] std::expected<void, std::string> create_main_window(const wv::App& app);

// The window-open hook of `main`'s web view: builds the one audience window for the audience
// address (replacing an existing one) and leaves every other address to the default handling.
[[nodiscard]] wv::OpenDecision open_audience_window(wv::App& app, wv::Window& opener,
                                                    const wv::OpenRequest& request);

}  // namespace presentation_window
