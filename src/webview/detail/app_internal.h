#pragma once
// The layer's own records behind the public handles. Only the layer's sources include this.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "common/guarded.h"
#include "webview/app.h"
#include "webview/command.h"
#include "webview/ipc.h"
#include "webview/plugin.h"
#include "webview/window.h"

namespace wv::detail {

struct Command {
  Mode mode;
  CommandHandler handler;
};

// Delivers events by queueing a script for the main thread.
class EventEmitter final : public EventSink {
 public:
  explicit EventEmitter(AppCore& core) : core_(core) {}
  [[nodiscard]] std::expected<void, std::string> emit_to(std::string_view label,
                                                         std::string_view event,
                                                         const EventPayload& payload) override;
  [[nodiscard]] std::expected<void, std::string> emit_all(std::string_view event,
                                                          const EventPayload& payload) override;
  [[nodiscard]] std::expected<void, std::string> emit_to_or(
      std::string_view label, std::string_view event, const EventPayload& payload,
      std::function<void()> undelivered) override;

 private:
  AppCore& core_;
};

struct WindowCore {
  AppCore* core = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool alive = false;    // the GTK window exists
  bool closing = false;  // destruction requested: the label is free
  bool created_for_open = false;
  NavigationRule navigation = NavigationRule::app_origin;
  // Whether files dragged in from another program reach the page (`WindowConfig::file_drop`).
  bool takes_files = true;
  OpenHook on_open;
  int last_x = 0, last_y = 0, last_width = 0, last_height = 0;

  // A drag of files from another program over the web view (native file drop handling).
  struct Drop {
    bool tracking = false;  // the drag is over the view and its files are ours to report
    bool entered = false;   // the page has heard the enter event
    bool dropping = false;  // the drop came; its paths are on their way
    bool link = false;      // its list named no file: refused until the drag ends
    // The tracked drag (a reference), and its source's window (a reference) while that is
    // watched for going away.
    GdkDragContext* context = nullptr;
    GdkWindow* source = nullptr;
    // One reference per request for a dragged list not answered yet, naming the drag it was for.
    std::vector<GdkDragContext*> requests;
    int x = 0, y = 0;
    guint leave_source = 0;  // the leave that a drop may still cancel
    guint source_gone = 0;  // the end of a drag whose source went away, due at the loop's next turn
  } drop;
};

struct CallData {
  App app;
  // The pending answer while the handler runs; `Call::complete_later` shares it.
  std::weak_ptr<Responder> responder;
  std::string command;
  std::string window_label;
  std::string window_url;
  std::weak_ptr<WindowCore> window;
  bool raw = false;
  Bytes body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::once_flag args_once;
  std::optional<Args> args;

  explicit CallData(App a) : app(std::move(a)) {}
};

struct AppCore {
  AppCore();
  ~AppCore();

  std::string identifier = "app";
  std::string product_name = "app";
  std::string version = "0.0.0";
  const env::Environment* environment = &env::process();
  PathResolver paths{env::process(), "app"};
  StateRegistry states;
  FileScope file_scope;
  AssetScope asset_scope;
  WindowRegistry registry;
  EventEmitter events{*this};
  std::unique_ptr<ThreadPool> tasks;
  std::unique_ptr<ThreadPool> blocking;

  AssetSource assets;
  std::vector<std::uint8_t> default_icon;
  std::map<std::pair<CommandKind, std::string>, Command, std::less<>> commands;
  AdmissionHook admission;
  std::map<std::string, SchemeHandler> schemes;
  PageLoadHook on_page_load;
  WindowEventHook on_window_event;
  SetupHook setup;
  std::vector<std::unique_ptr<Plugin>> plugins;
  bool built = false;
  std::string duplicate;  // the first command name registered twice, reported by `build`
  std::weak_ptr<AppCore> self;

  // Main thread only.
  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::vector<std::shared_ptr<WindowCore>> live;  // every GTK window that exists
  RunEventHook on_run_event;
  bool exit_requested = false;
  // A stop signal came (log-out, `kill`, Ctrl-C): the program ends, whatever restart was asked.
  bool stop_requested = false;
  int exit_code = 0;
  std::atomic<bool> restart_requested{false};

  // Posting to the main thread. Each change is one step that happens whole or not at all.
  struct PostQueue {
    std::deque<std::function<void()>> jobs;
    bool drain_scheduled = false;
    bool stopped = false;
    guint drain_source = 0;
  };
  guarded::Mutex<PostQueue, guarded::Poisoning::off> posted;

  bool post(std::function<void()> job);
  void drain();
  void schedule_drain(PostQueue& queue);
  void stop_posting();

  // Every ipc request not answered yet, so that the exit can answer them. Each change is one step
  // that happens whole or not at all.
  guarded::Mutex<std::map<Responder*, std::weak_ptr<Responder>>, guarded::Poisoning::off>
      pending_calls;
  // Answers every pending ipc request with `kTaskCancelled`. Main thread, while the windows exist.
  void cancel_pending_calls();

  std::shared_ptr<WindowCore> find_window(std::string_view label) const;
  // Whether the page that `window` shows now may hear events (`may_hear_events`). Main thread.
  [[nodiscard]] bool hears_events(const WindowCore& window) const;
  [[nodiscard]] std::expected<WebKitWebContext*, std::string> ensure_context();
  void request_exit(int code);
};

// Called by the GTK destroy handler of a window.
void window_gone(WindowCore& window);

// Connects the web view of `window` to the drag signals: files dragged in are reported to the
// page when the window takes files, and every other drag from outside the page is refused.
void install_file_drop(WindowCore& window);
// Forgets a drag in progress over a window that goes away.
void forget_file_drop(WindowCore& window);

// Grants a file or folder that the user chose (in a dialog, or by dropping it on a window) into the
// file-system and asset scopes: a folder with everything below it, a file alone. A failed grant
// is a diagnostic line of `module`.
void grant_chosen_path(const App& app, const std::string& path, std::string_view module);

}  // namespace wv::detail
