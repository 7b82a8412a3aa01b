#pragma once
// Windows of the application layer, one web view each: what a window is created with, the handle
// that operates it, the window-open hook of its web view, and the window and page-load events.
// No GTK or WebKit type appears here.
//
// Threads: every `Window` operation belongs to the main thread (use `App::post` or
// `App::run_on_main` from elsewhere), except `label()`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wv {

class App;
class Window;
namespace detail {
struct WindowCore;
}  // namespace detail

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
  // the opener, no `url`, and held to its initial page or to the application's origin: its web
  // view loads the requested address itself. A window that may navigate anywhere is destroyed
  // instead, and the page's `window.open` returns null.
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

// One monitor as the window module reports it. Position and size are in the same logical pixels
// that `Window::set_position` and `Window::set_size` take; `scale_factor` is how many device
// pixels one of them covers. `name` is the monitor's model as the display server reports it, when
// it reports one.
struct Monitor {
  std::optional<std::string> name;
  int x = 0, y = 0;
  int width = 0, height = 0;
  double scale_factor = 1;
  bool operator==(const Monitor&) const = default;
};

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
  // Refuse every navigation away from the application's own origin. Document windows keep this
  // on; a window that shows a page opened by the page (about:blank) keeps to that page instead.
  bool keep_on_app_origin = true;
  // Refuse every navigation away from the page the window was opened with: only about:blank and
  // about:srcdoc documents load (the page that the opener writes into it, and frames inside that
  // page). For a window answered to a window-open request, whose page can reach its opener's page
  // (`window.opener`) and must never become a page of another origin. Wins over
  // `keep_on_app_origin`.
  bool keep_on_initial_page = false;
  // The window whose web view this window's web view is related to (shares its process and
  // script access); required for windows answered to a window-open request.
  std::shared_ptr<detail::WindowCore> related_to;
  // The window-open hook of this window's web view; without one, every request is allowed.
  OpenHook on_open;
  // PNG bytes of the window icon; empty keeps the application's default icon.
  std::vector<std::uint8_t> icon_png;
  // Native file drop handling: files dragged onto the window from another program reach its page
  // as the drag events of webview/events.h, and a drop grants each file or folder into the
  // file-system and asset scopes first. Off, the window takes no drops from outside its page.
  // Either way, nothing else dragged in from outside (an address, a text) is taken: the web view
  // would load a dropped address in place of the window's page.
  bool file_drop = true;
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
  // Sets full screen and calls `done` on the main thread with the state the window has once the
  // window manager has applied the change, or with the state it has when `limit` runs out first
  // (false once the window is gone). Called at once when the window is already in that state.
  void set_fullscreen_then(bool fullscreen, std::chrono::milliseconds limit,
                           std::function<void(bool)> done);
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
  // The monitor that holds the largest part of the window; nothing before the window is shown.
  [[nodiscard]] std::optional<Monitor> current_monitor() const;
  // Runs a script in the page without waiting for it.
  void eval(const std::string& script);
  // Runs a script in the page; `done` receives its JSON-serialised value or the error text.
  void eval_with_result(const std::string& script,
                        std::function<void(std::expected<std::string, std::string>)> done);
  // Navigates the web view (the origin rule of the window still applies).
  void load_url(const std::string& url);

  // The window's GTK window (a GtkWidget*) as an untyped pointer, for the C shims that need a
  // parent window; the window-not-open error once it is gone.
  [[nodiscard]] std::expected<void*, std::string> gtk_window() const;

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

}  // namespace wv
