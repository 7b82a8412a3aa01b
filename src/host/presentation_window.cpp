#include "host/presentation_window.h"

#include <cmath>
#include <iostream>

#include "common/diagnostic.h"
#include "common/try.h"

namespace presentation_window {

bool is_audience_address(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(0, colon) != "about") return false;
  std::string_view rest = url.substr(colon + 1);
  auto hash = rest.find('#');
  if (hash == std::string_view::npos || rest.substr(hash + 1) != "zel-office-presentation-audience")
    return false;
  std::string_view path = rest.substr(0, hash);
  if (auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  return path == "blank";
}

wv::WindowConfig window_config(const app_config::WindowSettings& settings) {
  auto px = [](double v) { return static_cast<int>(std::lround(v)); };
  wv::WindowConfig config;
  config.label = settings.label;
  config.url = settings.url;
  config.title = settings.title;
  config.width = px(settings.width);
  config.height = px(settings.height);
  if (settings.min_width) config.min_width = px(*settings.min_width);
  if (settings.min_height) config.min_height = px(*settings.min_height);
  if (settings.x) config.x = px(*settings.x);
  if (settings.y) config.y = px(*settings.y);
  config.decorations = settings.decorations;
  config.resizable = settings.resizable;
  config.visible = settings.visible;
  config.keep_on_app_origin = true;
  config.file_drop = settings.drag_drop_enabled;
  return config;
}

std::expected<void, std::string> create_main_window(const wv::App& app) {
  const auto& context = app.state<app_config::ApplicationContext>();
  auto settings = context.config.window(kMainLabel);
  if (!settings)
    wv::stop_program(
        "the application's configuration file must declare the main window `main` in its window "
        "list");
  auto config = window_config(*settings);
  config.on_open = open_audience_window;
  PV_TRY(app.create_window(std::move(config)));
  return {};
}

wv::OpenDecision open_audience_window(wv::App& app, wv::Window& opener,
                                      const wv::OpenRequest& request) {
  if (!is_audience_address(request.url)) return wv::OpenDecision::allow();
  // The old window goes without a close request. The layer frees its label at once, so the new
  // window below is never refused as a duplicate of the one being destroyed.
  if (auto old = app.window(kAudienceLabel)) old->destroy();

  wv::WindowConfig config;
  config.label = kAudienceLabel;
  config.title = kAudienceTitle;
  config.x = request.x;
  config.y = request.y;
  if (request.width) config.width = *request.width;
  if (request.height) config.height = *request.height;
  config.related_to = opener.core();
  // The audience page is about:blank, written by the slide show, and it can reach `main`'s page
  // through its opener link: it keeps to that page, so a link or script in the slides never
  // turns it into a page of another origin that could navigate `main` away.
  config.keep_on_initial_page = true;
  // The audience only watches the slides: a file dropped there would be granted to `main`'s page
  // without the user ever handing it to the program.
  config.file_drop = false;
  auto window = app.create_window(std::move(config));
  if (!window) {
    diagnostic::line("presentation-window",
                     "could not create presentation audience window: " + window.error());
    return wv::OpenDecision::deny();
  }
  return wv::OpenDecision::create(*window);
}

}  // namespace presentation_window
