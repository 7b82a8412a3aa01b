#include "webview/single_instance.h"

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/diagnostic.h"
#include "common/file_lock.h"
#include "common/file_paths.h"
#include "common/os_error.h"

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

// The files of the single-instance rule in the data directory.
constexpr const char* kLockFile = "instance.lock";
constexpr const char* kSocketFile = "instance.sock";
// A launch on the local channel is at most this large: more than the system lets one command line
// be, far less than a peer could make the program hold.
constexpr std::uint32_t kMaxLaunchBytes = 16u << 20;
// How long the owner gives a launch to arrive once connected, and how long a second launch waits
// for the owner to take it.
constexpr std::chrono::seconds kLaunchReadLimit{5};
constexpr std::chrono::milliseconds kHandOverPatience{15000};
constexpr std::chrono::milliseconds kHandOverRetry{50};
constexpr char kTaken = 'y';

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
    app_ = std::make_unique<App>(app);
    // Why the bus could not make this the instance is said only once the directory's rule has
    // kept this launch: a launch handed to the running instance there ends without a word.
    std::string unclaimed;
    if (auto claimed = claim_bus(unclaimed); !claimed) return claimed;
    claim_directory(app);
    if (!unclaimed.empty()) diagnostic::line("single-instance", unclaimed);
    return {};
  }

  // The session bus's rule: the name's owner is the instance of this desktop session, and a
  // launch that finds the name taken is handed to its owner. When the bus cannot make this the
  // instance, `unclaimed` says why.
  [[nodiscard]] std::expected<void, std::string> claim_bus(std::string& unclaimed) {
    GError* error = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection_) {
      unclaimed = "no session bus, running as the only instance (" + take_error(error) + ")";
      return {};
    }
    bus_name_ = single_instance_bus_name(app_->identifier());
    path_ = single_instance_object_path(app_->identifier());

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
    std::weak_ptr<detail::AppCore> core = app.core();
    auto receive = [handler, core](Launch launch) {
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
    if (!self->handler_) return;
    run_second_launch(self->handler_, *self->app_, std::move(args), std::move(cwd));
  }

  SecondLaunchHandler handler_;
  std::unique_ptr<App> app_;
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

// ---- The data directory's rule -----------------------------------------------------------------

namespace wv {

namespace {

void put_length(std::string& out, std::size_t length) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((length >> shift) & 0xff);
}

std::optional<std::uint32_t> take_length(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(in[i]);
  in.remove_prefix(4);
  return length;
}

std::optional<std::string> take_bytes(std::string_view& in) {
  auto length = take_length(in);
  if (!length || *length > in.size()) return std::nullopt;
  std::string bytes(in.substr(0, *length));
  in.remove_prefix(*length);
  return bytes;
}

std::string failed_step(std::string_view step, const std::filesystem::path& path, int code) {
  return std::string(step) + " " + path.string() + " (" + os_error::text(code) + ")";
}

// Fills a Unix-domain address for `path`; nothing when it does not fit.
std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  const std::string& bytes = path.native();
  if (bytes.size() >= sizeof address.sun_path || bytes.find('\0') != std::string::npos)
    return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, bytes.data(), bytes.size());
  return address;
}

void set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Whether the process at the other end of `fd` runs as this user.
bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

// Sends every byte without raising SIGPIPE, whatever this process does with that signal.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool receive_all(int fd, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Hands `launch` to the owner listening on `socket`: true once the owner said it took it.
std::expected<void, std::string> hand_to_owner(const std::filesystem::path& socket,
                                               const Launch& launch,
                                               std::chrono::milliseconds limit) {
  auto address = address_of(socket);
  if (!address) return std::unexpected("the path " + socket.string() + " is too long for a socket");
  fd::UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection) return std::unexpected(os_error::last());
  if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
      0)
    return std::unexpected(failed_step("could not connect to", socket, errno));
  // The directory is the user's own, but whoever listens must be too before it learns the
  // command line.
  if (!peer_is_this_user(connection.get()))
    return std::unexpected("the instance socket " + socket.string() + " belongs to another user");
  set_timeouts(connection.get(), limit);
  if (!send_all(connection.get(), encode_launch(launch)))
    return std::unexpected(failed_step("could not write to", socket, errno));
  char answer = 0;
  if (!receive_all(connection.get(), &answer, 1) || answer != kTaken)
    return std::unexpected("the running instance did not take the launch");
  return {};
}

}  // namespace

std::string encode_launch(const Launch& launch) {
  std::string body;
  put_length(body, launch.args.size());
  for (const auto& arg : launch.args) {
    put_length(body, arg.size());
    body += arg;
  }
  put_length(body, launch.cwd.size());
  body += launch.cwd;
  std::string out;
  put_length(out, body.size());
  return out + body;
}

std::optional<Launch> decode_launch(std::string_view bytes) {
  auto size = take_length(bytes);
  if (!size || *size != bytes.size() || *size > kMaxLaunchBytes) return std::nullopt;
  auto count = take_length(bytes);
  // Every argument takes at least its length's four bytes.
  if (!count || *count > bytes.size() / 4) return std::nullopt;
  Launch launch;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto arg = take_bytes(bytes);
    if (!arg) return std::nullopt;
    launch.args.push_back(std::move(*arg));
  }
  auto cwd = take_bytes(bytes);
  if (!cwd || !bytes.empty()) return std::nullopt;
  launch.cwd = std::move(*cwd);
  return launch;
}

DirectoryInstance::DirectoryInstance(fd::UniqueFd lock, fd::UniqueFd listener,
                                     std::filesystem::path socket, Receiver receiver)
    : lock_(std::move(lock)),
      listener_(std::move(listener)),
      socket_(std::move(socket)),
      receiver_(std::move(receiver)) {
  if (listener_) thread_ = std::thread([this] { serve(); });
}

DirectoryInstance::~DirectoryInstance() {
  {
    std::lock_guard held(current_mutex_);
    stopping_ = true;
    if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
  }
  // Shutting the listening socket down wakes the accept that waits, with an error.
  if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  // The socket is this owner's for as long as it holds the lock, so it goes before the lock does.
  if (listener_) ::unlink(socket_.c_str());
  listener_.reset();
  file_lock::release(lock_);
}

DirectoryInstance::Claim DirectoryInstance::claim(const std::filesystem::path& dir,
                                                  Receiver receiver, const Launch& launch,
                                                  std::chrono::milliseconds patience) {
  if (auto made = file_paths::create_directories(dir.string(), 0777); !made)
    return {Outcome::unlockable, nullptr, failed_step("could not create", dir, made.error())};
  // Only the owner may reach the socket: the directory is closed to others whatever the umask
  // made of it.
  if (::chmod(dir.c_str(), 0700) != 0)
    return {Outcome::unlockable, nullptr, failed_step("could not protect", dir, errno)};
  const std::filesystem::path lock_path = dir / kLockFile;
  const std::filesystem::path socket = dir / kSocketFile;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    auto lock = file_lock::try_lock(lock_path);
    if (lock) {
      // Whatever is at the socket path was left by an owner that has ended.
      ::unlink(socket.c_str());
      auto address = address_of(socket);
      fd::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int failure = !address ? ENAMETOOLONG : listener ? 0 : errno;
      if (!failure &&
          (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
               0 ||
           ::chmod(socket.c_str(), 0600) != 0 || ::listen(listener.get(), SOMAXCONN) != 0))
        failure = errno;
      std::string error;
      if (failure) {
        if (listener) ::unlink(socket.c_str());
        listener.reset();
        error = failed_step("could not open", socket, failure) +
                "; later launches cannot reach this instance without a session bus";
      }
      std::unique_ptr<DirectoryInstance> owner(new DirectoryInstance(
          std::move(*lock), std::move(listener), socket, std::move(receiver)));
      return {Outcome::owner, std::move(owner), std::move(error)};
    }
    if (lock.error() != EWOULDBLOCK)
      return {Outcome::unlockable, nullptr, failed_step("could not lock", lock_path, lock.error())};

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto handed = hand_to_owner(socket, launch, std::max(left, std::chrono::milliseconds(1000)));
    if (handed) return {Outcome::handed_over, nullptr, {}};
    if (std::chrono::steady_clock::now() >= deadline)
      return {Outcome::unreachable, nullptr, std::move(handed.error())};
    std::this_thread::sleep_for(kHandOverRetry);
  }
}

void DirectoryInstance::serve() {
  while (true) {
    fd::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    {
      std::lock_guard held(current_mutex_);
      if (stopping_) return;
    }
    if (!connection) {
      // A reset connection or a signal is no reason to stop; a persistent failure (no descriptors
      // left) is retried without spinning.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(kHandOverRetry);
      continue;
    }
    take(std::move(connection));
  }
}

void DirectoryInstance::take(fd::UniqueFd connection) {
  if (!peer_is_this_user(connection.get())) return;
  set_timeouts(connection.get(), kLaunchReadLimit);
  {
    std::lock_guard held(current_mutex_);
    if (stopping_) return;
    current_ = connection.get();
  }
  std::string bytes(4, '\0');
  bool complete = receive_all(connection.get(), bytes.data(), 4);
  if (complete) {
    std::string_view header = bytes;
    auto size = take_length(header);
    complete = size && *size <= kMaxLaunchBytes;
    if (complete) {
      bytes.resize(4 + *size);
      complete = receive_all(connection.get(), bytes.data() + 4, *size);
    }
  }
  {
    std::lock_guard held(current_mutex_);
    current_ = -1;
  }
  auto launch = complete ? decode_launch(bytes) : std::nullopt;
  if (!launch) {
    diagnostic::line("single-instance", "a launch handed over locally was incomplete or malformed");
    return;
  }
  bool taken = false;
  try {
    taken = receiver_(std::move(*launch));
  } catch (...) {
    diagnostic::line("single-instance", "could not take a launch handed over locally: " +
                                            failure_text(std::current_exception()));
  }
  if (taken) (void)send_all(connection.get(), std::string_view(&kTaken, 1));
}

}  // namespace wv
