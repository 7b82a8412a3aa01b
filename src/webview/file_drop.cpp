#include "webview/file_drop.h"

#include <gdk/gdkx.h>

#include <algorithm>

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

GdkFilterReturn on_source_event(GdkXEvent* xevent, GdkEvent*, gpointer data);

// The drag is over: the next one starts afresh.
void end(WindowCore& window) {
  Drop& drop = window.drop;
  cancel_leave(drop);
  if (drop.source_gone) g_source_remove(drop.source_gone);
  if (drop.source) {
    gdk_window_remove_filter(drop.source, on_source_event, &window);
    g_object_unref(drop.source);
  }
  if (drop.context) g_object_unref(drop.context);
  drop.source_gone = 0;
  drop.source = nullptr;
  drop.context = nullptr;
  drop.tracking = drop.entered = drop.dropping = drop.link = false;
}

// The drag is over without a drop; the page hears that the files it heard of went away.
void leave(WindowCore& window) {
  bool entered = window.drop.entered;
  end(window);
  if (entered) send(window, kDragLeaveEvent, nullptr);
}

// A source that is gone sends nothing more, a drop included, so its drag ends whatever state it
// is in; GDK may still be running the filters of the source's window, which this ending removes,
// so it waits for the loop's next turn.
void end_for_lost_source(WindowCore& window) {
  if (window.drop.source_gone) return;
  window.drop.source_gone = g_idle_add(
      [](gpointer data) -> gboolean {
        auto& target = *static_cast<WindowCore*>(data);
        target.drop.source_gone = 0;
        leave(target);
        return G_SOURCE_REMOVE;
      },
      &window);
}

// A source that goes away without a leave (a program that crashed mid-drag) sends nothing more,
// and GTK tells the view nothing of it, so the window of the tracked drag's source is watched.
GdkFilterReturn on_source_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto& window = *static_cast<WindowCore*>(data);
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type == DestroyNotify && window.drop.source &&
      event->xdestroywindow.window == GDK_WINDOW_XID(window.drop.source))
    end_for_lost_source(window);
  return GDK_FILTER_CONTINUE;
}

// Starts to track the drag of `context`, watching its source's window where that is another X
// client's; a Wayland compositor itself reports a source that goes away as a leave.
void track(WindowCore& window, GdkDragContext* context) {
  end(window);
  Drop& drop = window.drop;
  drop.tracking = true;
  drop.context = GDK_DRAG_CONTEXT(g_object_ref(context));
  GdkWindow* source = gdk_drag_context_get_source_window(context);
  if (!source || !GDK_IS_X11_WINDOW(source)) return;
  GdkDisplay* display = gdk_window_get_display(source);
  gdk_x11_display_error_trap_push(display);
  if (!gdk_window_is_destroyed(source))
    gdk_window_set_events(
        source, static_cast<GdkEventMask>(gdk_window_get_events(source) | GDK_STRUCTURE_MASK));
  // A window that is gone already sends no notice of its end any more.
  bool gone = gdk_x11_display_error_trap_pop(display) != 0 || gdk_window_is_destroyed(source);
  gdk_window_add_filter(source, on_source_event, &window);
  drop.source = GDK_WINDOW(g_object_ref(source));
  if (gone) end_for_lost_source(window);
}

// GTK gives every drag a context of its own and says nothing to the view when a source stops
// without a leave, so a drag in another context than the tracked one means that one was
// abandoned: it ends here, before the new one is looked at.
void end_abandoned(WindowCore& window, GdkDragContext* context) {
  if (window.drop.tracking && window.drop.context != context) leave(window);
}

// What a drag that is not tracked yet is, told by the types it offers.
enum class Offer {
  engine,    // the web view's own: a drag that starts in the page, or text from outside
  uri_list,  // a list of addresses, which its contents tell to be files or links
  link,      // an address the web view would load in place of the page
  refused,   // anything else, or anything at all over a window that takes no drops
};

Offer offered(const WindowCore& window, GtkWidget* widget, GdkDragContext* context) {
  // A drag that starts in the page (a link, a selection) stays the page's own, for the web view to
  // handle as a move or copy inside the page.
  if (gtk_drag_get_source_widget(context) == widget) return Offer::engine;
  if (!window.takes_files) return Offer::refused;
  GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
  GdkAtom netscape_url = gdk_atom_intern_static_string("_NETSCAPE_URL");
  GdkAtom moz_url = gdk_atom_intern_static_string("text/x-moz-url");
  GdkAtom html = gdk_atom_intern_static_string("text/html");
  std::vector<GdkAtom> targets;
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next)
    targets.push_back(GDK_POINTER_TO_ATOM(target->data));
  auto offers = [&](GdkAtom atom) { return std::ranges::find(targets, atom) != targets.end(); };
  if (offers(uri_list)) return Offer::uri_list;
  if (offers(netscape_url) || offers(moz_url)) return Offer::link;
  // Text and markup are left to the web view, which inserts them over an editable area and
  // refuses them elsewhere; without an address among them it has nothing to load.
  if (offers(html) || gtk_targets_include_text(targets.data(), static_cast<gint>(targets.size())))
    return Offer::engine;
  return Offer::refused;
}

// Says why a drop from outside is not taken, and tells the source so.
void refuse(const WindowCore& window, GdkDragContext* context, guint time, std::string_view why) {
  diagnostic::line("webview", "refused a drop on window " + window.label + ": " + std::string(why));
  gtk_drag_finish(context, FALSE, FALSE, time);
}

// Tells the source whether the drag being tracked would be taken here: files are copied, a link
// is not taken at all.
void answer_source(const Drop& drop, GdkDragContext* context, guint time) {
  gdk_drag_status(context, drop.link ? static_cast<GdkDragAction>(0) : GDK_ACTION_COPY, time);
}

std::string_view refusal(const WindowCore& window, Offer offer) {
  if (!window.takes_files) return file_drop::kTakesNoDrops;
  return offer == Offer::refused ? file_drop::kTakesFilesAndText : file_drop::kTakesNoLinks;
}

void request_paths(GtkWidget* widget, GdkDragContext* context, guint time, Drop& drop) {
  drop.requests.push_back(GDK_DRAG_CONTEXT(g_object_ref(context)));
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
  auto& window = *static_cast<WindowCore*>(data);
  Drop& drop = window.drop;
  end_abandoned(window, context);
  if (!drop.tracking) {
    Offer offer = offered(window, widget, context);
    if (offer == Offer::engine) return FALSE;
    if (offer != Offer::uri_list) {
      gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
      return TRUE;
    }
  }
  cancel_leave(drop);
  drop.x = x;
  drop.y = y;
  if (!drop.tracking) {
    track(window, context);
    // The list tells files from links, so the answer to the source waits for it, and so does the
    // enter event, which names the files.
    request_paths(widget, context, time, drop);
    return TRUE;
  }
  if (!drop.entered && !drop.link) return TRUE;  // the list is still on its way
  if (drop.entered) send(window, kDragOverEvent, file_drop::position_payload(x, y));
  answer_source(drop, context, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
  auto& window = *static_cast<WindowCore*>(data);
  Drop& drop = window.drop;
  end_abandoned(window, context);
  if (!drop.tracking) {
    Offer offer = offered(window, widget, context);
    if (offer == Offer::engine) return FALSE;
    // A source may drop what the window refused while it was dragged over it.
    refuse(window, context, time, refusal(window, offer));
    return TRUE;
  }
  cancel_leave(drop);
  if (drop.link) {
    end(window);
    refuse(window, context, time, file_drop::kTakesNoLinks);
    return TRUE;
  }
  drop.x = x;
  drop.y = y;
  drop.dropping = true;
  // A request still on its way answers for the drop as well.
  if (std::ranges::find(drop.requests, context) == drop.requests.end())
    request_paths(widget, context, time, drop);
  return TRUE;
}

// GTK reports a leave before every drop as well, so the leave waits for the loop's next turn,
// which a drop reaches first.
void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
  auto& window = *static_cast<WindowCore*>(data);
  Drop& drop = window.drop;
  if (!drop.tracking || drop.context != context || drop.dropping || drop.leave_source) return;
  drop.leave_source = g_idle_add(
      [](gpointer core) -> gboolean {
        auto& target = *static_cast<WindowCore*>(core);
        target.drop.leave_source = 0;
        if (target.drop.tracking && !target.drop.dropping) leave(target);
        return G_SOURCE_REMOVE;
      },
      &window);
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto& window = *static_cast<WindowCore*>(data);
  Drop& drop = window.drop;
  auto request = std::ranges::find(drop.requests, context);
  if (request == drop.requests.end()) return;  // the web view asked for these itself
  g_object_unref(*request);
  drop.requests.erase(request);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  // The drag left, or was abandoned, before its paths came.
  if (!drop.tracking || drop.context != context) return;

  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = list; *uri; ++uri) uris.emplace_back(*uri);
    g_strfreev(list);
  }
  auto dropped = file_drop::paths_from_uris(uris);

  if (!drop.entered && !drop.link && dropped.paths.empty() && dropped.not_utf8.empty()) {
    // A list that names no local file is a link (a browser offers one with every dragged
    // address), which the page is not told of as a drop of no files.
    drop.link = true;
  } else if (!drop.entered && !drop.link) {
    // Said once per drag, when the page first hears of its paths.
    for (const auto& path : dropped.not_utf8)
      diagnostic::line("webview",
                       "a dragged path is not UTF-8 and is left out: " + utf8::lossy(path));
    drop.entered = true;
    send(window, kDragEnterEvent, file_drop::paths_payload(dropped.paths, drop.x, drop.y));
  }
  if (!drop.dropping) {
    // The answer to the first position waited for the list.
    answer_source(drop, context, time);
    return;
  }
  if (drop.link) {
    end(window);
    refuse(window, context, time, file_drop::kTakesNoLinks);
    return;
  }
  // Every path is granted before the page hears of the drop, so the page may read a dropped file
  // as soon as the event arrives.
  App app(window.core->self.lock());
  for (const auto& path : dropped.paths) grant_chosen_path(app, path, "webview");
  send(window, kDragDropEvent, file_drop::paths_payload(dropped.paths, drop.x, drop.y));
  end(window);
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
  end(window);
  for (GdkDragContext* context : window.drop.requests) g_object_unref(context);
  window.drop = {};
}

}  // namespace wv::detail
