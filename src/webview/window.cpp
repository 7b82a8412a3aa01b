/*
 * Creates the GTK top-level windows, each holding one WebKit web view, and carries out the Window
 * handle's commands and queries. create_window reserves the label in the core's registry and
 * builds the view and window. It then connects the signal handlers, each given the raw WindowCore
 * record as its data, and adds the record to the core's live list. The handlers turn GTK and
 * WebKit signals into window events, navigation refusals and window-open decisions. Closing runs
 * through request_close, which the window-event handler may veto, then begin_destroy, which frees
 * the label at once and destroys the widget on the loop's next turn. The widget's destroy signal
 * reaches window_gone, which retires the record and asks the core to exit when no window is left.
 */
#include <gdk/gdk.h>

#include <cstdio>

#include "webview/detail/app_internal.h"

#include "common/diagnostic.h"
#include "common/try.h"

namespace wv {

using detail::AppCore;
using detail::WindowCore;

namespace {

App app_of(WindowCore& window) {
  return App(window.core->self.lock());
}

// The address a configured `url` stands for: a path of the application's pages, or an address
// with its own scheme.
std::string resolve_url(const std::string& url) {
  if (url.find("://") != std::string::npos || url.starts_with("about:") || url.starts_with("data:"))
    return url;
  std::string path = url.starts_with('/') ? url : "/" + url;
  return std::string(kAppOrigin) + path;
}

// Does nothing without a handler. The handle comes from the live list, so a window already taken
// out of it reaches the handler as a null Window; window_gone fires its destroyed event before
// that removal. A throwing handler is logged, and its exception is kept out of the GTK signal
// emission that called in.
void fire(WindowCore& window, WindowEvent& event) {
  if (!window.core->on_window_event) return;
  Window handle(nullptr);
  for (const auto& live : window.core->live)
    if (live.get() == &window) handle = Window(live);
  try {
    window.core->on_window_event(handle, event);
  } catch (...) {
    diagnostic::line("webview",
                     "the window-event handler failed: " + failure_text(std::current_exception()));
  }
}

// Frees the label at once and destroys the GTK window from the loop's next turn, so that a
// window can be replaced under the same label from inside a signal handler of the old one.
void begin_destroy(WindowCore& window) {
  // The `closing` flag makes a second call a no-op, so the label is removed and the destroy queued
  // only once. The extra reference keeps the widget alive until the idle callback, which destroys
  // it and then drops that reference.
  if (window.closing) return;
  window.closing = true;
  window.core->registry.remove(window.label);
  GtkWidget* widget = window.window;
  g_object_ref(widget);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* doomed = static_cast<GtkWidget*>(data);
        gtk_widget_destroy(doomed);
        g_object_unref(doomed);
        return G_SOURCE_REMOVE;
      },
      widget, nullptr);
}

// The close request: the window-event handler may veto it; otherwise the window goes.
void request_close(WindowCore& window) {
  // A window that is already closing or gone gets no second close_requested event.
  if (window.closing || !window.alive) return;
  WindowEvent event(WindowEvent::Kind::close_requested);
  fire(window, event);
  if (!event.close_prevented()) begin_destroy(window);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  request_close(*static_cast<WindowCore*>(data));
  return TRUE;  // the layer destroys the window itself when the request is not vetoed
}

// Runs on whichever path destroyed the widget: begin_destroy's idle callback or any other.
void on_destroy(GtkWidget*, gpointer data) {
  detail::window_gone(*static_cast<WindowCore*>(data));
}

void on_active(GObject* object, GParamSpec*, gpointer data) {
  auto& window = *static_cast<WindowCore*>(data);
  // After begin_destroy the label may already belong to a replacement window, so a late focus
  // change of the old window must reach neither the registry nor the handler.
  if (window.closing) return;
  bool active = gtk_window_is_active(GTK_WINDOW(object));
  window.core->registry.set_focused(window.label, active);
  WindowEvent event(WindowEvent::Kind::focus_changed, active);
  fire(window, event);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
  auto& window = *static_cast<WindowCore*>(data);
  if (window.closing) return FALSE;
  // GTK sends one configure event for moves and resizes alike; comparing with the last seen values
  // fires only what changed. Going from 800×600 at (10, 10) to 800×600 at (20, 10) fires moved
  // alone.
  if (configure->x != window.last_x || configure->y != window.last_y) {
    window.last_x = configure->x;
    window.last_y = configure->y;
    WindowEvent event(WindowEvent::Kind::moved);
    fire(window, event);
  }
  if (configure->width != window.last_width || configure->height != window.last_height) {
    window.last_width = configure->width;
    window.last_height = configure->height;
    WindowEvent event(WindowEvent::Kind::resized);
    fire(window, event);
    // The page hears of its new size too; a window whose page has no receiver yet misses it.
    auto sent = window.core->events.emit_to(
        window.label, kResizedEvent,
        nlohmann::json{{"width", configure->width}, {"height", configure->height}});
    if (!sent) diagnostic::line("webview", "could not send the resize event: " + sent.error());
  }
  // FALSE lets GTK's own configure handling run as well.
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
  auto& window = *static_cast<WindowCore*>(data);
  if (!window.core->on_page_load) return;
  std::optional<PageLoad> event;
  // Only the start and the finish of a load reach the hook; the other load stages are dropped.
  if (load_event == WEBKIT_LOAD_STARTED) event = PageLoad::started;
  if (load_event == WEBKIT_LOAD_FINISHED) event = PageLoad::finished;
  if (!event) return;
  // The hook needs the shared handle, so a window no longer in the live list gets no load events.
  for (const auto& live : window.core->live) {
    if (live.get() != &window) continue;
    Window handle(live);
    App app = app_of(window);
    try {
      window.core->on_page_load(app, handle, *event);
    } catch (...) {
      diagnostic::line("webview",
                       "the page-load hook failed: " + failure_text(std::current_exception()));
    }
    return;
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& window = *static_cast<WindowCore*>(data);
  // Only navigation actions are judged, and a window that may go anywhere is never checked; FALSE
  // leaves the decision to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
      window.navigation == NavigationRule::anywhere)
    return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // The decision comes for the window and for frames inside its page alike, and nothing in it
  // tells them apart, so about:blank and about:srcdoc pass for both: frames need them. A page of
  // any other address would take the window away from the application or from its page.
  if (uri && may_navigate(window.navigation, uri)) return FALSE;
  // A document window shows only the application's own pages, so a foreign page never gets the
  // window's commands; a window opened for a page keeps to that page, so no foreign page ever
  // holds the link to its opener's page with which it could navigate that page away.
  const char* from = window.navigation == NavigationRule::initial_page
                         ? " away from its page: "
                         : " away from the application: ";
  diagnostic::line("webview", "refused to navigate window " + window.label + from +
                                  diagnostic::address(uri ? uri : ""));
  // Ignoring the decision and returning TRUE cancels the navigation and keeps other handlers from
  // deciding it again.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Applies the geometry the page asked for when it opened this view. A zero width or height means
// no size was asked. A position of (0, 0) counts as none asked, so such a window keeps its default
// place.
void on_ready_to_show(WebKitWebView* view, gpointer data) {
  auto& window = *static_cast<WindowCore*>(data);
  if (window.closing) return;
  WebKitWindowProperties* properties = webkit_web_view_get_window_properties(view);
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(properties, &geometry);
  if (geometry.width > 0 && geometry.height > 0)
    gtk_window_resize(GTK_WINDOW(window.window), geometry.width, geometry.height);
  if (geometry.x != 0 || geometry.y != 0)
    gtk_window_move(GTK_WINDOW(window.window), geometry.x, geometry.y);
  gtk_widget_show_all(window.window);
}

void on_view_close(WebKitWebView*, gpointer data) {
  request_close(*static_cast<WindowCore*>(data));
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto& opener = *static_cast<WindowCore*>(data);
  // Returning null refuses the page's request for a window, as here without a window-open hook or
  // once the opener is closing.
  if (!opener.on_open || opener.closing) return nullptr;
  OpenRequest request;
  if (WebKitURIRequest* uri_request = webkit_navigation_action_get_request(action))
    if (const char* uri = webkit_uri_request_get_uri(uri_request)) request.url = uri;
  std::shared_ptr<WindowCore> self;
  for (const auto& live : opener.core->live)
    if (live.get() == &opener) self = live;
  // The opener must still be in the live list, since the hook gets its shared handle.
  if (!self) return nullptr;
  Window handle(self);
  App app = app_of(opener);
  OpenDecision decision = OpenDecision::deny();
  try {
    decision = opener.on_open(app, handle, request);
  } catch (...) {
    diagnostic::line("webview",
                     "the window-open hook failed: " + failure_text(std::current_exception()));
  }
  if (decision.kind() != OpenDecision::Kind::create || !decision.window()) return nullptr;
  auto& created = *decision.window();
  // The hook may hand back a window that has no view or is already closing; the page then gets
  // nothing.
  if (!created.view || created.closing) return nullptr;
  // The page that the new window shows can navigate the opener's page through `window.opener`;
  // a window that may go anywhere would hand that link to a page of any origin.
  if (created.navigation == NavigationRule::anywhere) {
    diagnostic::line("webview", "refused to hand window " + created.label +
                                    " to the page that opened it: it may navigate anywhere");
    begin_destroy(created);
    return nullptr;
  }
  created.created_for_open = true;
  // The web view hands the returned view back to the page's window.open; the window keeps its
  // own reference, so the caller receives one of its own.
  return GTK_WIDGET(g_object_ref(created.view));
}

GdkPixbuf* pixbuf_from_png(const std::vector<std::uint8_t>& png) {
  // An empty image gives no icon.
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  // The loader must be closed before it is released, so the failure path closes it too and ignores
  // the result. The pixbuf belongs to the loader, so it takes its own reference, which the caller
  // releases.
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

namespace detail {
void window_gone(WindowCore& window) {
  // Runs once per record: `alive` turns false on the first call, and any later destroy signal
  // returns here.
  if (!window.alive) return;
  window.alive = false;
  window.closing = true;
  // The registry entry went with the destruction request; a window destroyed by other means
  // (the loop's clean-up) is removed here, unless a new window took the label meanwhile.
  AppCore& core = *window.core;
  bool label_reused = false;
  // Example: window "main" is closed, and a new window takes "main" before the old widget's
  // destroy arrives. The live, not-closing record with that label owns the registry entry, so the
  // entry is left in place.
  for (const auto& live : core.live)
    if (live.get() != &window && !live->closing && live->label == window.label) label_reused = true;
  if (!label_reused) core.registry.remove(window.label);
  WindowEvent event(WindowEvent::Kind::destroyed);
  fire(window, event);
  // `keep` holds the record until the function returns, because erasing it from the live list may
  // drop the last shared reference while `window` is still used below.
  std::shared_ptr<WindowCore> keep;
  for (auto it = core.live.begin(); it != core.live.end(); ++it) {
    if (it->get() == &window) {
      keep = *it;
      core.live.erase(it);
      break;
    }
  }
  // The web view may outlive its window (the page that opened it can hold it), so nothing of the
  // view may point at this record any more.
  detail::forget_file_drop(window);
  if (window.view) {
    // Disconnecting by this record's address removes the handlers that carry it as their data, so
    // no later signal of the surviving view reaches the record.
    g_signal_handlers_disconnect_by_data(window.view, &window);
    g_object_set_data(G_OBJECT(window.view), "wv-window", nullptr);
  }
  if (window.window) g_signal_handlers_disconnect_by_data(window.window, &window);
  window.view = nullptr;
  window.window = nullptr;
  // Asks the core to exit with 0 once no window is left, but only while the main loop is running.
  if (core.live.empty() && core.loop && g_main_loop_is_running(core.loop)) core.request_exit(0);
}
}  // namespace detail

// ---- App::create_window --------------------------------------------------------------------

std::expected<Window, std::string> App::create_window(WindowConfig config) const {
  AppCore& core = *core_;
  // Every check that can fail runs before the label is reserved, and no step after the reservation
  // returns early, so a failed call never leaves a label taken.
  if (!on_main_thread()) return std::unexpected("windows are created on the main thread");
  if (config.label.empty()) return std::unexpected("a window needs a label");
  if (config.related_to && (!config.related_to->view || config.related_to->closing))
    return std::unexpected("the related window is not open");
  WebKitWebContext* context = nullptr;
  // A related view is built from the related window's view through "related-view", so only an
  // unrelated window needs the core's context.
  if (!config.related_to) {
    context = PV_TRY(core.ensure_context());
  }
  if (!core.registry.add(config.label))
    return std::unexpected("a window with the label `" + config.label + "` already exists");

  auto window = std::make_shared<WindowCore>();
  window->core = &core;
  window->label = config.label;
  // keep_on_initial_page wins when both rules are set; with neither, the window may navigate
  // anywhere.
  window->navigation = config.keep_on_initial_page ? NavigationRule::initial_page
                       : config.keep_on_app_origin ? NavigationRule::app_origin
                                                   : NavigationRule::anywhere;
  window->on_open = std::move(config.on_open);
  window->takes_files = config.file_drop;

  WebKitSettings* settings = webkit_settings_new();
  // The slide show opens its audience window with window.open from a script that does not run
  // inside a click handler.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // Every document, in every frame, sends to the ipc scheme only bodies that the native side can
  // read safely (see kBodyLengthHeader).
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string guard(body_guard_script());
  WebKitUserScript* script =
      webkit_user_script_new(guard.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (config.related_to) {
    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view",
                                                config.related_to->view, "settings", settings,
                                                "user-content-manager", content, nullptr));
  } else {
    window->view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                     settings, "user-content-manager", content, nullptr));
  }
  // The view took its own references to the content manager and the settings when it was built, so
  // these are released here.
  g_object_unref(content);
  g_object_unref(settings);
  // Lets code that holds only the view find this record; window_gone clears it, since the view can
  // outlive the record.
  g_object_set_data(G_OBJECT(window->view), "wv-window", window.get());

  GtkWindow* gtk_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  window->window = GTK_WIDGET(gtk_window);
  gtk_window_set_title(gtk_window, config.title.c_str());
  gtk_window_set_default_size(gtk_window, config.width, config.height);
  // Minimum-size hints are set only when one of the two is given; the one not given stays 0.
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = config.min_width.value_or(0);
    hints.min_height = config.min_height.value_or(0);
    gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(gtk_window, config.decorations);
  gtk_window_set_resizable(gtk_window, config.resizable);
  // The position is applied only when both coordinates are given.
  if (config.x && config.y) gtk_window_move(gtk_window, *config.x, *config.y);
  // Without an icon of its own the window takes the application's default; with neither,
  // pixbuf_from_png returns null and no icon is set.
  const auto& icon_png = config.icon_png.empty() ? core.default_icon : config.icon_png;
  if (GdkPixbuf* icon = pixbuf_from_png(icon_png)) {
    gtk_window_set_icon(gtk_window, icon);
    // gtk_window_set_icon keeps its own reference, so this one is dropped.
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(window->view));

  // The raw record is the data of every handler below. window_gone disconnects those handlers
  // while `keep` still holds the record.
  WindowCore* raw = window.get();
  g_signal_connect(gtk_window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(gtk_window, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(gtk_window, "notify::is-active", G_CALLBACK(on_active), raw);
  g_signal_connect(gtk_window, "configure-event", G_CALLBACK(on_configure), raw);
  g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(window->view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(window->view, "ready-to-show", G_CALLBACK(on_ready_to_show), raw);
  // A page's own window.close() (allowed for windows a script opened) is a close request too.
  g_signal_connect(window->view, "close", G_CALLBACK(on_view_close), raw);
  detail::install_file_drop(*raw);

  // The record becomes alive and joins the live list before the first load, since on_load_changed
  // and on_create serve only windows found in that list.
  window->alive = true;
  core.live.push_back(window);
  if (!config.url.empty()) webkit_web_view_load_uri(window->view, resolve_url(config.url).c_str());
  if (config.visible) gtk_widget_show_all(window->window);
  return Window(window);
}

// ---- Window --------------------------------------------------------------------------------

namespace {
const std::string kNoLabel;
// A handle counts as open only with a record that is alive, not closing and still has its widget.
// A window whose close has begun counts as closed, so every command below then does nothing.
bool usable(const std::shared_ptr<WindowCore>& core) {
  return core && core->alive && !core->closing && core->window;
}
}  // namespace

const std::string& Window::label() const {
  // A null handle gets a static empty string, so the returned reference stays valid; a closed
  // window keeps its label.
  return core_ ? core_->label : kNoLabel;
}
bool Window::is_open() const {
  return usable(core_);
}

std::expected<void*, std::string> Window::gtk_window() const {
  if (!usable(core_)) return std::unexpected(window_not_open_text(label()));
  return static_cast<void*>(core_->window);
}

std::string Window::url() const {
  if (!usable(core_)) return {};
  // Empty for a closed window or while the view has no address.
  const char* uri = webkit_web_view_get_uri(core_->view);
  return uri ? uri : "";
}

// Goes through the window-event handler's veto, which destroy skips.
void Window::close() {
  if (usable(core_)) request_close(*core_);
}
void Window::destroy() {
  if (usable(core_)) begin_destroy(*core_);
}
void Window::show() {
  if (usable(core_)) gtk_widget_show_all(core_->window);
}
void Window::hide() {
  if (usable(core_)) gtk_widget_hide(core_->window);
}
void Window::minimize() {
  if (usable(core_)) gtk_window_iconify(GTK_WINDOW(core_->window));
}
void Window::unminimize() {
  if (usable(core_)) gtk_window_deiconify(GTK_WINDOW(core_->window));
}
void Window::toggle_maximize() {
  if (!usable(core_)) return;
  if (gtk_window_is_maximized(GTK_WINDOW(core_->window)))
    gtk_window_unmaximize(GTK_WINDOW(core_->window));
  else
    gtk_window_maximize(GTK_WINDOW(core_->window));
}
void Window::set_focus() {
  if (usable(core_)) gtk_window_present(GTK_WINDOW(core_->window));
}
void Window::set_title(const std::string& title) {
  if (usable(core_)) gtk_window_set_title(GTK_WINDOW(core_->window), title.c_str());
}
void Window::set_size(int width, int height) {
  if (usable(core_)) gtk_window_resize(GTK_WINDOW(core_->window), width, height);
}
void Window::set_position(int x, int y) {
  if (usable(core_)) gtk_window_move(GTK_WINDOW(core_->window), x, y);
}
void Window::set_fullscreen(bool fullscreen) {
  if (!usable(core_)) return;
  if (fullscreen)
    gtk_window_fullscreen(GTK_WINDOW(core_->window));
  else
    gtk_window_unfullscreen(GTK_WINDOW(core_->window));
}
namespace {
// One wait for the window manager to apply a full-screen change. Ends exactly once: on the
// window-state event that reports the wanted state, or when the time runs out.
struct FullscreenWait {
  std::weak_ptr<WindowCore> core;
  bool want = false;
  std::function<void(bool)> done;
  gulong handler = 0;
  guint timeout = 0;

  // The callback is moved out and the record deleted before the call, so a callback that starts
  // another wait or closes the window never meets this record.
  void finish(bool state) {
    // The handler is disconnected only while the window still exists and the handler is known.
    if (auto window = core.lock(); window && window->window && handler)
      g_signal_handler_disconnect(window->window, handler);
    auto callback = std::move(done);
    delete this;
    callback(state);
  }
};

gboolean on_fullscreen_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* wait = static_cast<FullscreenWait*>(data);
  bool state = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // Only a change of the fullscreen bit that reaches the wanted state ends the wait; other
  // window-state events, or the opposite state, keep it waiting. The timer is removed first, so it
  // cannot fire on the freed record.
  if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) && state == wait->want) {
    g_source_remove(wait->timeout);
    wait->finish(state);
  }
  // FALSE lets other window-state handlers run.
  return FALSE;
}

gboolean on_fullscreen_timeout(gpointer data) {
  auto* wait = static_cast<FullscreenWait*>(data);
  auto core = wait->core.lock();
  // A window destroyed meanwhile took its signal handlers with it.
  if (!usable(core)) wait->handler = 0;
  // A timed-out wait reports the state the window really has, which is false once the window is
  // gone. G_SOURCE_REMOVE ends the timer, so finish never removes it here.
  wait->finish(Window(core).is_fullscreen());
  return G_SOURCE_REMOVE;
}
}  // namespace

void Window::set_fullscreen_then(bool fullscreen, std::chrono::milliseconds limit,
                                 std::function<void(bool)> done) {
  // Already in the wanted state, or no window: the callback runs at once, before this returns.
  if (!usable(core_) || is_fullscreen() == fullscreen) {
    set_fullscreen(fullscreen);
    done(is_fullscreen());
    return;
  }
  // The handler and the timer are set up before the change is asked for, so its state event cannot
  // arrive before the wait listens. The record frees itself in finish.
  auto* wait = new FullscreenWait{core_, fullscreen, std::move(done)};
  wait->handler =
      g_signal_connect(core_->window, "window-state-event", G_CALLBACK(on_fullscreen_state), wait);
  wait->timeout = g_timeout_add(static_cast<guint>(limit.count()), on_fullscreen_timeout, wait);
  set_fullscreen(fullscreen);
}

void Window::set_always_on_top(bool on_top) {
  if (usable(core_)) gtk_window_set_keep_above(GTK_WINDOW(core_->window), on_top);
}

// Accepts the request and does nothing with it.
void Window::set_content_protected(bool) {}

void Window::start_dragging() {
  if (!usable(core_)) return;
  // Starts a window-manager move with button 1 at the pointer's current place on the screen; with
  // no pointer device nothing happens.
  GdkDisplay* display = gtk_widget_get_display(core_->window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(core_->window), 1, x, y, GDK_CURRENT_TIME);
}

namespace {
GdkWindowState state_of(const std::shared_ptr<WindowCore>& core) {
  // A widget not yet realized has no GdkWindow, and its state then counts as empty, so it is
  // neither minimized nor fullscreen.
  GdkWindow* gdk = gtk_widget_get_window(core->window);
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}
}  // namespace

bool Window::is_maximized() const {
  return usable(core_) && gtk_window_is_maximized(GTK_WINDOW(core_->window));
}
bool Window::is_minimized() const {
  return usable(core_) && (state_of(core_) & GDK_WINDOW_STATE_ICONIFIED);
}
bool Window::is_fullscreen() const {
  return usable(core_) && (state_of(core_) & GDK_WINDOW_STATE_FULLSCREEN);
}
bool Window::is_focused() const {
  return usable(core_) && gtk_window_is_active(GTK_WINDOW(core_->window));
}
bool Window::is_visible() const {
  return usable(core_) && gtk_widget_get_visible(core_->window);
}
std::string Window::title() const {
  if (!usable(core_)) return {};
  const char* title = gtk_window_get_title(GTK_WINDOW(core_->window));
  return title ? title : "";
}
std::pair<int, int> Window::inner_size() const {
  if (!usable(core_)) return {0, 0};
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(core_->window), &width, &height);
  return {width, height};
}
std::pair<int, int> Window::outer_position() const {
  if (!usable(core_)) return {0, 0};
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(core_->window), &x, &y);
  return {x, y};
}

namespace {
Monitor monitor_record(GdkMonitor* monitor) {
  Monitor out;
  // A monitor without a model gets an empty name.
  if (const char* model = gdk_monitor_get_model(monitor)) out.name = model;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  out.x = geometry.x;
  out.y = geometry.y;
  out.width = geometry.width;
  out.height = geometry.height;
  out.scale_factor = gdk_monitor_get_scale_factor(monitor);
  return out;
}
}  // namespace

std::optional<Monitor> Window::current_monitor() const {
  if (!usable(core_)) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(core_->window);
  // A window not yet realized has no GdkWindow and so reports no monitor.
  if (!gdk) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (!monitor) return std::nullopt;
  return monitor_record(monitor);
}

std::vector<Monitor> App::available_monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  // No default display gives an empty list.
  if (!display) return out;
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i)
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i))
      out.push_back(monitor_record(monitor));
  return out;
}

void Window::eval(const std::string& script) {
  // Runs without a result; -1 makes WebKit read the script up to its terminating NUL.
  if (usable(core_))
    webkit_web_view_evaluate_javascript(core_->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

namespace {
struct EvalDone {
  std::function<void(std::expected<std::string, std::string>)> done;
};

void on_eval_finished(GObject* object, GAsyncResult* result, gpointer data) {
  // Taking ownership here frees the EvalDone on every path out.
  std::unique_ptr<EvalDone> pending(static_cast<EvalDone*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (!value) {
    // A failure without a GError still reports a text.
    std::string text = error ? error->message : "the script failed";
    if (error) g_error_free(error);
    pending->done(std::unexpected(text));
    return;
  }
  // The result is JSON text: "1 + 1" gives "2", an undefined result gives "null", and so does a
  // value for which jsc_value_to_json returns nothing.
  std::string out = "null";
  if (!jsc_value_is_undefined(value)) {
    char* json = jsc_value_to_json(value, 0);
    if (json) {
      out = json;
      g_free(json);
    }
  }
  g_object_unref(value);
  pending->done(out);
}
}  // namespace

void Window::eval_with_result(const std::string& script,
                              std::function<void(std::expected<std::string, std::string>)> done) {
  // A closed window gets its error through the callback at once, before this returns.
  if (!usable(core_)) {
    done(std::unexpected(window_not_open_text(label())));
    return;
  }
  // The EvalDone carries the callback to on_eval_finished, which takes ownership of it.
  webkit_web_view_evaluate_javascript(core_->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      on_eval_finished, new EvalDone{std::move(done)});
}

void Window::load_url(const std::string& url) {
  // Resolved the same way as the url a window is created with.
  if (usable(core_)) webkit_web_view_load_uri(core_->view, resolve_url(url).c_str());
}

}  // namespace wv
