#include "webview/file_drop.h"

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

// The drag is over: the next one starts afresh.
void end(Drop& drop) {
  drop.tracking = drop.entered = drop.dropping = drop.link = false;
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
  ++drop.awaiting;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
  auto& window = *static_cast<WindowCore*>(data);
  Drop& drop = window.drop;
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
    end(drop);
    drop.tracking = true;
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
  if (!drop.tracking) {
    Offer offer = offered(window, widget, context);
    if (offer == Offer::engine) return FALSE;
    // A source may drop what the window refused while it was dragged over it.
    refuse(window, context, time, refusal(window, offer));
    return TRUE;
  }
  cancel_leave(drop);
  if (drop.link) {
    end(drop);
    refuse(window, context, time, file_drop::kTakesNoLinks);
    return TRUE;
  }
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
          end(state);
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
    end(drop);
    refuse(window, context, time, file_drop::kTakesNoLinks);
    return;
  }
  // Every path is granted before the page hears of the drop, so the page may read a dropped file
  // as soon as the event arrives.
  App app(window.core->self.lock());
  for (const auto& path : dropped.paths) grant_chosen_path(app, path, "webview");
  send(window, kDragDropEvent, file_drop::paths_payload(dropped.paths, drop.x, drop.y));
  end(drop);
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
