#pragma once
// The dialog plugin: "dialog.open", "dialog.save" and "dialog.message". Every file or folder the
// user picks is granted into both the file-system scope and the asset scope before the page hears
// of it, so the page can read what it was just given. The dialogs themselves come from a backend:
// GTK's file chooser and message dialog in the program, a fake in tests.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webview/app.h"
#include "webview/plugin.h"
#include "webview/window.h"

namespace wv::dialog_plugin {

struct Filter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for every file
};

struct OpenRequest {
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> default_path;
  std::vector<Filter> filters;
};

struct SaveRequest {
  std::string title;
  std::optional<std::string> default_path;
  std::vector<Filter> filters;
};

struct MessageRequest {
  std::string title;
  std::string message;
  std::string kind = "info";   // "info", "warning" or "error"
  std::string buttons = "ok";  // "ok", "okCancel" or "yesNo"
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The picked paths (absolute); nothing when the user cancelled. `parent` is the calling
  // window's label. Called on the main thread.
  virtual std::optional<std::vector<std::string>> open(const App& app, const std::string& parent,
                                                       const OpenRequest& request) = 0;
  virtual std::optional<std::string> save(const App& app, const std::string& parent,
                                          const SaveRequest& request) = 0;
  // True for the affirmative button (OK, Yes).
  virtual bool message(const App& app, const std::string& parent,
                       const MessageRequest& request) = 0;
};

// The GTK backend of the program.
[[nodiscard]] std::shared_ptr<Backend> gtk_backend();

// The bodies of the commands, with the arguments read already. The open answer is null
// (cancelled), one path, or a list of paths with `multiple`.
[[nodiscard]] nlohmann::json run_open(const App& app, Backend& backend, const std::string& parent,
                                      const OpenRequest& request);
[[nodiscard]] nlohmann::json run_save(const App& app, Backend& backend, const std::string& parent,
                                      const SaveRequest& request);

[[nodiscard]] std::unique_ptr<Plugin> plugin(std::shared_ptr<Backend> backend = gtk_backend());

}  // namespace wv::dialog_plugin
