#include "webview/directory_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/diagnostic.h"
#include "common/file_lock.h"
#include "common/file_paths.h"
#include "common/os_error.h"

#include "webview/tasks.h"

namespace wv {

namespace {

// The files of the single-instance rule in the data directory.
constexpr const char* kLockFile = "instance.lock";
constexpr const char* kSocketFile = "instance.sock";
// A launch on the local channel is at most this large: more than the system lets one command line
// be, far less than a peer could make the program hold.
constexpr std::uint32_t kMaxLaunchBytes = 16u << 20;
// How long before a launcher gives a try up the owner must have decided it: the answer "taken"
// needs a moment to travel back, and a machine that is busy can stretch it; this covers a lot of
// it.
constexpr std::chrono::seconds kAnswerMargin{5};
// How often a second launch tries again while the owner cannot take it yet.
constexpr std::chrono::milliseconds kHandOverRetry{50};
// A launch is read in pieces of this size, so a peer that announces a large launch and sends
// little of it makes the owner hold little.
constexpr std::size_t kReadPiece = 64u << 10;
constexpr char kTaken = 'y';
constexpr char kNotTaken = 'n';
// Not taken, by an owner that is ending. A launcher of an earlier build reads any answer but
// `kTaken` as not taken, so it goes on as it always did.
constexpr char kEnding = 'e';

void put_length(std::string& out, std::size_t length) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((length >> shift) & 0xff);
}

// A moment as the reading of CLOCK_MONOTONIC in nanoseconds, little-endian.
void put_moment(std::string& out, std::chrono::steady_clock::time_point moment) {
  const std::uint64_t nanoseconds = monotonic_nanoseconds(moment);
  for (int shift = 0; shift < 64; shift += 8)
    out += static_cast<char>((nanoseconds >> shift) & 0xff);
}

std::chrono::steady_clock::time_point take_moment(std::string_view in) {
  std::uint64_t nanoseconds = 0;
  for (int i = 7; i >= 0; --i) nanoseconds = (nanoseconds << 8) | static_cast<unsigned char>(in[i]);
  return from_monotonic_nanoseconds(nanoseconds);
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

void set_send_limit(int fd, std::chrono::milliseconds limit) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Fills `out` by `deadline`: false when the peer ends, fails or has not sent it all by then,
// however it spreads its bytes over the time.
bool receive_all(int fd, char* out, std::size_t size,
                 std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd, out + got, size - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Hands `launch` to the owner listening on `socket`: the owner's process id once it said it took
// it. The launch tells the owner by when to decide it, and its answer is awaited that long and the
// answer's way back: a launch given up while the owner may still take it would be run twice or
// reported lost when it was not.
std::expected<pid_t, std::string> hand_to_owner(const std::filesystem::path& socket,
                                                const Launch& launch,
                                                std::chrono::steady_clock::time_point patience_ends,
                                                std::chrono::milliseconds limit) {
  auto address = address_of(socket);
  if (!address) return std::unexpected("the path " + socket.string() + " is too long for a socket");
  fd::UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection) return std::unexpected(os_error::last());
  if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
      0)
    return std::unexpected(failed_step("could not connect to", socket, errno));
  const auto attempt = launch_try(patience_ends, limit);
  // The directory is the user's own, but whoever listens must be too before it learns the
  // command line.
  const auto owner = fd::peer_of(connection.get());
  if (!owner || owner->uid != ::getuid())
    return std::unexpected("the instance socket " + socket.string() + " belongs to another user");
  set_send_limit(connection.get(), std::chrono::ceil<std::chrono::milliseconds>(
                                       attempt.give_up - std::chrono::steady_clock::now()));
  // An owner that closes the connection without a word, before or after the launch is written,
  // did not read it whole, and runs nothing of it.
  if (!fd::send_all(connection.get(), encode_launch(launch, attempt.decide_by))) {
    if (errno == EPIPE || errno == ECONNRESET) return std::unexpected(kLaunchNotTaken);
    return std::unexpected(failed_step("could not write to", socket, errno));
  }
  // An answer that has not come by then is not waited for: the owner refuses the launch once its
  // moment has passed, so one that comes later can only be "not taken".
  char answer = 0;
  if (!receive_all(connection.get(), &answer, 1, attempt.give_up))
    return std::unexpected(kLaunchNotTaken);
  if (answer == kEnding) return std::unexpected(kInstanceEnding);
  if (answer != kTaken) return std::unexpected(kLaunchNotTaken);
  return owner->pid;
}

}  // namespace

std::uint64_t monotonic_nanoseconds(std::chrono::steady_clock::time_point moment) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count());
}

std::chrono::steady_clock::time_point from_monotonic_nanoseconds(std::uint64_t nanoseconds) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds))));
}

void say_why_a_launch_waits(std::chrono::steady_clock::time_point began, bool& said) {
  if (said || std::chrono::steady_clock::now() - began < kSayWhyAfter) return;
  said = true;
  diagnostic::line("single-instance", kLaunchWaits);
}

LaunchTry launch_try(std::chrono::steady_clock::time_point patience_ends,
                     std::chrono::milliseconds limit) {
  const auto give_up =
      std::max(patience_ends, std::chrono::steady_clock::now() + limit + kAnswerMargin);
  return {give_up, give_up - kAnswerMargin};
}

std::string encode_launch(const Launch& launch,
                          std::optional<std::chrono::steady_clock::time_point> decide_by) {
  std::string body;
  put_length(body, launch.args.size());
  for (const auto& arg : launch.args) {
    put_length(body, arg.size());
    body += arg;
  }
  put_length(body, launch.cwd.size());
  body += launch.cwd;
  if (decide_by) put_moment(body, *decide_by);
  std::string out;
  put_length(out, body.size());
  return out + body;
}

std::optional<LaunchMessage> decode_launch(std::string_view bytes) {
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
  // The moment by which to decide follows the launch; a launcher of an older build sends none.
  constexpr std::size_t kMomentBytes = 8;
  if (!cwd || (!bytes.empty() && bytes.size() != kMomentBytes)) return std::nullopt;
  launch.cwd = std::move(*cwd);
  LaunchMessage message{std::move(launch), std::nullopt};
  if (!bytes.empty()) message.decide_by = take_moment(bytes);
  return message;
}

DirectoryInstance::DirectoryInstance(fd::UniqueFd lock, fd::UniqueFd listener,
                                     std::filesystem::path socket, Receiver receiver, Limits limits)
    : lock_(std::move(lock)),
      listener_(std::move(listener)),
      socket_(std::move(socket)),
      receiver_(std::move(receiver)),
      limits_(limits) {
  if (listener_) thread_ = std::thread([this] { serve(); });
}

DirectoryInstance::~DirectoryInstance() {
  {
    std::lock_guard held(serving_mutex_);
    stopping_ = true;
    for (const auto& serving : serving_)
      if (serving.fd >= 0) ::shutdown(serving.fd, SHUT_RDWR);
  }
  // Shutting the listening socket down wakes the accept that waits, with an error.
  if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  // Nothing starts serving once the accepting thread has ended; what serves still ends within its
  // limit, or at once when its read was shut down.
  std::list<Serving> serving;
  {
    std::lock_guard held(serving_mutex_);
    serving = std::move(serving_);
  }
  for (auto& each : serving) each.thread.join();
  // The socket is this owner's for as long as it holds the lock, so it goes before the lock does.
  if (listener_) ::unlink(socket_.c_str());
  listener_.reset();
  file_lock::release(lock_);
}

DirectoryInstance::Claim DirectoryInstance::claim(const std::filesystem::path& dir,
                                                  Receiver receiver, const Launch& launch,
                                                  std::chrono::milliseconds patience,
                                                  Limits limits) {
  if (auto made = file_paths::create_directories(dir.string(), 0777); !made)
    return {Outcome::unlockable, nullptr, failed_step("could not create", dir, made.error())};
  // Only the owner may reach the socket: the directory is closed to others whatever the umask
  // made of it.
  if (::chmod(dir.c_str(), 0700) != 0)
    return {Outcome::unlockable, nullptr, failed_step("could not protect", dir, errno)};
  const std::filesystem::path lock_path = dir / kLockFile;
  const std::filesystem::path socket = dir / kSocketFile;
  const auto began = std::chrono::steady_clock::now();
  auto deadline = began + patience;
  bool said_why = false;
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
          std::move(*lock), std::move(listener), socket, std::move(receiver), limits));
      return {Outcome::owner, std::move(owner), std::move(error)};
    }
    if (lock.error() != EWOULDBLOCK)
      return {Outcome::unlockable, nullptr, failed_step("could not lock", lock_path, lock.error())};

    auto handed = hand_to_owner(socket, launch, deadline, limits.launch);
    if (handed) return {Outcome::handed_over, nullptr, {}, *handed};
    // An owner that says it is ending lets go once its last writes are done, which only those
    // writes bound.
    if (handed.error() == kInstanceEnding)
      deadline = std::max(deadline, std::chrono::steady_clock::now() + patience);
    // No owner can ever listen at a path too long for a socket address: waiting changes nothing.
    if (!address_of(socket) || std::chrono::steady_clock::now() >= deadline)
      return {Outcome::unreachable, nullptr, std::move(handed.error())};
    if (handed.error() == kLaunchNotTaken || handed.error() == kInstanceEnding)
      say_why_a_launch_waits(began, said_why);
    std::this_thread::sleep_for(kHandOverRetry);
  }
}

void DirectoryInstance::serve() {
  while (true) {
    fd::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The launch must arrive whole within one limit of its acceptance. Its acceptance may come long
    // after its connection (this process may have been stopped), so the moment by which it must be
    // decided is the launcher's, which comes with it.
    const auto read_by = std::chrono::steady_clock::now() + limits_.launch;
    {
      std::lock_guard held(serving_mutex_);
      if (stopping_) return;
    }
    if (!connection) {
      // A reset connection or a signal is no reason to stop; a persistent failure (no descriptors
      // left) is retried without spinning.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(kHandOverRetry);
      continue;
    }
    join_finished();
    if (!fd::peer_is_this_user(connection.get())) continue;
    start_serving(std::move(connection), read_by);
  }
}

void DirectoryInstance::start_serving(fd::UniqueFd connection,
                                      std::chrono::steady_clock::time_point read_by) {
  std::lock_guard held(serving_mutex_);
  // Peers that connect and write slowly hold at most this many launches being read or decided,
  // each for one limit. A launch stops counting once it is decided, before its answer is sent, so
  // a launcher that acts on its answer finds its place free; its thread, which only sends that
  // answer from then on, is joined at the next acceptance. A connection beyond them is closed
  // unread: its launcher hears no "taken", and tries again within its patience.
  const auto busy = std::count_if(serving_.begin(), serving_.end(),
                                  [](const Serving& each) { return !each.finished; });
  if (stopping_ || static_cast<std::size_t>(busy) >= limits_.at_once) return;
  auto entry = serving_.emplace(serving_.end());
  entry->fd = connection.get();
  try {
    entry->thread =
        std::thread([this, entry, read_by, connection = std::move(connection)]() mutable {
          const auto answer = take(entry, connection.get(), read_by);
          {
            std::lock_guard done(serving_mutex_);
            entry->fd = -1;
            entry->finished = true;
          }
          if (answer) (void)fd::send_all(connection.get(), std::string_view(&*answer, 1));
        });
  } catch (...) {
    // Without a thread the launch is closed unread, as when too many are served already.
    serving_.erase(entry);
    diagnostic::line("single-instance", "could not serve a launch handed over locally: " +
                                            failure_text(std::current_exception()));
  }
}

void DirectoryInstance::join_finished() {
  std::list<Serving> finished;
  {
    std::lock_guard held(serving_mutex_);
    for (auto each = serving_.begin(); each != serving_.end();) {
      auto next = std::next(each);
      if (each->finished) finished.splice(finished.end(), serving_, each);
      each = next;
    }
  }
  for (auto& each : finished) each.thread.join();
}

std::optional<char> DirectoryInstance::take(std::list<Serving>::iterator entry, int connection,
                                            std::chrono::steady_clock::time_point read_by) {
  set_send_limit(connection, limits_.launch);
  std::string bytes(4, '\0');
  bool complete = receive_all(connection, bytes.data(), 4, read_by);
  if (complete) {
    std::string_view header = bytes;
    auto size = take_length(header);
    complete = size && *size <= kMaxLaunchBytes;
    for (std::size_t left = complete ? *size : 0; complete && left > 0;) {
      const std::size_t piece = std::min(left, kReadPiece);
      const std::size_t at = bytes.size();
      bytes.resize(at + piece);
      complete = receive_all(connection, bytes.data() + at, piece, read_by);
      left -= piece;
    }
  }
  {
    // From here the connection only carries the answer, which stopping must not cut off: the
    // launcher of a launch that was taken has to hear so.
    std::lock_guard held(serving_mutex_);
    entry->fd = -1;
  }
  auto message = complete ? decode_launch(bytes) : std::nullopt;
  if (!message) {
    diagnostic::line("single-instance", "a launch handed over locally was incomplete or malformed");
    return std::nullopt;
  }
  // A launcher that named no moment waits as launchers always did: one limit from the acceptance.
  const auto decide_by = message->decide_by.value_or(read_by);
  bool taken = false;
  if (std::chrono::steady_clock::now() > decide_by) {
    // Its launcher has given up or is about to: a launch taken now would run while it reports the
    // launch lost.
    diagnostic::line("single-instance",
                     "a launch handed over locally came after its launcher stopped waiting");
  } else {
    try {
      taken = receiver_(std::move(message->launch), decide_by);
    } catch (...) {
      diagnostic::line("single-instance", "could not take a launch handed over locally: " +
                                              failure_text(std::current_exception()));
    }
  }
  return taken ? kTaken : ending_ ? kEnding : kNotTaken;
}

}  // namespace wv
