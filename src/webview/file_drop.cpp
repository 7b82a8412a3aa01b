#include "webview/file_drop.h"

#include "common/ascii.h"
#include "common/diagnostic.h"
#include "common/percent.h"
#include "common/utf8.h"
#include "webview/detail/app_internal.h"
#include "webview/events.h"

namespace wv::file_drop {

namespace {

// The local path an address of a dragged file stands for, still percent-encoded; nothing for an
// address that names no local file.
std::optional<std::string_view> encoded_local_path(std::string_view uri) {
  if (!ascii::starts_with_ignoring_case(uri, "file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !ascii::equal_ignoring_case(host, "localhost")) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  // A query or fragment is no part of a file's name; an encoded "?" or "#" still is.
  return rest.substr(0, rest.find_first_of("?#"));
}

}  // namespace

DroppedPaths paths_from_uris(std::span<const std::string> uris) {
  DroppedPaths out;
  for (const auto& uri : uris) {
    auto encoded = encoded_local_path(uri);
    if (!encoded) continue;
    auto path = percent::decode(*encoded);
    if (!path || path->find('\0') != std::string::npos) continue;
    (utf8::valid(*path) ? out.paths : out.not_utf8).push_back(std::move(*path));
  }
  return out;
}

nlohmann::json position_payload(int x, int y) {
  return nlohmann::json{{"position", {{"x", x}, {"y", y}}}};
}

nlohmann::json paths_payload(const std::vector<std::string>& paths, int x, int y) {
  auto payload = position_payload(x, y);
  payload["paths"] = paths;
  return payload;
}

}  // namespace wv::file_drop

namespace wv::detail {

namespace {

using Drop = WindowCore::Drop;

constexpr const char* kUriList = "text/uri-list";

void send(WindowCore& window, const char* event, const EventPayload& payload) {
  auto sent = window.core->events.emit_to(window.label, event, payload);
  if (!sent)
    diagnostic::line("webview", std::string("could not send ") + event + ": " + sent.error());
}

void cancel_leave(Drop& drop) {
  if (drop.leave_source) g_source_remove(drop.leave_source);
  drop.leave_source = 0;
}

// A drag that starts in the page (a link, a selection) stays the page's own, for the web view to
// handle as a move or copy inside the page.
bool page_own(GtkWidget* widget, GdkDragContext* context) {
  return gtk_drag_get_source_widget(context) == widget;
}

// A drag from outside is reported to the page when the window takes files and the drag carries
// them. Anything else from outside is refused rather than left to the web view, which would load
// a dropped address (an `_NETSCAPE_URL` offered without a file list, say) in place of the page.
bool reported(const WindowCore& window, GdkDragContext* context) {
  if (!window.takes_files) return false;
  GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next)
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list) return true;
  return false;
}

void request_paths(GtkWidget* widget, GdkDragContext* context, guint time, Drop& drop) {
  ++drop.awaiting;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
  auto& window = *static_cast<WindowCore*>(data);
  Drop& drop = window.drop;
  if (!drop.tracking && page_own(widget, context)) return FALSE;
  if (!drop.tracking && !reported(window, context)) {
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    return TRUE;
  }
  cancel_leave(drop);
  drop.x = x;
  drop.y = y;
  if (!drop.tracking) {
    drop.tracking = true;
    drop.entered = false;
    drop.dropping = false;
    // The enter event names the files, so it waits for them.
    request_paths(widget, context, time, drop);
  } else if (drop.entered) {
    send(window, kDragOverEvent, file_drop::position_payload(x, y));
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
  auto& window = *static_cast<WindowCore*>(data);
  Drop& drop = window.drop;
  if (!drop.tracking) {
    if (page_own(widget, context)) return FALSE;
    // A source may drop what the window refused while it was dragged over it.
    diagnostic::line("webview",
                     "refused a drop on window " + window.label +
                         (window.takes_files ? ": it takes only files" : ": it takes no drops"));
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  cancel_leave(drop);
  drop.x = x;
  drop.y = y;
  drop.dropping = true;
  // A request still on its way answers for the drop as well.
  if (drop.awaiting == 0) request_paths(widget, context, time, drop);
  return TRUE;
}

// GTK reports a leave before every drop as well, so the leave waits for the loop's next turn,
// which a drop reaches first.
void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto& window = *static_cast<WindowCore*>(data);
  Drop& drop = window.drop;
  if (!drop.tracking || drop.dropping || drop.leave_source) return;
  drop.leave_source = g_idle_add(
      [](gpointer core) -> gboolean {
        auto& target = *static_cast<WindowCore*>(core);
        Drop& state = target.drop;
        state.leave_source = 0;
        if (state.tracking && !state.dropping) {
          bool entered = state.entered;
          state.tracking = state.entered = false;
          if (entered) send(target, kDragLeaveEvent, nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      &window);
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto& window = *static_cast<WindowCore*>(data);
  Drop& drop = window.drop;
  if (drop.awaiting == 0) return;  // the web view asked for these itself
  --drop.awaiting;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  if (!drop.tracking) return;  // the drag left before its paths came

  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = list; *uri; ++uri) uris.emplace_back(*uri);
    g_strfreev(list);
  }
  auto dropped = file_drop::paths_from_uris(uris);

  if (!drop.entered) {
    // Said once per drag, when the page first hears of its paths.
    for (const auto& path : dropped.not_utf8)
      diagnostic::line("webview",
                       "a dragged path is not UTF-8 and is left out: " + utf8::lossy(path));
    drop.entered = true;
    send(window, kDragEnterEvent, file_drop::paths_payload(dropped.paths, drop.x, drop.y));
  }
  if (!drop.dropping) return;
  // Every path is granted before the page hears of the drop, so the page may read a dropped file
  // as soon as the event arrives.
  App app(window.core->self.lock());
  for (const auto& path : dropped.paths) grant_chosen_path(app, path, "webview");
  send(window, kDragDropEvent, file_drop::paths_payload(dropped.paths, drop.x, drop.y));
  drop.tracking = drop.entered = drop.dropping = false;
  gtk_drag_finish(context, TRUE, FALSE, time);
}

}  // namespace

void install_file_drop(WindowCore& window) {
  GtkWidget* view = GTK_WIDGET(window.view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &window);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &window);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), &window);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), &window);
}

void forget_file_drop(WindowCore& window) {
  cancel_leave(window.drop);
  window.drop = {};
}

}  // namespace wv::detail
