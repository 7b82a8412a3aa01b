#pragma once
// The builder of the application: its identity, environment and embedded front end, managed
// state registered before the loop runs, plugins, commands, schemes and the hooks of the run.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/env.h"
#include "webview/app.h"
#include "webview/assets.h"
#include "webview/command.h"
#include "webview/plugin.h"
#include "webview/window.h"

namespace wv {

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  // Identity: the identifier names the data, cache and config directories.
  Builder& identifier(std::string identifier);
  Builder& product_name(std::string name);
  Builder& version(std::string version);
  // The environment the path resolver reads (the process's own by default).
  Builder& environment(const env::Environment& environment);
  // The embedded front end of the `app` scheme.
  Builder& assets(AssetSource source);
  // PNG bytes of the default window icon.
  Builder& default_icon(std::vector<std::uint8_t> png);

  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    app().manage<T>(std::move(value));
    return *this;
  }
  template <class T, class... A>
  Builder& manage_new(A&&... args) {
    app().manage_new<T>(std::forward<A>(args)...);
    return *this;
  }

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // The program's own commands (kind app), each under a unique name.
  Builder& command(std::string name, Mode mode, CommandHandler handler);
  Builder& core_command(std::string name, Mode mode, CommandHandler handler);
  Builder& admission(AdmissionHook hook);
  Builder& scheme(std::string name, SchemeHandler handler);
  Builder& on_page_load(PageLoadHook hook);
  Builder& on_window_event(WindowEventHook hook);
  Builder& setup(SetupHook hook);

  // The application handle (its states may be registered before `build`).
  [[nodiscard]] App app() const;

  // Initialises GTK, adds the layer's own commands and initialises the plugins in order. Fails
  // with the reason (no display, a duplicate command name, a plugin's error).
  [[nodiscard]] std::expected<App, std::string> build();

 private:
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace wv
