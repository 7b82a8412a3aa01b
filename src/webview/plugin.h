#pragma once
// Plugins of the application layer: each registers its commands and state while the application
// is built and may serve a scheme of its own.
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "webview/app.h"
#include "webview/assets.h"
#include "webview/command.h"

namespace wv {

class Plugin {
 public:
  virtual ~Plugin() = default;
  [[nodiscard]] virtual std::string name() const = 0;
  // Called while the application is built, in the order plugins were added: registers the
  // plugin's commands (kind plugin, "<plugin>.<command>") and its state. An error fails `build`.
  [[nodiscard]] virtual std::expected<void, std::string> init(App& app,
                                                              CommandRegistry& commands) = 0;
  // Called on the main thread as soon as the exit is requested, right after the run event
  // `exit_requested` and before the exit steps: from then on the plugin takes no work that only the
  // ending program could finish, and stops work that would hold the exit or act after it (a
  // transfer, an install).
  virtual void on_exit_requested(App&) {}
  // Called after the Exit run event, before the layer's own clean-up.
  virtual void on_exit(App&) {}
  // Called on the main thread once the layer's clean-up is done and no job that must finish
  // (`ThreadPool::current_job_must_finish`) runs any more, just before the program starts again or
  // ends: what keeps the next program from starting (the single-instance claim) is given up here,
  // so that the next program finds the user's files as this one left them.
  virtual void on_ended(App&) {}
};

// A request of a scheme registered by a plugin, answered on the main thread.
struct SchemeRequest {
  std::string uri;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string window_label;
};
using SchemeHandler = std::function<AssetResponse(App& app, const SchemeRequest& request)>;

}  // namespace wv
