#pragma once
// The application layer over GTK 3 and WebKitGTK 4.1: the builder, the run loop and its run
// events, managed state, main-thread posting, windows (one web view each), commands from the
// page and events to it. No GTK or WebKit type appears here, so code above this layer is built
// and tested without a display.
//
// Threads: the main thread runs the GTK loop and makes every GTK and WebKit call. Members marked
// "any thread" may be called from anywhere; everything else, and every `Window` operation, belongs
// to the main thread (use `App::post` or `App::run_on_main` from elsewhere).
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/env.h"
#include "webview/args.h"
#include "webview/assets.h"
#include "webview/events.h"
#include "webview/ipc.h"
#include "webview/paths.h"
#include "webview/scope.h"
#include "webview/state.h"
#include "webview/tasks.h"
#include "webview/windows_view.h"

namespace wv {

class App;
class Window;
namespace detail {
struct AppCore;
struct WindowCore;
struct CallData;
}  // namespace detail

// ---- windows -------------------------------------------------------------------------------

// What the page asked for when it opened a window (`window.open`). The position and size that
// the page asked for are not known yet when the hook runs on this platform (the fields stay
// unset); the layer applies them to the created window once the new page is ready to show.
struct OpenRequest {
  std::string url;
  std::optional<int> x, y, width, height;
};

// The window-open hook's answer.
class OpenDecision {
 public:
  // The web view's default handling (on this platform: no window is opened).
  static OpenDecision allow() { return OpenDecision(Kind::allow); }
  // The request fails; the page's `window.open` returns null.
  static OpenDecision deny() { return OpenDecision(Kind::deny); }
  // The request is answered with `window`, which must have been created with `related_to` set to
  // the opener and no `url`: its web view loads the requested address itself.
  static OpenDecision create(Window window);

  enum class Kind { allow, deny, create };
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::shared_ptr<detail::WindowCore>& window() const { return window_; }

 private:
  explicit OpenDecision(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::shared_ptr<detail::WindowCore> window_;
};

// Called on the main thread for every window a page asks to open; `opener` is the asking window.
using OpenHook = std::function<OpenDecision(App& app, Window& opener, const OpenRequest& request)>;

struct WindowConfig {
  std::string label;
  // "index.html" or "/x/y" load the application's page at that path; an address with a scheme
  // loads as it is; empty loads nothing (a window created for a window-open request).
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height;
  std::optional<int> x, y;
  bool decorations = true;
  bool resizable = true;
  bool visible = true;
  // Refuse every top-level navigation away from the application's own origin. Document windows
  // keep this on; a window that shows a page opened by the page (about:blank) turns it off.
  bool keep_on_app_origin = true;
  // The window whose web view this window's web view is related to (shares its process and
  // script access); required for windows answered to a window-open request.
  std::shared_ptr<detail::WindowCore> related_to;
  // The window-open hook of this window's web view; without one, every request is allowed.
  OpenHook on_open;
  // PNG bytes of the window icon; empty keeps the application's default icon.
  std::vector<std::uint8_t> icon_png;
};

// A handle of one window and its web view. Copyable; operations on a destroyed window do nothing
// (queries answer their empty value). Main thread only, except `label()`.
class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {}

  [[nodiscard]] const std::string& label() const;
  [[nodiscard]] bool is_open() const;
  // The page's current address.
  [[nodiscard]] std::string url() const;

  // Raises the close request (the window-event handler may veto it).
  void close();
  // Destroys the window without a close request. Its label is free again at once.
  void destroy();
  void show();
  void hide();
  void minimize();
  void unminimize();
  void toggle_maximize();
  void set_focus();
  void set_title(const std::string& title);
  void set_size(int width, int height);
  void set_position(int x, int y);
  void set_fullscreen(bool fullscreen);
  void set_always_on_top(bool on_top);
  // Protection of the window's content against screen capture. GTK on X11 and Wayland offers
  // none, so this does nothing here and `content_protection_available` is false.
  void set_content_protected(bool on);
  [[nodiscard]] static bool content_protection_available() { return false; }
  // Starts a window-manager move with the pointer (for a page-drawn title bar).
  void start_dragging();
  [[nodiscard]] bool is_maximized() const;
  [[nodiscard]] bool is_minimized() const;
  [[nodiscard]] bool is_fullscreen() const;
  [[nodiscard]] bool is_focused() const;
  [[nodiscard]] bool is_visible() const;
  [[nodiscard]] std::string title() const;
  [[nodiscard]] std::pair<int, int> inner_size() const;
  [[nodiscard]] std::pair<int, int> outer_position() const;
  // Runs a script in the page without waiting for it.
  void eval(const std::string& script);
  // Runs a script in the page; `done` receives its JSON-serialised value or the error text.
  void eval_with_result(const std::string& script,
                        std::function<void(std::expected<std::string, std::string>)> done);
  // Navigates the web view (the origin rule of the window still applies).
  void load_url(const std::string& url);

  [[nodiscard]] const std::shared_ptr<detail::WindowCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::WindowCore> core_;
};

// One window event, delivered on the main thread to the handler given to the builder.
class WindowEvent {
 public:
  enum class Kind { close_requested, destroyed, focus_changed, moved, resized };
  WindowEvent(Kind kind, bool focused = false) : kind_(kind), focused_(focused) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  // For focus_changed: whether the window gained (true) or lost the focus.
  [[nodiscard]] bool focused() const { return focused_; }
  // For close_requested: keeps the window open.
  void prevent_close() { prevented_ = true; }
  [[nodiscard]] bool close_prevented() const { return prevented_; }

 private:
  Kind kind_;
  bool focused_;
  bool prevented_ = false;
};

using WindowEventHook = std::function<void(Window& window, WindowEvent& event)>;

enum class PageLoad { started, finished };
// Called on the main thread for every page load of every web view.
using PageLoadHook = std::function<void(App& app, Window& window, PageLoad event)>;

// ---- run loop ------------------------------------------------------------------------------

enum class RunEvent {
  ready,           // the loop runs; the setup step has just run
  exit_requested,  // the last window went away or `App::exit` was called
  exit,            // the loop has ended; clean up now
};
using RunEventHook = std::function<void(App& app, RunEvent event)>;
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;

// ---- commands ------------------------------------------------------------------------------

// A success answer: a JSON value, a record written member by member (its members reach the page
// in that order), or raw bytes (the page receives an ArrayBuffer).
using Reply = std::variant<nlohmann::json, nlohmann::ordered_json, Bytes>;
// An answer: a success, or the error sentence the page's call rejects with.
using Answer = std::expected<Reply, std::string>;

enum class Mode {
  at_once,   // on the main thread, before the request handler returns
  task,      // on a task thread; blocking parts go to `App::spawn_blocking`
  blocking,  // straight on a blocking worker
};

// One invocation as a command sees it. The calling window's label and address are copied when
// the request arrives, so they are readable on any thread.
class Call {
 public:
  explicit Call(std::shared_ptr<detail::CallData> data) : data_(std::move(data)) {}

  [[nodiscard]] const std::string& command() const;
  [[nodiscard]] const std::string& window_label() const;
  [[nodiscard]] const std::string& window_url() const;
  // The calling window (main thread operations only).
  [[nodiscard]] Window window() const;
  [[nodiscard]] App& app() const;

  // True when the body was sent as raw bytes rather than as a JSON object.
  [[nodiscard]] bool raw_body() const;
  [[nodiscard]] std::span<const std::uint8_t> body() const;
  // A request header by name, compared without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;

  [[nodiscard]] const Args& args() const;
  template <class T>
  [[nodiscard]] std::expected<T, std::string> arg(std::string_view key) const {
    return args().get<T>(key);
  }
  // A managed state as a command parameter named `parameter`; the state-not-managed error
  // (naming the parameter and the command) when it is not registered.
  template <class T>
  [[nodiscard]] std::expected<T*, std::string> state(std::string_view parameter = "state") const;

 private:
  std::shared_ptr<detail::CallData> data_;
};

using CommandHandler = std::function<Answer(Call& call)>;

// Admission of a "core" or "plugin" command, made before it runs: the page's origin is already
// known to be the application's own. An error refuses the call with that text.
struct AdmissionRequest {
  CommandKind kind;
  std::string command;       // "window.close", "fs.read_file"
  std::string window_label;  // the calling window; its web view carries the same label
  std::string origin;
};
using AdmissionHook = std::function<std::expected<void, std::string>(const AdmissionRequest&)>;

// A registration point handed to plugins while the application is built.
class CommandRegistry {
 public:
  virtual ~CommandRegistry() = default;
  // Adds a command of `kind` under `name`; false when the name is taken for that kind.
  virtual bool add(CommandKind kind, std::string name, Mode mode, CommandHandler handler) = 0;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  [[nodiscard]] virtual std::string name() const = 0;
  // Called while the application is built, in the order plugins were added: registers the
  // plugin's commands (kind plugin, "<plugin>.<command>") and its state. An error fails `build`.
  virtual std::expected<void, std::string> init(App& app, CommandRegistry& commands) = 0;
  // Called after the Exit run event, before the layer's own clean-up.
  virtual void on_exit(App&) {}
};

// A request of a scheme registered by a plugin, answered on the main thread.
struct SchemeRequest {
  std::string uri;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string window_label;
};
using SchemeHandler = std::function<AssetResponse(App& app, const SchemeRequest& request)>;

// ---- application ---------------------------------------------------------------------------

// A handle of the application: copyable and cheap; copies share everything.
class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  // Any thread.
  [[nodiscard]] const std::string& identifier() const;
  [[nodiscard]] const std::string& product_name() const;
  [[nodiscard]] const std::string& version() const;
  [[nodiscard]] StateRegistry& states() const;
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return states().manage<T>(std::move(value));
  }
  template <class T, class... A>
  bool manage_new(A&&... args) const {
    return states().manage_new<T>(std::forward<A>(args)...);
  }
  template <class T>
  [[nodiscard]] T& state() const {
    return states().state<T>();
  }
  template <class T>
  [[nodiscard]] T* try_state() const {
    return states().try_state<T>();
  }
  [[nodiscard]] EventSink& events() const;
  [[nodiscard]] const WindowsView& windows_view() const;
  [[nodiscard]] FileScope& file_scope() const;
  [[nodiscard]] AssetScope& asset_scope() const;
  [[nodiscard]] const PathResolver& paths() const;
  [[nodiscard]] ThreadPool& tasks() const;
  [[nodiscard]] ThreadPool& blocking() const;
  template <class F>
  auto spawn_blocking(F&& job) const {
    return blocking().spawn(std::forward<F>(job));
  }

  // Queues `job` to run on the main thread; false (job dropped) once the loop has stopped.
  bool post(std::function<void()> job) const;
  // Runs `job` on the main thread and waits for its result (at once when called there). Fails
  // with "the event loop has stopped" when the loop ends before the job ran, or with the job's
  // failure text.
  template <class F>
  auto run_on_main(F&& job) const -> std::expected<std::invoke_result_t<F>, std::string> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
    Join<R> join(task->get_future());
    if (on_main_thread()) {
      (*task)();
    } else if (!post([task] { (*task)(); })) {
      return std::unexpected(std::string(kLoopStopped));
    }
    // Only the queued job may keep the task alive: when the loop ends before running it, dropping
    // the job then breaks the promise, and the wait below ends instead of blocking for ever.
    task.reset();
    auto result = join.wait();
    if (!result && result.error() == kTaskCancelled)
      return std::unexpected(std::string(kLoopStopped));
    return result;
  }
  static constexpr const char* kLoopStopped = "the event loop has stopped";
  [[nodiscard]] static bool on_main_thread();

  // Ends the loop (any thread); `run` then returns `code`.
  void exit(int code = 0) const;
  // Ends the loop and starts the program again after the clean-up (any thread).
  void restart() const;

  // Main thread.
  [[nodiscard]] std::expected<Window, std::string> create_window(WindowConfig config) const;
  [[nodiscard]] std::optional<Window> window(std::string_view label) const;
  [[nodiscard]] std::vector<Window> windows() const;

  // Runs the loop until the program ends: calls the setup step once the loop is ready (a failure
  // stops the program with "Failed to setup app: " and the error), reports the run events, and
  // after the Exit event runs the plugins' and the layer's clean-up and, when requested, starts
  // the program again. Returns the exit code.
  int run(RunEventHook on_run_event) const;

  [[nodiscard]] const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::AppCore> core_;
};

template <class T>
std::expected<T*, std::string> Call::state(std::string_view parameter) const {
  if (T* found = app().try_state<T>()) return found;
  return std::unexpected(state_not_managed_text(parameter, command()));
}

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
