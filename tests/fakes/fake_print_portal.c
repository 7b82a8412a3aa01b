/* A stand-in for the desktop portal's print interface on the session bus. It owns
 * "org.freedesktop.portal.Desktop", logs every call it receives (one line each, including the
 * bytes behind a passed file descriptor) and answers each request as its mode says:
 *
 *   fake-print-portal MODE LOG_FILE
 *
 * MODE: accept, cancel (Response code 1), dismiss (code 2: Escape or the title-bar close button
 * of the GTK backend's dialog), fail (code 3), printfail (the dialog is accepted, Print answers
 * code 2), vanish (exits while the dialog is open), stray (a Response for another path first),
 * nonowner (another connection answers first), notoken, badtoken, otherpath (the call returns
 * another request path), hang (never answers).
 * It prints "ready" on standard output once it owns the name, and logs "Holding PATH" once the
 * object of a request exists. The printed bytes go to LOG_FILE.pdf. */
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define REQUEST_ROOT "/org/freedesktop/portal/desktop/request"

static const char* mode = "accept";
static const char* log_path = NULL;
static GDBusConnection* bus = NULL;
static GMainLoop* main_loop = NULL;

static void log_line(const char* format, ...) G_GNUC_PRINTF(1, 2);
static void log_line(const char* format, ...) {
  FILE* file = fopen(log_path, "a");
  if (file == NULL) return;
  va_list args;
  va_start(args, format);
  vfprintf(file, format, args);
  va_end(args);
  fputc('\n', file);
  fclose(file);
}

static const char introspection_xml[] =
    "<node>"
    " <interface name='org.freedesktop.portal.Print'>"
    "  <method name='PreparePrint'>"
    "   <arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='a{sv}' direction='in'/><arg type='a{sv}' direction='in'/>"
    "   <arg type='a{sv}' direction='in'/><arg type='o' direction='out'/>"
    "  </method>"
    "  <method name='Print'>"
    "   <arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='h' direction='in'/><arg type='a{sv}' direction='in'/>"
    "   <arg type='o' direction='out'/>"
    "  </method>"
    " </interface>"
    " <interface name='org.freedesktop.portal.Request'>"
    "  <method name='Close'/>"
    " </interface>"
    "</node>";
static GDBusNodeInfo* introspection = NULL;
static void method_call(GDBusConnection* connection, const gchar* sender, const gchar* object_path,
                        const gchar* interface_name, const gchar* method_name, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer user_data);
static const GDBusInterfaceVTable vtable = {method_call, NULL, NULL, {0}};

static void emit_response(GDBusConnection* connection, const char* destination, const char* path,
                          guint32 code, GVariant* results) {
  g_dbus_connection_emit_signal(connection, destination, path, "org.freedesktop.portal.Request",
                                "Response", g_variant_new("(u@a{sv})", code, results), NULL);
}

static GVariant* token_results(void) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "token", g_variant_new_uint32(4242));
  return g_variant_builder_end(&builder);
}

static GVariant* empty_results(void) {
  return g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0);
}

typedef struct {
  char* sender;
  char* path;
} Later;

/* The real owner answers a little after another connection has, so the other answer arrives
 * first. */
static gboolean owner_cancels(gpointer data) {
  Later* later = data;
  emit_response(bus, NULL, later->path, 1, empty_results());
  g_free(later->sender);
  g_free(later->path);
  g_free(later);
  return G_SOURCE_REMOVE;
}

static gboolean leave(gpointer data) {
  (void)data;
  log_line("vanish");
  exit(0);
}

static void answer_prepare(const char* sender, const char* path) {
  if (strcmp(mode, "accept") == 0 || strcmp(mode, "printfail") == 0) {
    emit_response(bus, NULL, path, 0, token_results());
  } else if (strcmp(mode, "cancel") == 0) {
    emit_response(bus, NULL, path, 1, empty_results());
  } else if (strcmp(mode, "dismiss") == 0) {
    emit_response(bus, NULL, path, 2, empty_results());
  } else if (strcmp(mode, "fail") == 0) {
    emit_response(bus, NULL, path, 3, empty_results());
  } else if (strcmp(mode, "vanish") == 0) {
    g_timeout_add(100, leave, NULL);
  } else if (strcmp(mode, "stray") == 0) {
    emit_response(bus, NULL, REQUEST_ROOT "/someone_else/other", 0, token_results());
    emit_response(bus, NULL, path, 1, empty_results());
  } else if (strcmp(mode, "nonowner") == 0) {
    GError* error = NULL;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, NULL, &error);
    GDBusConnection* other =
        g_dbus_connection_new_for_address_sync(address,
                                               G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
                                               NULL, NULL, &error);
    g_free(address);
    if (other == NULL) {
      log_line("error %s", error->message);
      return;
    }
    /* Sent straight to the caller, which the bus delivers whatever the caller subscribed to. */
    emit_response(other, sender, path, 0, token_results());
    g_dbus_connection_flush_sync(other, NULL, NULL);
    g_object_unref(other);
    Later* later = g_new0(Later, 1);
    later->sender = g_strdup(sender);
    later->path = g_strdup(path);
    g_timeout_add(300, owner_cancels, later);
  } else if (strcmp(mode, "notoken") == 0) {
    emit_response(bus, NULL, path, 0, empty_results());
  } else if (strcmp(mode, "badtoken") == 0) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "token", g_variant_new_string("4242"));
    emit_response(bus, NULL, path, 0, g_variant_builder_end(&builder));
  }
  /* "hang" never answers; "otherpath" is answered by the caller of this function. */
}

static char* predicted_path(const char* sender, const char* handle_token) {
  char* part = g_strdup(sender + 1);
  g_strdelimit(part, ".", '_');
  char* path = g_strdup_printf(REQUEST_ROOT "/%s/%s", part, handle_token);
  g_free(part);
  return path;
}

static void log_options(const char* method, const char* parent, const char* title,
                        GVariant* options) {
  const char* handle_token = "";
  gboolean modal = FALSE;
  g_variant_lookup(options, "handle_token", "&s", &handle_token);
  g_variant_lookup(options, "modal", "b", &modal);
  GVariant* token = g_variant_lookup_value(options, "token", NULL);
  char* token_text = token != NULL ? g_variant_print(token, TRUE) : g_strdup("none");
  log_line("%s parent=[%s] title=[%s] handle_token=[%s] modal=%s token=%s", method, parent, title,
           handle_token, modal ? "true" : "false", token_text);
  g_free(token_text);
  if (token != NULL) g_variant_unref(token);
}

static void save_descriptor(GDBusMethodInvocation* invocation, gint32 index) {
  GUnixFDList* list =
      g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
  if (list == NULL) {
    log_line("fd none");
    return;
  }
  int fd = g_unix_fd_list_get(list, index, NULL);
  if (fd < 0) {
    log_line("fd bad");
    return;
  }
  struct stat info;
  fstat(fd, &info);
  log_line("fd links=%lu mode=%o offset=%ld", (unsigned long)info.st_nlink,
           (unsigned)(info.st_mode & 0777), (long)lseek(fd, 0, SEEK_CUR));
  char* copy_path = g_strconcat(log_path, ".pdf", NULL);
  FILE* copy = fopen(copy_path, "wb");
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) fwrite(buffer, 1, (size_t)n, copy);
  fclose(copy);
  g_free(copy_path);
  close(fd);
}

static void method_call(GDBusConnection* connection, const gchar* sender, const gchar* object_path,
                        const gchar* interface_name, const gchar* method_name, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer user_data) {
  (void)connection;
  (void)interface_name;
  (void)user_data;
  if (strcmp(method_name, "Close") == 0) {
    log_line("Close %s", object_path);
    g_dbus_method_invocation_return_value(invocation, NULL);
    return;
  }
  const char* parent = NULL;
  const char* title = NULL;
  GVariant* options = NULL;
  gint32 index = -1;
  if (strcmp(method_name, "PreparePrint") == 0) {
    g_variant_get(parameters, "(&s&s@a{sv}@a{sv}@a{sv})", &parent, &title, NULL, NULL, &options);
  } else {
    g_variant_get(parameters, "(&s&sh@a{sv})", &parent, &title, &index, &options);
  }
  log_options(method_name, parent, title, options);
  const char* handle_token = "";
  g_variant_lookup(options, "handle_token", "&s", &handle_token);
  char* path = predicted_path(sender, handle_token);
  /* Each request is an object of its own, which the caller may close. Until it is registered, the
   * bus library answers a Close for its path itself, without this fake seeing it, so the line that
   * says it exists comes only after the registration. */
  g_dbus_connection_register_object(bus, path, introspection->interfaces[1], &vtable, NULL, NULL,
                                    NULL);
  log_line("Holding %s", path);
  g_variant_unref(options);
  if (index >= 0) save_descriptor(invocation, index);

  if (strcmp(mode, "otherpath") == 0 && strcmp(method_name, "PreparePrint") == 0) {
    char* returned = g_strdup_printf(REQUEST_ROOT "/elsewhere/%s", handle_token);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", returned));
    /* The predicted path's answer would fail the print; the returned path's cancels it. */
    emit_response(bus, NULL, path, 3, empty_results());
    emit_response(bus, NULL, returned, 1, empty_results());
    g_free(returned);
  } else {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path));
    if (strcmp(method_name, "Print") == 0)
      emit_response(bus, NULL, path, strcmp(mode, "printfail") == 0 ? 2 : 0, empty_results());
    else
      answer_prepare(sender, path);
  }
  g_free(path);
}

static void name_acquired(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection;
  (void)name;
  (void)data;
  printf("ready\n");
  fflush(stdout);
}

static void name_lost(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection;
  (void)name;
  (void)data;
  fprintf(stderr, "fake-print-portal: could not own the portal's name\n");
  exit(1);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: fake-print-portal MODE LOG_FILE\n");
    return 2;
  }
  mode = argv[1];
  log_path = argv[2];
  GError* error = NULL;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (bus == NULL) {
    fprintf(stderr, "fake-print-portal: %s\n", error->message);
    return 1;
  }
  introspection = g_dbus_node_info_new_for_xml(introspection_xml, NULL);
  g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                    introspection->interfaces[0], &vtable, NULL, NULL, NULL);
  g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                               name_acquired, name_lost, NULL, NULL);
  main_loop = g_main_loop_new(NULL, FALSE);
  g_main_loop_run(main_loop);
  return 0;
}
