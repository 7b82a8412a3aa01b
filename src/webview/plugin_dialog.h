#pragma once
// The dialog plugin: "dialog.open", "dialog.save" and "dialog.message". Every file or folder the
// user picks is granted into both the file-system scope and the asset scope before the page hears
// of it, so the page can read what it was just given. The dialogs themselves come from a backend:
// GTK's file chooser and message dialog in the program, a fake in tests. A dialog still open when
// the program's exit is requested is ended with the answer of a cancel.
#include <functional>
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

// Where the dialogs come from. Each call shows its dialog and returns at once, without a main loop
// of its own, so the program goes on serving everything else (and can end) while the dialog is
// open; the callback receives the user's choice on the main thread once the dialog has ended.
// `parent` is the calling window's label. Main thread.
class Backend {
 public:
  virtual ~Backend() = default;
  // The picked paths (absolute); nothing when the user cancelled.
  using Picked = std::function<void(std::optional<std::vector<std::string>>)>;
  using Saved = std::function<void(std::optional<std::string>)>;
  // True for the affirmative button (OK, Yes).
  using Confirmed = std::function<void(bool)>;

  virtual void open(const App& app, const std::string& parent, const OpenRequest& request,
                    Picked done) = 0;
  // A save dialog accepted over a file that exists asks first whether to replace it, and ends
  // only once the user agrees; declining leaves the dialog up for another choice.
  virtual void save(const App& app, const std::string& parent, const SaveRequest& request,
                    Saved done) = 0;
  virtual void message(const App& app, const std::string& parent, const MessageRequest& request,
                       Confirmed done) = 0;
  // Ends every dialog still open as the user's Cancel would; their callbacks have run when this
  // returns. The program calls it as soon as its exit is requested, so no dialog waits unanswered
  // through the exit steps or outlives the windows.
  virtual void close_all() = 0;
};

// The GTK backend of the program.
[[nodiscard]] std::shared_ptr<Backend> gtk_backend();

// The bodies of the commands, with the arguments read already: each shows its dialog and gives
// `answer` the command's answer once the dialog has ended. The open answer is null (cancelled),
// one path, or a list of paths with `multiple`; the save answer is null or the path.
using Answered = std::function<void(nlohmann::json)>;
void run_open(const App& app, Backend& backend, const std::string& parent,
              const OpenRequest& request, Answered answer);
void run_save(const App& app, Backend& backend, const std::string& parent,
              const SaveRequest& request, Answered answer);

[[nodiscard]] std::unique_ptr<Plugin> plugin(std::shared_ptr<Backend> backend = gtk_backend());

}  // namespace wv::dialog_plugin
