/* The GTK side of the tab drag. One drag at a time for the whole process, so the state is a
 * handful of file globals; every entry point and handler runs on the GTK main thread, which is
 * why they are unguarded. */
#include "native/tabs_linux.h"

#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* Object-data key under which each configured widget keeps its own copy of its label; label_of
   reads it, and the copy is freed with g_free when the widget's data is dropped. */
#define LABEL_KEY "vureri-live-label"
/* The one drag target, used both when starting a drag and by every drop site; GTK_TARGET_SAME_APP
   in target_entry keeps drops within this process. */
#define TARGET_TYPE "application/x-sylvantic-live-document"
/* Compared with GDK key values in event_received and also passed as an X keysym to
   XKeysymToKeycode, so both paths look for the same key. */
#define ESCAPE_KEYVAL 0xff1b
/* Upper bounds in pixels for the drag icon; both the first window picture and the later snapshot
   are fitted into them. */
#define ICON_WIDTH 480
#define ICON_HEIGHT 320

/* Shared by every configured window and replaced by each vureri_live_configure call; while it is
   NULL the handlers report nothing and motion refuses every drop. */
static vureri_live_callback callback = NULL;
/* Widget of the drag in progress, NULL when none. ended and destroyed clear it before queuing the
   finish step, so one drag is finished once even when both fire. */
static GtkWidget* source = NULL;
/* Set by an Escape press seen on any configured widget and cleared only by vureri_live_begin, so a
   released Escape keeps being reported until the next drag. */
static gint32 escaped = 0;
/* Set by the drag-failed handler; together with escaped it decides the "end" flag. */
static gint32 cancelled = 0;
/* Bumped on each started drag so that a snapshot requested for an older drag can tell it is stale. */
static gint32 drag_generation = 0;
/* Owned copy of the latest motion or button event on a configured widget; it is the trigger event
   for the drag and the timestamp for the window move. */
static GdkEvent* last_pointer = NULL;

static const GtkTargetEntry target_entry = {(gchar*)TARGET_TYPE, GTK_TARGET_SAME_APP, 0};

/* What the idle step needs to finish a drag once GTK is done with it. */
typedef struct {
  /* Own copy of the label, freed by finish_on_idle, since the widget may be gone by then. */
  char* label;
  gint32 cancelled;
  /* Nonzero when the button came up before a drag could start; the idle step then looks for the
     window under the pointer and reports a drop there first. */
  gint32 drop_at_pointer;
} IdleRecord;

/* What a late snapshot needs to decide whether its drag is still the current one. */
typedef struct {
  /* Holds a reference taken at begin and released in snapshot_ready, so the context outlives a
     drag that ended before the snapshot arrived. */
  GdkDragContext* context;
  gint32 generation;
  /* Pointer position in the window at begin, unscaled; used as the icon's grab point. */
  double x;
  double y;
} SnapshotRecord;

/* NULL for a null widget or one never configured. */
static const char* label_of(GtkWidget* widget) {
  return widget ? g_object_get_data(G_OBJECT(widget), LABEL_KEY) : NULL;
}

/* Drags from other widgets, or arriving after source was cleared, are ignored by motion, leave and
   drop. */
static gboolean is_ours(GdkDragContext* context) {
  return source != NULL && gtk_drag_get_source_widget(context) == source;
}

int32_t vureri_live_mode(void* widget) {
  GdkDisplay* display = widget ? gtk_widget_get_display(GTK_WIDGET(widget)) : NULL;
  if (display != NULL && GDK_IS_WAYLAND_DISPLAY(display)) return 2;
  return 1;
}

/* Button state comes from the root window of the screen the pointer is on; with no pointer or
   screen the state stays 0, so button1 reads 0. */
void vureri_live_pointer(unsigned char* button1, unsigned char* escape) {
  GdkDisplay* display = gdk_display_get_default();
  GdkModifierType state = 0;
  *button1 = 0;
  *escape = 0;
  if (display == NULL) return;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : NULL;
  if (pointer != NULL) {
    GdkScreen* screen = NULL;
    gdk_device_get_position(pointer, &screen, NULL, NULL);
    if (screen != NULL) {
      gdk_window_get_device_position(gdk_screen_get_root_window(screen), pointer, NULL, NULL,
                                     &state);
    }
  }
  *button1 = (state & GDK_BUTTON1_MASK) ? 1 : 0;
  *escape = escaped ? 1 : 0;
  /* A key held down before any event reached a configured window is still seen through the
   * keyboard map on X11. */
  if (!*escape && GDK_IS_X11_DISPLAY(display)) {
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    char keys[32];
    KeyCode code = XKeysymToKeycode(xdisplay, ESCAPE_KEYVAL);
    XQueryKeymap(xdisplay, keys);
    /* The keymap is a 256-bit bitmap: keycode 9 is bit 1 of byte 1. */
    if (code != 0 && (keys[code / 8] & (1 << (code % 8)))) *escape = 1;
  }
}

/* Returns FALSE so every event still reaches the widget's own handlers; it only records. */
static gboolean event_received(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)widget;
  (void)data;
  switch (event->type) {
    case GDK_MOTION_NOTIFY:
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
      if (last_pointer != NULL) gdk_event_free(last_pointer);
      last_pointer = gdk_event_copy(event);
      break;
    case GDK_KEY_PRESS:
      if (event->key.keyval == ESCAPE_KEYVAL) escaped = 1;
      break;
    default:
      break;
  }
  return FALSE;
}

/* Only children present at the time of the call are watched. */
static void watch_pointer(GtkWidget* widget, gpointer data) {
  g_signal_connect(widget, "event", G_CALLBACK(event_received), data);
  if (GTK_IS_CONTAINER(widget)) gtk_container_foreach(GTK_CONTAINER(widget), watch_pointer, data);
}

/* Runs from idle, after GTK has finished tearing the drag down, and always reports "end" last with
   the record's label. */
static gboolean finish_on_idle(gpointer data) {
  IdleRecord* record = data;
  if (record->drop_at_pointer) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : NULL;
    gint x = 0, y = 0;
    GdkWindow* under = pointer ? gdk_device_get_window_at_position(pointer, &x, &y) : NULL;
    gpointer owner = NULL;
    if (under != NULL) gdk_window_get_user_data(under, &owner);
    GtkWidget* toplevel = owner && GTK_IS_WIDGET(owner) ? gtk_widget_get_toplevel(owner) : NULL;
    const char* label = label_of(toplevel);
    if (label != NULL) {
      if (callback == NULL) {
        g_free(record->label);
        g_free(record);
        return G_SOURCE_REMOVE;
      }
      /* The position is in the window under the pointer; the host wants it in the toplevel's. */
      GdkWindow* top = gtk_widget_get_window(toplevel);
      /* Offsets are summed up the window chain: pointer at 5,7 in a child placed at 100,40 in the
         toplevel gives 105,47. If the chain never reaches the toplevel's window, no drop is
         reported. */
      double tx = x, ty = y;
      GdkWindow* walk = under;
      while (walk != NULL && walk != top) {
        gint wx = 0, wy = 0;
        gdk_window_get_position(walk, &wx, &wy);
        tx += wx;
        ty += wy;
        walk = gdk_window_get_parent(walk);
      }
      if (walk == top && top != NULL) callback(label, "drop", 0, tx, ty);
    }
  }
  if (callback != NULL) callback(record->label, "end", record->cancelled ? 1 : 0, 0, 0);
  g_free(record->label);
  g_free(record);
  return G_SOURCE_REMOVE;
}

/* The label is copied because the widget may be destroyed before idle runs; NULL becomes an empty
   string. */
static void schedule_finish(const char* label, gint32 was_cancelled, gint32 drop_at_pointer) {
  IdleRecord* record = g_new0(IdleRecord, 1);
  record->label = g_strdup(label ? label : "");
  record->cancelled = was_cancelled;
  record->drop_at_pointer = drop_at_pointer;
  g_idle_add(finish_on_idle, record);
}

/* Returning TRUE claims our drags; the host's answer alone decides whether a move is offered,
   since the drop site was set up with no default behaviour. */
static gboolean motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time) {
  if (!is_ours(context)) return FALSE;
  gboolean accepted = callback ? callback(label_of(widget), "target", 0, x, y) : FALSE;
  gdk_drag_status(context, accepted ? GDK_ACTION_MOVE : 0, time);
  return TRUE;
}

static void leave(GtkWidget* widget, GdkDragContext* context, guint time) {
  (void)time;
  if (is_ours(context) && callback) callback(label_of(widget), "leave", 0, 0, 0);
}

/* A refusal from the host returns FALSE; an accepted drop is finished as successful without asking
   for the data to be deleted. */
static gboolean drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time) {
  if (!is_ours(context) || callback == NULL) return FALSE;
  if (!callback(label_of(widget), "drop", 0, x, y)) return FALSE;
  gtk_drag_finish(context, TRUE, FALSE, time);
  return TRUE;
}

static void data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data, guint info,
                     guint time) {
  (void)widget;
  (void)context;
  (void)info;
  (void)time;
  /* A fixed payload of 14 bytes, format 8, whatever the target asks for. */
  static const guchar payload[] = "live-document"; /* 14 bytes with its NUL */
  gtk_selection_data_set(data, gdk_atom_intern_static_string(TARGET_TYPE), 8, payload,
                         sizeof payload);
}

/* Returning TRUE tells GTK the failure is handled. Any result other than NO_TARGET, such as a user
   cancel, marks the drag cancelled. */
static gboolean failed(GtkWidget* widget, GdkDragContext* context, GtkDragResult result,
                       gpointer data) {
  (void)widget;
  (void)context;
  (void)data;
  /* A drop outside every drop site is no cancellation: the window is torn off there. */
  cancelled = result != GTK_DRAG_RESULT_NO_TARGET;
  return TRUE;
}

static void ended(GtkWidget* widget, GdkDragContext* context, gpointer data) {
  (void)context;
  (void)data;
  /* Only the current source finishes a drag; no pointer lookup is done because GTK already
     delivered any drop. */
  if (widget != source) return;
  source = NULL;
  schedule_finish(label_of(widget), cancelled || escaped, 0);
}

static void destroyed(GtkWidget* widget, gpointer data) {
  (void)data;
  if (widget != source) return;
  /* A source destroyed mid-drag ends it as cancelled. */
  source = NULL;
  schedule_finish(label_of(widget), 1, 0);
}

void vureri_live_configure(void* widget_pointer, const char* label, vureri_live_callback host) {
  GtkWidget* widget = GTK_WIDGET(widget_pointer);
  callback = host;
  g_object_set_data_full(G_OBJECT(widget), LABEL_KEY, g_strdup(label), g_free);
  g_signal_connect(widget, "event", G_CALLBACK(event_received), NULL);
  if (GTK_IS_CONTAINER(widget)) gtk_container_foreach(GTK_CONTAINER(widget), watch_pointer, NULL);
  g_signal_connect(widget, "destroy", G_CALLBACK(destroyed), NULL);
  /* Flags 0 turn off GTK's own motion, highlight and drop handling, leaving motion and drop to
     decide; the widget never becomes a drag source here, drags start only from vureri_live_begin. */
  gtk_drag_dest_set(widget, 0, &target_entry, 1, GDK_ACTION_MOVE);
  g_signal_connect(widget, "drag-motion", G_CALLBACK(motion), NULL);
  g_signal_connect(widget, "drag-leave", G_CALLBACK(leave), NULL);
  g_signal_connect(widget, "drag-drop", G_CALLBACK(drop), NULL);
  g_signal_connect(widget, "drag-data-get", G_CALLBACK(data_get), NULL);
  g_signal_connect(widget, "drag-failed", G_CALLBACK(failed), NULL);
  g_signal_connect(widget, "drag-end", G_CALLBACK(ended), NULL);
}

/* Depth-first search returning the first web view, or NULL. */
static GtkWidget* find_webview(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return NULL;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = NULL;
  for (GList* child = children; child != NULL && found == NULL; child = child->next) {
    found = find_webview(child->data);
  }
  g_list_free(children);
  return found;
}

/* The scale that fits a width and height into the drag icon, never enlarging. */
static double icon_scale(int width, int height) {
  double scale = 1;
  if (width > 1 && (double)ICON_WIDTH / width < scale) scale = (double)ICON_WIDTH / width;
  if (height > 1 && (double)ICON_HEIGHT / height < scale) scale = (double)ICON_HEIGHT / height;
  return scale;
}

static void snapshot_ready(GObject* view, GAsyncResult* result, gpointer data) {
  SnapshotRecord* record = data;
  GError* error = NULL;
  cairo_surface_t* snapshot =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  /* A snapshot that arrives after its drag ended, or after a newer one began, is dropped. */
  if (snapshot != NULL && source != NULL && drag_generation == record->generation) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(GTK_WIDGET(view), &allocation);
    double scale = icon_scale(allocation.width, allocation.height);
    int width = MAX(1, (int)(allocation.width * scale));
    int height = MAX(1, (int)(allocation.height * scale));
    cairo_surface_t* icon = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(icon);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, snapshot, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    /* Moves the grab point, scaled like the picture, under the pointer. */
    cairo_surface_set_device_offset(icon, -record->x * scale, -record->y * scale);
    gtk_drag_set_icon_surface(record->context, icon);
    cairo_surface_destroy(icon);
  }
  if (snapshot != NULL) cairo_surface_destroy(snapshot);
  g_clear_error(&error);
  g_object_unref(record->context);
  g_free(record);
}

/* Clears the Escape and cancel marks of the previous drag before anything else. */
int32_t vureri_live_begin(void* source_pointer, void* window_pointer, double x, double y) {
  GtkWidget* from = GTK_WIDGET(source_pointer);
  GtkWidget* window = GTK_WIDGET(window_pointer);
  escaped = 0;
  cancelled = 0;

  if (vureri_live_mode(from) == 1) {
    unsigned char button1 = 0, escape = 0;
    vureri_live_pointer(&button1, &escape);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(from));
    gint root_x = 0, root_y = 0;
    if (seat != NULL) {
      gdk_device_get_position(gdk_seat_get_pointer(seat), NULL, &root_x, &root_y);
      /* The seat is released so the window manager can take the pointer for the move; with the
         button already up nothing is moved but 1 is still returned. */
      gdk_seat_ungrab(seat);
    }
    if (!button1) return 1;
    guint32 time = last_pointer ? gdk_event_get_time(last_pointer) : 0;
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, root_x, root_y, time);
    return 1;
  }

  /* One drag at a time: a second begin while one runs starts nothing. */
  if (source != NULL) return 0;
  /* A release as the last event means the button is up; only a press or a motion with button 1
     held counts. */
  gboolean held = last_pointer != NULL && (last_pointer->type == GDK_BUTTON_PRESS ||
                                           (last_pointer->type == GDK_MOTION_NOTIFY &&
                                            (last_pointer->motion.state & GDK_BUTTON1_MASK)));
  if (!held) {
    /* The button came up before the drag could begin: drop where the pointer is now. */
    schedule_finish(label_of(from), 0, 1);
    return 1;
  }

  int window_width = gtk_widget_get_allocated_width(window);
  int window_height = gtk_widget_get_allocated_height(window);
  int icon_width = CLAMP(window_width, 1, ICON_WIDTH);
  int icon_height = CLAMP(window_height, 1, ICON_HEIGHT);
  /* Example: a 600 by 200 window gives a 480 by 200 icon, ratios 0.8 and 1, so t = 0.8 and the
     picture fills 480 by 160. A zero size clamps to 1 with ratio 1. */
  double ratio_x = window_width ? (double)icon_width / window_width : 1;
  double ratio_y = window_height ? (double)icon_height / window_height : 1;
  double t = MIN(ratio_x, ratio_y);
  cairo_surface_t* icon = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, icon_width, icon_height);
  cairo_t* cr = cairo_create(icon);
  cairo_scale(cr, t, t);
  gtk_widget_draw(window, cr);
  cairo_destroy(cr);

  /* source is set before the drag begins so handlers run during the start already see the drag as
     ours. */
  source = from;
  drag_generation += 1;
  GtkTargetList* targets = gtk_target_list_new(&target_entry, 1);
  GdkDragContext* context =
      gtk_drag_begin_with_coordinates(from, targets, GDK_ACTION_MOVE, 1, last_pointer, -1, -1);
  gtk_target_list_unref(targets);
  /* On failure source is cleared and no finish step is queued, so the host gets no "end". */
  if (context == NULL) {
    source = NULL;
    cairo_surface_destroy(icon);
    return 0;
  }
  /* The grab point is kept inside the icon: x = 2000 with t = 0.5 gives min(1000, 479) = 479. */
  cairo_surface_set_device_offset(icon, -MIN(t * x, icon_width - 1), -MIN(t * y, icon_height - 1));
  gtk_drag_set_icon_surface(context, icon);
  cairo_surface_destroy(icon);

  GtkWidget* view = find_webview(window);
  /* Without a web view the window drawing stays the icon. */
  if (view == NULL) return 1;
  SnapshotRecord* record = g_new0(SnapshotRecord, 1);
  record->context = g_object_ref(context);
  record->generation = drag_generation;
  record->x = x;
  record->y = y;
  webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, NULL, snapshot_ready, record);
  return 1;
}
