#include "webview/single_instance.h"

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "common/diagnostic.h"

#include "webview/directory_instance.h"

namespace wv {

namespace {

constexpr const char* kInterface = "org.penvora.SingleInstance";
constexpr const char* kMethod = "Launch";
constexpr const char* kIntrospection =
    "<node><interface name='org.penvora.SingleInstance'>"
    "<method name='Launch'><arg type='aay' name='args' direction='in'/>"
    "<arg type='ay' name='cwd' direction='in'/></method>"
    "</interface></node>";

// The DBus daemon's answers to RequestName.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// How long a second launch waits for the owner of the data directory to take it.
constexpr std::chrono::milliseconds kHandOverPatience{15000};

std::string sanitized(std::string_view identifier, char keep_separator) {
  std::string out;
  for (char c : identifier) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok || c == keep_separator ? c : '_';
  }
  return out;
}

std::string current_directory() {
  std::vector<char> buffer(PATH_MAX + 1);
  if (getcwd(buffer.data(), buffer.size())) return buffer.data();
  return "";
}

GVariant* byte_string(const std::string& text) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
}

std::string read_byte_string(GVariant* value) {
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(value, &size, 1);
  return std::string(static_cast<const char*>(data), size);
}

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Runs the second-launch handler; what it throws is reported and goes no further.
void run_second_launch(const SecondLaunchHandler& handler, App& app, std::vector<std::string> args,
                       std::string cwd) {
  try {
    handler(app, std::move(args), std::move(cwd));
  } catch (...) {
    diagnostic::line("single-instance",
                     "the second-launch handler failed: " + failure_text(std::current_exception()));
  }
}

class SingleInstance final : public Plugin {
 public:
  explicit SingleInstance(SecondLaunchHandler handler) : handler_(std::move(handler)) {}

  ~SingleInstance() override {
    release();
    if (connection_) g_object_unref(connection_);
  }

  std::string name() const override { return "single-instance"; }

  [[nodiscard]] std::expected<void, std::string> init(App& app, CommandRegistry&) override {
    // The application owns this plugin, so the plugin holds it weakly: the two do not keep each
    // other alive.
    core_ = app.core();
    // Why the bus could not make this the instance is said only once the directory's rule has
    // kept this launch: a launch handed to the running instance there ends without a word.
    std::string unclaimed;
    if (auto claimed = claim_bus(app, unclaimed); !claimed) return claimed;
    claim_directory(app);
    if (!unclaimed.empty()) diagnostic::line("single-instance", unclaimed);
    return {};
  }

  // The session bus's rule: the name's owner is the instance of this desktop session, and a
  // launch that finds the name taken is handed to its owner. When the bus cannot make this the
  // instance, `unclaimed` says why.
  [[nodiscard]] std::expected<void, std::string> claim_bus(const App& app, std::string& unclaimed) {
    GError* error = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection_) {
      unclaimed = "no session bus, running as the only instance (" + take_error(error) + ")";
      return {};
    }
    bus_name_ = single_instance_bus_name(app.identifier());
    path_ = single_instance_object_path(app.identifier());

    // The object is in place before the name is claimed, so a launch that finds the name can
    // always reach it.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node) return std::unexpected(take_error(error));
    static const GDBusInterfaceVTable vtable = {&SingleInstance::on_call, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(
        connection_, path_.c_str(), node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!registration_) return std::unexpected(take_error(error));

    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
      unclaimed = "could not claim the instance name, running as the only instance (" +
                  take_error(error) + ")";
      return {};
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
      owns_name_ = true;
      return {};
    }
    hand_over();
  }

  // The data directory's rule, which holds with or without a bus: the program that holds the
  // directory's lock is the one instance there, and this launch is handed to it when another holds
  // it. A directory that cannot be locked at all does not keep the editor from starting.
  void claim_directory(const App& app) {
    auto dir = app.paths().app_data_dir();
    if (!dir) {
      diagnostic::line("single-instance",
                       "no data directory to hold, running without it (" + dir.error() + ")");
      return;
    }
    // The channel belongs to this plugin, which the application owns; it holds the application
    // weakly, so the two do not keep each other alive.
    SecondLaunchHandler handler = handler_;
    std::weak_ptr<detail::AppCore> core = core_;
    auto receive = [handler, core](Launch launch, std::chrono::steady_clock::time_point) {
      auto alive = core.lock();
      if (!alive) return false;
      App running(alive);
      return running.post([handler, core, launch = std::move(launch)]() mutable {
        auto still = core.lock();
        if (!handler || !still) return;
        App target(still);
        run_second_launch(handler, target, std::move(launch.args), std::move(launch.cwd));
      });
    };
    auto claim = DirectoryInstance::claim(*dir, std::move(receive),
                                          Launch{own_command_line(), current_directory()},
                                          kHandOverPatience);
    using Outcome = DirectoryInstance::Outcome;
    switch (claim.outcome) {
      case Outcome::owner:
        directory_ = std::move(claim.owner);
        if (!claim.error.empty()) diagnostic::line("single-instance", claim.error);
        return;
      case Outcome::handed_over:
        leave(0);
      case Outcome::unlockable:
        diagnostic::line("single-instance", claim.error + ", running without it");
        return;
      case Outcome::unreachable:
        break;
    }
    diagnostic::line("single-instance",
                     "could not hand the launch to the running instance: " + claim.error);
    leave(1);
  }

  void on_exit(App&) override {
    release();
    directory_.reset();
  }

 private:
  // Gives this launch to the running instance and ends the process without a window.
  [[noreturn]] void hand_over() {
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    registration_ = 0;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("aay"));
    for (const auto& arg : own_command_line()) g_variant_builder_add_value(&args, byte_string(arg));
    GVariant* parameters = g_variant_new("(aay@ay)", &args, byte_string(current_directory()));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, bus_name_.c_str(), path_.c_str(),
                                                  kInterface, kMethod, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    int status = 0;
    if (reply) {
      g_variant_unref(reply);
    } else {
      diagnostic::line("single-instance",
                       "could not hand the launch to the running instance: " + take_error(error));
      status = 1;
    }
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    leave(status);
  }

  [[noreturn]] static void leave(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // The application was never built: no window, no loop and no state to clean up.
    _exit(status);
  }

  void release() {
    if (!connection_) return;
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    registration_ = 0;
    if (!owns_name_) return;
    owns_name_ = false;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<SingleInstance*>(data);
    if (g_strcmp0(method, kMethod) != 0) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "unknown method");
      return;
    }
    std::vector<std::string> args;
    GVariant* list = g_variant_get_child_value(parameters, 0);
    for (gsize i = 0, n = g_variant_n_children(list); i < n; ++i) {
      GVariant* item = g_variant_get_child_value(list, i);
      args.push_back(read_byte_string(item));
      g_variant_unref(item);
    }
    g_variant_unref(list);
    GVariant* cwd_value = g_variant_get_child_value(parameters, 1);
    std::string cwd = read_byte_string(cwd_value);
    g_variant_unref(cwd_value);
    // The new launch may end at once; what it handed over is handled after the answer.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    auto core = self->core_.lock();
    if (!self->handler_ || !core) return;
    App app(core);
    run_second_launch(self->handler_, app, std::move(args), std::move(cwd));
  }

  SecondLaunchHandler handler_;
  std::weak_ptr<detail::AppCore> core_;
  std::unique_ptr<DirectoryInstance> directory_;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  bool owns_name_ = false;
  std::string bus_name_;
  std::string path_;
};

}  // namespace

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string single_instance_bus_name(std::string_view identifier) {
  std::string name = sanitized(identifier, '.');
  // Each element of a bus name must be non-empty and not start with a digit.
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    std::string element = name.substr(start, end - start);
    if (element.empty() || (element[0] >= '0' && element[0] <= '9')) element = "_" + element;
    if (!out.empty()) out += '.';
    out += element;
    start = end + 1;
  }
  return out + ".SingleInstance";
}

std::string single_instance_object_path(std::string_view identifier) {
  std::string out;
  for (char c : single_instance_bus_name(identifier)) out += c == '.' ? '/' : c;
  return "/" + out;
}

std::unique_ptr<Plugin> single_instance_plugin(SecondLaunchHandler on_second_launch) {
  return std::make_unique<SingleInstance>(std::move(on_second_launch));
}

}  // namespace wv
