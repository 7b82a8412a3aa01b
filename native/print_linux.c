/* Printing one PDF through the desktop portal's print interface: the portal shows its print
 * dialog (PreparePrint) and, once the user accepts, receives the PDF as an open file descriptor
 * (Print). Every wait for the portal runs a nested main loop on the default context, so the
 * program's windows, commands and events keep being served while the dialog is open. */
#include "print_linux.h"

#include <errno.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#define PORTAL_NAME "org.freedesktop.portal.Desktop"
#define PORTAL_PATH "/org/freedesktop/portal/desktop"
#define PRINT_INTERFACE "org.freedesktop.portal.Print"
#define REQUEST_INTERFACE "org.freedesktop.portal.Request"
#define REQUEST_PATH_TEMPLATE "/org/freedesktop/portal/desktop/request/%s/%s"
#define CALL_TIMEOUT_MS 30000
#define CLOSE_TIMEOUT_MS 5000
/* A compositor that never answers the export must not hold the print back: after this long the
 * dialog opens without a parent window. */
#define WAYLAND_EXPORT_TIMEOUT_MS 2000

#define DISCONNECTED_TEXT "The system print service disconnected."
#define NOT_SUBMITTED_TEXT "The system could not submit the print job."
#define QUITTING_TEXT "The print was stopped because the program is quitting."

typedef struct {
  GMainLoop* loop;
  char* request_path;
  /* The unique bus name that owns the portal's name: only its Response counts. */
  char* owner;
  GVariant* results;
  guint32 response;
  int done;
  int vanished;
} PortalRequestState;

typedef struct {
  GMainLoop* loop;
  char* handle;
  int done;
  /* One reference is the caller's, one GDK's (released by its destroy notification), so a late
   * export answer never writes into freed memory. */
  int refs;
} WaylandExportState;

/* The request whose answer is awaited, so that a quitting program can end the wait. */
static PortalRequestState* waiting_request = NULL;
static int printing_now = 0;
static int abort_requested = 0;

static void write_message(char* error, size_t error_size, const char* format, const char* text) {
  if (error == NULL || error_size == 0) return;
  snprintf(error, error_size, format, text);
}

static void response_received(GDBusConnection* connection, const gchar* sender_name,
                              const gchar* object_path, const gchar* interface_name,
                              const gchar* signal_name, GVariant* parameters, gpointer user_data) {
  PortalRequestState* state = user_data;
  (void)connection;
  (void)interface_name;
  (void)signal_name;
  if (state->done || g_strcmp0(object_path, state->request_path) != 0) return;
  /* Anyone on the bus can send a signal to us directly; only the portal may answer. */
  if (state->owner == NULL || g_strcmp0(sender_name, state->owner) != 0) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  g_variant_get(parameters, "(u@a{sv})", &state->response, &state->results);
  state->done = 1;
  g_main_loop_quit(state->loop);
}

static void portal_vanished(GDBusConnection* connection, const gchar* name, gpointer user_data) {
  PortalRequestState* state = user_data;
  (void)connection;
  (void)name;
  state->vanished = 1;
  g_main_loop_quit(state->loop);
}

/* The unique name that owns `name` now, or NULL. */
static char* name_owner(GDBusConnection* connection, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
      CALL_TIMEOUT_MS, NULL, NULL);
  if (reply == NULL) return NULL;
  char* owner = NULL;
  g_variant_get(reply, "(s)", &owner);
  g_variant_unref(reply);
  return owner;
}

static char* new_handle_token(void) {
  char* uuid = g_uuid_string_random();
  g_strdelimit(uuid, "-", '_');
  char* token = g_strconcat("vureri_print_", uuid, NULL);
  g_free(uuid);
  return token;
}

static int portal_request(GDBusConnection* connection, const char* method, const char* parent,
                          const char* title, int fd_index, GUnixFDList* fd_list, guint32 token,
                          GVariant** results_out, GError** error) {
  char* handle_token = new_handle_token();
  char* sender = g_strdup(g_dbus_connection_get_unique_name(connection) + 1);
  g_strdelimit(sender, ".", '_');

  PortalRequestState state = {0};
  state.loop = g_main_loop_new(NULL, FALSE);
  state.request_path = g_strdup_printf(REQUEST_PATH_TEMPLATE, sender, handle_token);
  g_free(sender);

  /* Subscribed before the call, so that an early Response is not missed. */
  guint subscription = g_dbus_connection_signal_subscribe(
      connection, PORTAL_NAME, REQUEST_INTERFACE, "Response", NULL, NULL, G_DBUS_SIGNAL_FLAGS_NONE,
      response_received, &state, NULL);
  guint watch = 0;
  const char* failure = NULL;
  int answer = -1;

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle_token));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  GVariant* parameters;
  if (fd_list != NULL) {
    g_variant_builder_add(&options, "{sv}", "token", g_variant_new_uint32(token));
    parameters =
        g_variant_new("(ssh@a{sv})", parent, title, fd_index, g_variant_builder_end(&options));
  } else {
    GVariant* settings = g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0);
    GVariant* page_setup = g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0);
    parameters = g_variant_new("(ss@a{sv}@a{sv}@a{sv})", parent, title, settings, page_setup,
                               g_variant_builder_end(&options));
  }
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection, PORTAL_NAME, PORTAL_PATH, PRINT_INTERFACE, method, parameters,
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, fd_list, NULL, NULL, error);
  if (reply == NULL) goto fail;

  const char* returned_path = NULL;
  g_variant_get(reply, "(&o)", &returned_path);
  if (g_strcmp0(returned_path, state.request_path) != 0) {
    g_free(state.request_path);
    state.request_path = g_strdup(returned_path);
  }
  g_variant_unref(reply);

  /* The portal has answered the call, so its name has an owner now (unless it just left). */
  state.owner = name_owner(connection, PORTAL_NAME);
  if (state.owner == NULL) state.vanished = 1;
  watch = g_bus_watch_name_on_connection(connection, PORTAL_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                         NULL, portal_vanished, &state, NULL);

  if (!state.done) {
    if (state.vanished) {
      failure = DISCONNECTED_TEXT;
      goto fail;
    }
    if (!abort_requested) {
      waiting_request = &state;
      g_main_loop_run(state.loop);
      waiting_request = NULL;
    }
    if (!state.done) {
      failure = abort_requested  ? QUITTING_TEXT
                : state.vanished ? DISCONNECTED_TEXT
                                 : NOT_SUBMITTED_TEXT;
      goto fail;
    }
  }
  if (state.response >= 2) {
    failure = state.vanished ? DISCONNECTED_TEXT : NOT_SUBMITTED_TEXT;
    goto fail;
  }
  if (results_out != NULL && state.results != NULL) *results_out = g_variant_ref(state.results);
  answer = (int)state.response;
  goto cleanup;

fail:
  if (error != NULL && *error == NULL)
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, failure);
  g_dbus_connection_call(connection, PORTAL_NAME, state.request_path, REQUEST_INTERFACE, "Close",
                         NULL, NULL, G_DBUS_CALL_FLAGS_NONE, CLOSE_TIMEOUT_MS, NULL, NULL, NULL);
  /* The connection may be dropped right after this (the last reference to the session bus, or a
   * quitting program); the Close must leave first. */
  g_dbus_connection_flush_sync(connection, NULL, NULL);
  answer = -1;

cleanup:
  if (watch != 0) g_bus_unwatch_name(watch);
  g_dbus_connection_signal_unsubscribe(connection, subscription);
  if (state.results != NULL) g_variant_unref(state.results);
  g_main_loop_unref(state.loop);
  g_free(state.request_path);
  g_free(state.owner);
  g_free(handle_token);
  return answer;
}

static void wayland_state_unref(gpointer data) {
  WaylandExportState* state = data;
  if (--state->refs > 0) return;
  g_free(state->handle);
  g_free(state);
}

#ifdef GDK_WINDOWING_WAYLAND
static void wayland_handle(GdkWindow* window, const char* handle, gpointer user_data) {
  WaylandExportState* state = user_data;
  (void)window;
  if (state->done) return;
  state->handle = g_strdup_printf("wayland:%s", handle);
  state->done = 1;
  if (state->loop != NULL) g_main_loop_quit(state->loop);
}

static gboolean wayland_export_timed_out(gpointer user_data) {
  g_main_loop_quit(user_data);
  return G_SOURCE_REMOVE;
}
#endif

/* The portal's identifier of the parent window; `exported` receives a reference to a Wayland
 * window whose handle was exported and must be unexported afterwards. */
static char* parent_identifier(void* gtk_window, GdkWindow** exported) {
  *exported = NULL;
  if (gtk_window == NULL || !GTK_IS_WINDOW(gtk_window)) return g_strdup("");
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(gtk_window));
  if (window == NULL) return g_strdup("");
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_WINDOW(window))
    return g_strdup_printf("x11:%lx", (unsigned long)gdk_x11_window_get_xid(window));
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_WINDOW(window)) {
    WaylandExportState* state = g_new0(WaylandExportState, 1);
    state->refs = 2;
    state->loop = g_main_loop_new(NULL, FALSE);
    if (!gdk_wayland_window_export_handle(window, wayland_handle, state, wayland_state_unref)) {
      state->refs = 1;
      g_main_loop_unref(state->loop);
      wayland_state_unref(state);
      return g_strdup("");
    }
    *exported = g_object_ref(window);
    if (!state->done) {
      GSource* timer = g_timeout_source_new(WAYLAND_EXPORT_TIMEOUT_MS);
      g_source_set_callback(timer, wayland_export_timed_out, state->loop, NULL);
      g_source_attach(timer, NULL);
      g_main_loop_run(state->loop);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    g_main_loop_unref(state->loop);
    state->loop = NULL;
    char* identifier = g_strdup(state->done ? state->handle : "");
    wayland_state_unref(state);
    return identifier;
  }
#endif
  return g_strdup("");
}

static void unexport_parent(GdkWindow* exported) {
  if (exported == NULL) return;
#ifdef GDK_WINDOWING_WAYLAND
  /* A window closed while the dialog was open is gone: it is not touched again. */
  if (!gdk_window_is_destroyed(exported)) gdk_wayland_window_unexport_handle(exported);
#endif
  g_object_unref(exported);
}

/* Writes all of `length` bytes, writing again after a partial write or an interruption; answers
 * 0, or the errno of the failure. */
static int write_fully(int fd, const unsigned char* bytes, size_t length) {
  size_t written = 0;
  while (written < length) {
    ssize_t n = write(fd, bytes + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    written += (size_t)n;
  }
  return 0;
}

/* Hands the PDF to the portal as an unlinked temporary file. */
static int print_through_file(GDBusConnection* connection, const unsigned char* pdf, size_t length,
                              const char* parent, const char* title, guint32 token,
                              GError** error) {
  char* name = NULL;
  int fd = g_file_open_tmp("vureri-print-XXXXXX", &name, error);
  if (fd < 0) return -1;
  int result = -1;
  if (g_unlink(name) != 0) {
    int code = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code),
                "Could not secure temporary print data: %s", g_strerror(code));
  } else {
    int code = write_fully(fd, pdf, length);
    if (code != 0) {
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code),
                  "Could not prepare print data: %s", g_strerror(code));
    } else if (lseek(fd, 0, SEEK_SET) != 0) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "Could not rewind print data.");
    } else {
      GUnixFDList* list = g_unix_fd_list_new();
      int index = g_unix_fd_list_append(list, fd, error);
      if (index >= 0)
        result =
            portal_request(connection, "Print", parent, title, index, list, token, NULL, error);
      g_object_unref(list);
    }
  }
  close(fd);
  g_free(name);
  return result;
}

int vureri_print_pdf(const unsigned char* pdf, size_t length, const char* title, void* gtk_window,
                     char* error, size_t error_size) {
  if (pdf == NULL || length <= 4 || memcmp(pdf, "%PDF-", 5) != 0) {
    write_message(error, error_size, "%s", "Printing requires a PDF document.");
    return -1;
  }
  GError* failure = NULL;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &failure);
  if (connection == NULL) {
    write_message(error, error_size, "The system print service is unavailable: %s",
                  failure->message);
    g_error_free(failure);
    return -1;
  }
  printing_now = 1;
  abort_requested = 0;

  GdkWindow* exported = NULL;
  char* parent = parent_identifier(gtk_window, &exported);
  const char* shown_title = title != NULL ? title : "";
  GVariant* results = NULL;
  int result = portal_request(connection, "PreparePrint", parent, shown_title, -1, NULL, 0,
                              &results, &failure);
  if (result == 0) {
    guint32 token = 0;
    if (results == NULL || !g_variant_lookup(results, "token", "u", &token)) {
      g_set_error_literal(&failure, G_IO_ERROR, G_IO_ERROR_FAILED,
                          "The system print service did not return a print token.");
    } else {
      result = print_through_file(connection, pdf, length, parent, shown_title, token, &failure);
    }
  }

  if (results != NULL) g_variant_unref(results);
  unexport_parent(exported);
  g_free(parent);
  g_object_unref(connection);
  printing_now = 0;
  abort_requested = 0;

  if (failure != NULL) {
    write_message(error, error_size, "Native printing failed: %s", failure->message);
    g_error_free(failure);
    return -1;
  }
  return result;
}

void vureri_print_abort(void) {
  if (!printing_now) return;
  abort_requested = 1;
  if (waiting_request != NULL) g_main_loop_quit(waiting_request->loop);
}
