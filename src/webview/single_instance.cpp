#include "webview/single_instance.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "common/diagnostic.h"

#include "webview/directory_instance.h"

namespace wv {

namespace {

constexpr const char* kInterface = "org.penvora.SingleInstance";
constexpr const char* kMethod = "Launch";
// The launch carries the moment by which the running instance must have taken it, as the reading of
// CLOCK_MONOTONIC in nanoseconds (see `encode_launch`): a call that reaches the main thread later,
// once its launcher has stopped waiting, is refused.
constexpr const char* kIntrospection =
    "<node><interface name='org.penvora.SingleInstance'>"
    "<method name='Launch'><arg type='aay' name='args' direction='in'/>"
    "<arg type='ay' name='cwd' direction='in'/>"
    "<arg type='t' name='decide_by' direction='in'/></method>"
    "</interface></node>";
constexpr const char* kNotTakenError = "org.penvora.SingleInstance.Error.NotTaken";

// The DBus daemon's answers to RequestName.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// How long a second launch waits for the running instance to take it, over the bus or the data
// directory alike, and how often it tries again while an instance that is ending refuses it. An
// instance that is still starting on a busy machine takes its launches only once its main loop
// runs, which can take many seconds; a launch that gave up earlier would be lost.
constexpr std::chrono::milliseconds kHandOverPatience{60000};
constexpr std::chrono::milliseconds kHandOverRetry{50};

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

// Whether a hand-over over the bus failed because the instance that owned the name is ending or
// has ended (its object or its name is gone, or it went away without answering): the name is then
// worth claiming again.
bool instance_gone(const GError* error) {
  for (int code :
       {G_DBUS_ERROR_SERVICE_UNKNOWN, G_DBUS_ERROR_NAME_HAS_NO_OWNER, G_DBUS_ERROR_UNKNOWN_METHOD,
        G_DBUS_ERROR_UNKNOWN_OBJECT, G_DBUS_ERROR_UNKNOWN_INTERFACE, G_DBUS_ERROR_NO_REPLY})
    if (g_error_matches(error, G_DBUS_ERROR, code)) return true;
  return false;
}

// Whether `error` is the answer of an owner that has no object to take launches.
bool answered_without_object(const GError* error) {
  for (int code :
       {G_DBUS_ERROR_UNKNOWN_METHOD, G_DBUS_ERROR_UNKNOWN_OBJECT, G_DBUS_ERROR_UNKNOWN_INTERFACE})
    if (g_error_matches(error, G_DBUS_ERROR, code)) return true;
  return false;
}

// Launches handed over through the data directory, from their arrival on the channel's thread to
// their turn on the main thread. A launch counts as taken only when its turn comes before the exit
// is requested: nothing queued for the main thread runs once the loop has ended, so a launch
// acknowledged earlier would end with the program. Its turn runs the handler at once, which puts
// the launch where it is opened, by this program or by the next (see `SecondLaunchHandler`). It
// also counts only when its turn comes by its deadline: its launcher stops waiting for the answer
// soon after, so a launch whose turn comes later, say once a stalled main thread goes on, is never
// run.
class LocalLaunches : public std::enable_shared_from_this<LocalLaunches> {
 public:
  // Channel thread: queues `launch` for the main thread of `core` and waits for its turn until
  // `deadline`; true once its turn has come, and the handler runs it then.
  bool take(const std::weak_ptr<detail::AppCore>& core, const SecondLaunchHandler& handler,
            Launch launch, std::chrono::steady_clock::time_point deadline) {
    std::uint64_t id = 0;
    {
      std::lock_guard held(mutex_);
      if (refusing_) return false;
      id = next_id_++;
      waiting_.emplace(id, Turn{false, deadline});
    }
    bool queued = false;
    if (auto alive = core.lock()) {
      queued = App(alive).post(
          [self = shared_from_this(), id, core, handler, launch = std::move(launch)]() mutable {
            if (!self->begin_turn(id)) return;
            auto still = core.lock();
            if (!handler || !still) return;
            App target(still);
            run_second_launch(handler, target, std::move(launch.args), std::move(launch.cwd));
          });
    }
    std::unique_lock held(mutex_);
    if (queued)
      answered_.wait_until(held, deadline, [&] { return waiting_.at(id).came || refusing_; });
    // A launch whose turn has not come by the deadline is given up here, and skipped should its
    // turn come later: the launcher tries again instead.
    bool taken = waiting_.at(id).came;
    waiting_.erase(id);
    return taken;
  }

  // Main thread: from now on every launch is refused, those still waiting for their turn included.
  void refuse() {
    std::lock_guard held(mutex_);
    refusing_ = true;
    answered_.notify_all();
  }
  bool refusing() {
    std::lock_guard held(mutex_);
    return refusing_;
  }

 private:
  // Main thread: whether the launch `id` is still waiting, neither refused nor past its deadline,
  // and now taken. The deadline is checked here too, since the channel thread may not have woken
  // to give the launch up yet.
  bool begin_turn(std::uint64_t id) {
    std::lock_guard held(mutex_);
    auto entry = waiting_.find(id);
    if (refusing_ || entry == waiting_.end() || entry->second.came ||
        std::chrono::steady_clock::now() > entry->second.deadline)
      return false;
    entry->second.came = true;
    answered_.notify_all();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable answered_;
  bool refusing_ = false;
  std::uint64_t next_id_ = 0;
  struct Turn {
    bool came = false;
    std::chrono::steady_clock::time_point deadline;
  };
  // Each launch on its way, and whether its turn has come; one whose turn has not come is refused
  // once `refusing_` is set.
  std::map<std::uint64_t, Turn> waiting_;
};

class SingleInstance final : public Plugin {
 public:
  SingleInstance(SecondLaunchHandler handler, HandedOverHandler handed_over)
      : handler_(std::move(handler)), handed_over_(std::move(handed_over)) {}

  ~SingleInstance() override {
    let_go();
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
    auto patience_ends = std::chrono::steady_clock::now() + kHandOverPatience;
    if (auto claimed = claim_bus(app, patience_ends, unclaimed); !claimed) return claimed;
    claim_directory(app, patience_ends);
    if (!unclaimed.empty()) diagnostic::line("single-instance", unclaimed);
    return {};
  }

  // The session bus's rule: the name's owner is the instance of this desktop session, and a
  // launch that finds the name taken is handed to its owner. An owner that is ending lets the name
  // go and refuses launches, so the launch claims the name again, within its patience, and becomes
  // the next instance. An owner that answers that it is ending extends `patience_ends`: it lets go
  // once its last writes are done, which only those writes bound. When the bus cannot make this the
  // instance, `unclaimed` says why.
  [[nodiscard]] std::expected<void, std::string> claim_bus(
      const App& app, std::chrono::steady_clock::time_point& patience_ends,
      std::string& unclaimed) {
    GError* error = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection_) {
      unclaimed = "no session bus, running as the only instance (" + take_error(error) + ")";
      return {};
    }
    bus_name_ = single_instance_bus_name(app.identifier());
    path_ = single_instance_object_path(app.identifier());

    std::unique_ptr<GDBusNodeInfo, decltype(&g_dbus_node_info_unref)> node(
        g_dbus_node_info_new_for_xml(kIntrospection, &error), &g_dbus_node_info_unref);
    if (!node) return std::unexpected(take_error(error));
    const auto began = std::chrono::steady_clock::now();
    bool said_why = false;
    while (true) {
      // The object is in place before the name is claimed, so a launch that finds the name can
      // always reach it.
      static const GDBusInterfaceVTable vtable = {&SingleInstance::on_call, nullptr, nullptr, {}};
      registration_ = g_dbus_connection_register_object(
          connection_, path_.c_str(), node->interfaces[0], &vtable, this, nullptr, &error);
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
      withdraw();
      std::optional<pid_t> owner;
      GError* refusal = hand_over(owner, patience_ends);
      if (!refusal) handed_over(owner);
      // An owner puts its object in place before it claims the name, so one that answers without
      // it is ending: it has taken its object away (or refuses from it until it does), and its bus
      // connection answers for it, so it is neither stopped nor hung.
      if (answered_without_object(refusal))
        patience_ends =
            std::max(patience_ends, std::chrono::steady_clock::now() + kHandOverPatience);
      if (!instance_gone(refusal) || std::chrono::steady_clock::now() >= patience_ends) {
        diagnostic::line("single-instance", "could not hand the launch to the running instance: " +
                                                take_error(refusal));
        leave(1);
      }
      g_error_free(refusal);
      say_why_a_launch_waits(began, said_why);
      std::this_thread::sleep_for(kHandOverRetry);
    }
  }

  // The data directory's rule, which holds with or without a bus: the program that holds the
  // directory's lock is the one instance there, and this launch is handed to it when another holds
  // it. A directory that cannot be locked at all does not keep the editor from starting.
  void claim_directory(const App& app, std::chrono::steady_clock::time_point patience_ends) {
    auto dir = app.paths().app_data_dir();
    if (!dir) {
      diagnostic::line("single-instance",
                       "no data directory to hold, running without it (" + dir.error() + ")");
      return;
    }
    // The channel belongs to this plugin, which the application owns; it holds the application
    // weakly, so the two do not keep each other alive.
    auto receive = [launches = launches_, handler = handler_, core = core_](
                       Launch launch, std::chrono::steady_clock::time_point deadline) {
      return launches->take(core, handler, std::move(launch), deadline);
    };
    const auto patience = std::max(std::chrono::milliseconds(0),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       patience_ends - std::chrono::steady_clock::now()));
    auto claim = DirectoryInstance::claim(
        *dir, std::move(receive), Launch{own_command_line(), current_directory()}, patience);
    using Outcome = DirectoryInstance::Outcome;
    switch (claim.outcome) {
      case Outcome::owner:
        directory_ = std::move(claim.owner);
        if (!claim.error.empty()) diagnostic::line("single-instance", claim.error);
        return;
      case Outcome::handed_over:
        handed_over(claim.owner_process > 0 ? std::optional<pid_t>(claim.owner_process)
                                            : std::nullopt);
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

  // From the moment the exit is requested, launches go to the next program: those waiting on the
  // directory's channel and every later one are refused, and the object that takes them on the bus
  // goes, so each launcher tries again. The bus name and the directory stay held until the program
  // has ended its work, its writes into users' files included (`on_ended`): a launcher becomes the
  // next program only then, and finds those files whole.
  void on_exit_requested(App&) override {
    // The channel says why before the launches waiting for their turn are woken to be refused.
    if (directory_) directory_->ending();
    launches_->refuse();
    withdraw();
  }

  void on_ended(App&) override { let_go(); }

 private:
  // Hands this launch to the instance that owns the name; what went wrong when it did not take it.
  // The launch goes to the connection that owns the name now, by its unique name, so `owner` is the
  // process of the instance that takes it, when the bus tells it, even should the name change hands
  // meanwhile. The call is given up when the try ends (`launch_try`); the instance refuses it once
  // the moment it carries has passed, so a reply that would come later could only be a refusal.
  GError* hand_over(std::optional<pid_t>& owner,
                    std::chrono::steady_clock::time_point patience_ends) {
    GError* error = nullptr;
    GVariant* found = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", bus_name_.c_str()), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!found) return error;
    const gchar* unique = nullptr;
    g_variant_get(found, "(&s)", &unique);
    const std::string instance = unique;
    g_variant_unref(found);
    // A bus that does not say which process a connection is leaves the launch to go unwatched.
    GVariant* process = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", instance.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (process) {
      guint32 id = 0;
      g_variant_get(process, "(u)", &id);
      g_variant_unref(process);
      if (id > 0 && id <= static_cast<guint32>(std::numeric_limits<pid_t>::max()))
        owner = static_cast<pid_t>(id);
    }

    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("aay"));
    for (const auto& arg : own_command_line()) g_variant_builder_add_value(&args, byte_string(arg));
    const auto attempt = launch_try(patience_ends, LaunchLimits{}.launch);
    GVariant* parameters =
        g_variant_new("(aay@ayt)", &args, byte_string(current_directory()),
                      static_cast<guint64>(monotonic_nanoseconds(attempt.decide_by)));
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(
        attempt.give_up - std::chrono::steady_clock::now());
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, instance.c_str(), path_.c_str(), kInterface, kMethod, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(std::clamp<std::int64_t>(timeout.count(), 1, G_MAXINT)), nullptr, &error);
    if (!reply) {
      // The instance's refusal reads as the same sentence as over the data directory.
      g_dbus_error_strip_remote_error(error);
      return error;
    }
    g_variant_unref(reply);
    return nullptr;
  }

  // Ends a launch that the running instance, in the process `owner` when known, took.
  [[noreturn]] void handed_over(std::optional<pid_t> owner) {
    if (handed_over_) {
      try {
        handed_over_(owner);
      } catch (...) {
        diagnostic::line("single-instance",
                         "the hand-over handler failed: " + failure_text(std::current_exception()));
      }
    }
    leave(0);
  }

  // Ends this launch without a window.
  [[noreturn]] void leave(int status) {
    if (connection_) g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    // The application was never built: no window, no loop and no state to clean up.
    _exit(status);
  }

  // Gives up the bus name and the data directory. Launches still waiting for their turn are refused
  // first: the channel's thread, which waits with them, is joined when the directory goes.
  void let_go() {
    launches_->refuse();
    directory_.reset();
    release();
  }

  // Takes down the object that takes launches on the bus; a launch sent to the name meanwhile is
  // answered that there is no such object, and its launcher tries again.
  void withdraw() {
    if (connection_ && registration_)
      g_dbus_connection_unregister_object(connection_, registration_);
    registration_ = 0;
  }

  void release() {
    if (!connection_) return;
    withdraw();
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
    guint64 decide_by = 0;
    g_variant_get_child(parameters, 2, "t", &decide_by);
    // This runs on the main thread, which may come to the call long after it arrived (the program
    // was stopped, or its main thread busy): once its launcher has stopped waiting, the launch is
    // refused, as the launcher reports it lost.
    if (std::chrono::steady_clock::now() > from_monotonic_nanoseconds(decide_by)) {
      diagnostic::line("single-instance",
                       "a launch handed over on the bus came after its launcher stopped waiting");
      g_dbus_method_invocation_return_dbus_error(invocation, kNotTakenError, kLaunchNotTaken);
      return;
    }
    // From the moment the exit is requested no launch is taken, as on the directory's channel. A
    // launch is answered taken once the handler has returned; one that threw was reported, and its
    // launch is answered taken all the same (see `SecondLaunchHandler`).
    auto core = self->core_.lock();
    // An ending program answers as it does once its object is gone, so its launcher waits for it
    // to let go and becomes the next program.
    if (!core || self->launches_->refusing()) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT,
                                            "%s", kInstanceEnding);
      return;
    }
    if (self->handler_) {
      App app(core);
      run_second_launch(self->handler_, app, std::move(args), std::move(cwd));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  SecondLaunchHandler handler_;
  HandedOverHandler handed_over_;
  std::weak_ptr<detail::AppCore> core_;
  std::shared_ptr<LocalLaunches> launches_ = std::make_shared<LocalLaunches>();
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

std::unique_ptr<Plugin> single_instance_plugin(SecondLaunchHandler on_second_launch,
                                               HandedOverHandler on_handed_over) {
  return std::make_unique<SingleInstance>(std::move(on_second_launch), std::move(on_handed_over));
}

}  // namespace wv
