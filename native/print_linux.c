/* Printing one PDF through the desktop portal's print interface: the portal shows its print
 * dialog (PreparePrint) and, once the user accepts, receives the PDF as an open file descriptor
 * (Print). Every wait is an asynchronous call or a signal handled on the default main context, and
 * no main loop is nested, so whatever else the program has queued on that context (windows,
 * commands, events) is served while the dialog is open. */
#include "print_linux.h"

#include <errno.h>
#include <fcntl.h>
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

/* One portal request (PreparePrint or Print) while it waits for its Response. */
typedef struct {
  char* request_path;
  /* The unique bus name that owns the portal's name once the call has returned: only its
   * Response counts. While it is NULL, Responses are kept in `early`. */
  char* owner;
  GPtrArray* early;
  guint subscription;
  guint watch;
} PortalRequest;

/* A Response that arrived before the portal's owner was known. */
typedef struct {
  char* sender;
  guint32 code;
  GVariant* results;
} EarlyResponse;

typedef struct {
  int refs;
  int finished;
  GDBusConnection* connection;
  GCancellable* cancellable;
  const unsigned char* pdf;
  size_t length;
  char* title;
  char* parent;
  GdkWindow* exported;
  guint export_timeout;
  int exporting;
  /* 0 while the dialog is open (PreparePrint), 1 while the job is handed over (Print). */
  int stage;
  PortalRequest* request;
  vureri_print_done done;
  void* user_data;
} PrintJob;

/* The print in progress, so that a quitting program can end it. */
static PrintJob* current_job = NULL;

static PrintJob* job_ref(PrintJob* job) {
  job->refs++;
  return job;
}

static void early_free(gpointer data) {
  EarlyResponse* early = data;
  g_free(early->sender);
  if (early->results != NULL) g_variant_unref(early->results);
  g_free(early);
}

static void request_free(PrintJob* job, PortalRequest* request) {
  if (request == NULL) return;
  if (request->watch != 0) g_bus_unwatch_name(request->watch);
  if (request->subscription != 0)
    g_dbus_connection_signal_unsubscribe(job->connection, request->subscription);
  g_ptr_array_unref(request->early);
  g_free(request->request_path);
  g_free(request->owner);
  g_free(request);
}

static void job_unref(PrintJob* job) {
  if (--job->refs > 0) return;
  g_object_unref(job->cancellable);
  g_object_unref(job->connection);
  g_free(job->title);
  g_free(job->parent);
  g_free(job);
}

static void unexport_parent(GdkWindow* exported) {
  if (exported == NULL) return;
#ifdef GDK_WINDOWING_WAYLAND
  /* A window closed while the dialog was open is gone: it is not touched again. */
  if (!gdk_window_is_destroyed(exported)) gdk_wayland_window_unexport_handle(exported);
#endif
  g_object_unref(exported);
}

/* Ends the print once: releases what it holds and tells the caller. */
static void finish(PrintJob* job, int result, const char* error) {
  if (job->finished) return;
  job->finished = 1;
  if (current_job == job) current_job = NULL;
  g_cancellable_cancel(job->cancellable);
  request_free(job, job->request);
  job->request = NULL;
  if (job->export_timeout != 0) g_source_remove(job->export_timeout);
  job->export_timeout = 0;
  unexport_parent(job->exported);
  job->exported = NULL;
  if (error != NULL) {
    char* message = g_strdup_printf("Native printing failed: %s", error);
    job->done(-1, message, job->user_data);
    g_free(message);
  } else {
    job->done(result, NULL, job->user_data);
  }
  job_unref(job);
}

/* Closes the request whose dialog may still be open. The portal is not started for this: a portal
 * that went away has nothing left to close. */
static void close_request(PrintJob* job) {
  PortalRequest* request = job->request;
  if (request == NULL || request->request_path == NULL) return;
  g_dbus_connection_call(job->connection, PORTAL_NAME, request->request_path, REQUEST_INTERFACE,
                         "Close", NULL, NULL, G_DBUS_CALL_FLAGS_NO_AUTO_START, CLOSE_TIMEOUT_MS,
                         NULL, NULL, NULL);
  /* The connection may be dropped right after this (the last reference to the session bus, or a
   * quitting program); the Close must leave first. */
  g_dbus_connection_flush_sync(job->connection, NULL, NULL);
}

static void fail(PrintJob* job, const char* message) {
  close_request(job);
  finish(job, -1, message);
}

static void start_request(PrintJob* job, const char* method, int fd_index, GUnixFDList* fd_list,
                          guint32 token);

static void print_through_file(PrintJob* job, guint32 token);

/* A Response from the portal's owner ends the request. */
static void take_response(PrintJob* job, guint32 code, GVariant* results) {
  if (job->stage == 0) {
    /* Escape and the dialog's close button answer 2 from the GTK backend; an error that keeps the
     * dialog from opening comes back as a D-Bus error instead, so 2 is the user's "no". */
    if (code == 1 || code == 2) {
      finish(job, 1, NULL);
      return;
    }
    if (code != 0) {
      fail(job, NOT_SUBMITTED_TEXT);
      return;
    }
    guint32 token = 0;
    if (results == NULL || !g_variant_lookup(results, "token", "u", &token)) {
      finish(job, -1, "The system print service did not return a print token.");
      return;
    }
    request_free(job, job->request);
    job->request = NULL;
    job->stage = 1;
    print_through_file(job, token);
    return;
  }
  if (code == 0 || code == 1) {
    finish(job, (int)code, NULL);
    return;
  }
  fail(job, NOT_SUBMITTED_TEXT);
}

static void response_received(GDBusConnection* connection, const gchar* sender_name,
                              const gchar* object_path, const gchar* interface_name,
                              const gchar* signal_name, GVariant* parameters, gpointer user_data) {
  PrintJob* job = user_data;
  PortalRequest* request = job->request;
  (void)connection;
  (void)interface_name;
  (void)signal_name;
  if (job->finished || request == NULL) return;
  /* Before the call has returned the path is only the predicted one; a Response kept for it is
   * dropped if the call returns another path. */
  if (g_strcmp0(object_path, request->request_path) != 0) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  guint32 code = 0;
  GVariant* results = NULL;
  g_variant_get(parameters, "(u@a{sv})", &code, &results);
  if (request->owner == NULL) {
    EarlyResponse* early = g_new0(EarlyResponse, 1);
    early->sender = g_strdup(sender_name);
    early->code = code;
    early->results = results;
    g_ptr_array_add(request->early, early);
    return;
  }
  /* Anyone on the bus can send a signal to us directly; only the portal may answer. */
  if (g_strcmp0(sender_name, request->owner) != 0) {
    g_variant_unref(results);
    return;
  }
  take_response(job, code, results);
  g_variant_unref(results);
}

static void portal_vanished(GDBusConnection* connection, const gchar* name, gpointer user_data) {
  PrintJob* job = user_data;
  (void)connection;
  (void)name;
  /* The portal is gone, so there is no dialog left to close. */
  finish(job, -1, DISCONNECTED_TEXT);
}

static void owner_known(GObject* source, GAsyncResult* result, gpointer user_data) {
  PrintJob* job = user_data;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, NULL);
  PortalRequest* request = job->request;
  if (!job->finished && request != NULL) {
    if (reply != NULL) g_variant_get(reply, "(s)", &request->owner);
    if (request->owner == NULL) {
      /* The portal has answered the call, so it had an owner; it has just left, and there is no
       * dialog left to close. */
      finish(job, -1, DISCONNECTED_TEXT);
    } else {
      request->watch = g_bus_watch_name_on_connection(job->connection, PORTAL_NAME,
                                                      G_BUS_NAME_WATCHER_FLAGS_NONE, NULL,
                                                      portal_vanished, job, NULL);
      /* A Response that came before the owner was known counts if the owner sent it. */
      for (guint i = 0; i < request->early->len; ++i) {
        EarlyResponse* early = g_ptr_array_index(request->early, i);
        if (g_strcmp0(early->sender, request->owner) == 0) {
          take_response(job, early->code, early->results);
          break;
        }
      }
    }
  }
  if (reply != NULL) g_variant_unref(reply);
  job_unref(job);
}

static void call_returned(GObject* source, GAsyncResult* result, gpointer user_data) {
  PrintJob* job = user_data;
  GError* error = NULL;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), NULL,
                                                                    result, &error);
  PortalRequest* request = job->request;
  if (job->finished || request == NULL) {
    /* Aborted meanwhile: the abort has answered already. */
  } else if (reply == NULL) {
    fail(job, error->message);
  } else {
    const char* returned_path = NULL;
    g_variant_get(reply, "(&o)", &returned_path);
    if (g_strcmp0(returned_path, request->request_path) != 0) {
      g_free(request->request_path);
      request->request_path = g_strdup(returned_path);
      /* Responses kept for the predicted path are not for this request. */
      g_ptr_array_set_size(request->early, 0);
    }
    g_dbus_connection_call(
        job->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", PORTAL_NAME), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, job->cancellable, owner_known, job_ref(job));
  }
  if (reply != NULL) g_variant_unref(reply);
  if (error != NULL) g_error_free(error);
  job_unref(job);
}

static char* new_handle_token(void) {
  char* uuid = g_uuid_string_random();
  g_strdelimit(uuid, "-", '_');
  char* token = g_strconcat("vureri_print_", uuid, NULL);
  g_free(uuid);
  return token;
}

static void start_request(PrintJob* job, const char* method, int fd_index, GUnixFDList* fd_list,
                          guint32 token) {
  char* handle_token = new_handle_token();
  char* sender = g_strdup(g_dbus_connection_get_unique_name(job->connection) + 1);
  g_strdelimit(sender, ".", '_');
  PortalRequest* request = g_new0(PortalRequest, 1);
  request->request_path = g_strdup_printf(REQUEST_PATH_TEMPLATE, sender, handle_token);
  request->early = g_ptr_array_new_with_free_func(early_free);
  g_free(sender);
  job->request = request;

  /* Subscribed before the call, so that an early Response is not missed. */
  request->subscription = g_dbus_connection_signal_subscribe(
      job->connection, PORTAL_NAME, REQUEST_INTERFACE, "Response", NULL, NULL,
      G_DBUS_SIGNAL_FLAGS_NONE, response_received, job, NULL);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle_token));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  GVariant* parameters;
  if (fd_list != NULL) {
    g_variant_builder_add(&options, "{sv}", "token", g_variant_new_uint32(token));
    parameters = g_variant_new("(ssh@a{sv})", job->parent, job->title, fd_index,
                               g_variant_builder_end(&options));
  } else {
    GVariant* settings = g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0);
    GVariant* page_setup = g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0);
    parameters = g_variant_new("(ss@a{sv}@a{sv}@a{sv})", job->parent, job->title, settings,
                               page_setup, g_variant_builder_end(&options));
  }
  g_free(handle_token);
  g_dbus_connection_call_with_unix_fd_list(
      job->connection, PORTAL_NAME, PORTAL_PATH, PRINT_INTERFACE, method, parameters,
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, fd_list, job->cancellable,
      call_returned, job_ref(job));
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

int vureri_print_spool_file(char** error) {
  /* Close-on-exec from the start: a side program started while the print data is being written
   * must not inherit the descriptor. */
  char* name = g_build_filename(g_get_tmp_dir(), "vureri-print-XXXXXX", NULL);
  int fd = g_mkstemp_full(name, O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    int code = errno;
    *error = g_strdup_printf("Could not create temporary print data: %s", g_strerror(code));
  } else if (g_unlink(name) != 0) {
    int code = errno;
    *error = g_strdup_printf("Could not secure temporary print data: %s", g_strerror(code));
    close(fd);
    fd = -1;
  }
  g_free(name);
  return fd;
}

/* Hands the PDF to the portal as an unlinked temporary file. */
static void print_through_file(PrintJob* job, guint32 token) {
  GError* error = NULL;
  char* failure = NULL;
  int fd = vureri_print_spool_file(&failure);
  if (fd >= 0) {
    int code = write_fully(fd, job->pdf, job->length);
    if (code != 0) {
      failure = g_strdup_printf("Could not prepare print data: %s", g_strerror(code));
    } else if (lseek(fd, 0, SEEK_SET) != 0) {
      failure = g_strdup("Could not rewind print data.");
    } else {
      GUnixFDList* list = g_unix_fd_list_new();
      int index = g_unix_fd_list_append(list, fd, &error);
      if (index >= 0) {
        start_request(job, "Print", index, list, token);
      } else {
        failure = g_strdup(error->message);
        g_error_free(error);
      }
      g_object_unref(list);
    }
    /* The list holds its own duplicate of the descriptor. */
    close(fd);
  }
  if (failure != NULL) {
    finish(job, -1, failure);
    g_free(failure);
  }
}

static void open_dialog(PrintJob* job) {
  job->exporting = 0;
  if (job->export_timeout != 0) g_source_remove(job->export_timeout);
  job->export_timeout = 0;
  if (job->parent == NULL) job->parent = g_strdup("");
  start_request(job, "PreparePrint", -1, NULL, 0);
}

#ifdef GDK_WINDOWING_WAYLAND
static void wayland_handle(GdkWindow* window, const char* handle, gpointer user_data) {
  PrintJob* job = user_data;
  (void)window;
  if (job->finished || !job->exporting) return;
  job->parent = g_strdup_printf("wayland:%s", handle);
  open_dialog(job);
}

static gboolean wayland_export_timed_out(gpointer user_data) {
  PrintJob* job = user_data;
  job->export_timeout = 0;
  /* A compositor that never answers the export must not hold the print back. */
  if (!job->finished && job->exporting) open_dialog(job);
  return G_SOURCE_REMOVE;
}

static void wayland_job_unref(gpointer data) {
  job_unref(data);
}
#endif

/* Finds the portal's identifier of the parent window, then opens the dialog: at once on X11 or
 * without a window, once GDK has exported the handle on Wayland. */
static void find_parent_then_open(PrintJob* job, void* gtk_window) {
  if (gtk_window == NULL || !GTK_IS_WINDOW(gtk_window)) {
    open_dialog(job);
    return;
  }
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(gtk_window));
  if (window == NULL) {
    open_dialog(job);
    return;
  }
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_WINDOW(window)) {
    job->parent = g_strdup_printf("x11:%lx", (unsigned long)gdk_x11_window_get_xid(window));
    open_dialog(job);
    return;
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_WINDOW(window)) {
    job->exporting = 1;
    if (gdk_wayland_window_export_handle(window, wayland_handle, job_ref(job), wayland_job_unref)) {
      job->exported = g_object_ref(window);
      if (job->exporting && !job->finished)
        job->export_timeout =
            g_timeout_add(WAYLAND_EXPORT_TIMEOUT_MS, wayland_export_timed_out, job);
      return;
    }
    job_unref(job);
  }
#endif
  open_dialog(job);
}

void vureri_print_pdf_start(const unsigned char* pdf, size_t length, const char* title,
                            void* gtk_window, vureri_print_done done, void* user_data) {
  if (pdf == NULL || length <= 4 || memcmp(pdf, "%PDF-", 5) != 0) {
    done(-1, "Printing requires a PDF document.", user_data);
    return;
  }
  GError* failure = NULL;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &failure);
  if (connection == NULL) {
    char* message =
        g_strdup_printf("The system print service is unavailable: %s", failure->message);
    done(-1, message, user_data);
    g_free(message);
    g_error_free(failure);
    return;
  }
  PrintJob* job = g_new0(PrintJob, 1);
  job->refs = 1;
  job->connection = connection;
  job->cancellable = g_cancellable_new();
  job->pdf = pdf;
  job->length = length;
  job->title = g_strdup(title != NULL ? title : "");
  job->done = done;
  job->user_data = user_data;
  current_job = job;
  find_parent_then_open(job, gtk_window);
}

typedef struct {
  int ended;
  int result;
  char* error;
  size_t error_size;
} Waiting;

static void print_waited(int result, const char* error, void* user_data) {
  Waiting* waiting = user_data;
  waiting->ended = 1;
  waiting->result = result;
  if (error != NULL && waiting->error != NULL && waiting->error_size > 0)
    snprintf(waiting->error, waiting->error_size, "%s", error);
}

int vureri_print_pdf(const unsigned char* pdf, size_t length, const char* title, void* gtk_window,
                     char* error, size_t error_size) {
  Waiting waiting = {0, -1, error, error_size};
  vureri_print_pdf_start(pdf, length, title, gtk_window, print_waited, &waiting);
  while (!waiting.ended) g_main_context_iteration(NULL, TRUE);
  return waiting.result;
}

void vureri_print_abort(void) {
  PrintJob* job = current_job;
  if (job == NULL) return;
  fail(job, QUITTING_TEXT);
}
