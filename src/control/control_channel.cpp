#include "control/control_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/os_error.h"
#include "common/try.h"
#include "common/utf8.h"
#include "control/cli_protocol.h"

namespace control_channel {

IoError IoError::from_os(int code) {
  ErrorKind kind = ErrorKind::other;
  switch (code) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      kind = ErrorKind::would_block;
      break;
    case ETIMEDOUT:
      kind = ErrorKind::timed_out;
      break;
    case ENOENT:
      kind = ErrorKind::not_found;
      break;
    case ECONNREFUSED:
      kind = ErrorKind::connection_refused;
      break;
    case EINVAL:
      kind = ErrorKind::invalid_input;
      break;
    default:
      break;
  }
  return IoError{kind, os_error::text(code), code};
}

IoError IoError::make(ErrorKind kind, std::string text) {
  return IoError{kind, std::move(text), 0};
}

namespace {

IoError last_os_error() {
  return IoError::from_os(errno);
}

// Fills a Unix-domain address for `path`, refusing paths that do not fit with their terminator.
[[nodiscard]] IoResult<sockaddr_un> unix_address(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (bytes.size() > max_socket_path_bytes) {
    return std::unexpected(IoError::make(ErrorKind::invalid_input,
                                         "the socket path " + utf8::lossy(bytes) +
                                             " is too long for a Unix-domain socket (at most " +
                                             std::to_string(max_socket_path_bytes) + " bytes)"));
  }
  if (bytes.find('\0') != std::string::npos) {
    return std::unexpected(
        IoError::make(ErrorKind::invalid_input, "the socket path contains a NUL byte"));
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, bytes.data(), bytes.size());
  return address;
}

[[nodiscard]] IoResult<fd::UniqueFd> new_socket() {
  fd::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(last_os_error());
  return socket;
}

[[nodiscard]] IoResult<void> set_timeout(int fd, int option,
                                         std::optional<std::chrono::milliseconds> timeout) {
  if (fd < 0) return std::unexpected(IoError::from_os(EBADF));
  timeval value{};
  if (timeout) {
    // The system reads a zero time-out as "wait forever", the opposite of what was asked.
    if (timeout->count() <= 0) {
      return std::unexpected(
          IoError::make(ErrorKind::invalid_input, "cannot set a zero or negative time-out"));
    }
    value.tv_sec = static_cast<time_t>(timeout->count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

}  // namespace

// ---- ControlStream -----------------------------------------------------------------------------

namespace {

// Connects a new socket to `path`. With `room_wait`, a listener's full queue holds the connect no
// longer than that in all: the system bounds a wait for room by the send time-out, which the first
// try is given whole and every later one as what is left of it.
IoResult<ControlStream> open_connection(const std::filesystem::path& path,
                                        std::optional<std::chrono::milliseconds> room_wait) {
  using Clock = std::chrono::steady_clock;
  auto address = PV_TRY(unix_address(path));
  auto socket = PV_TRY(new_socket());
  ControlStream stream(socket.release());
  std::optional<Clock::time_point> until;
  if (room_wait) until = Clock::now() + *room_wait;
  const auto stayed_full = [] {
    return IoError{ErrorKind::would_block, "its queue of waiting connections stayed full", EAGAIN};
  };
  auto wait = room_wait;
  while (true) {
    if (wait) PV_TRY(stream.set_write_timeout(wait));
    if (::connect(stream.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      return stream;
    if (errno == EAGAIN && until) return std::unexpected(stayed_full());
    if (errno != EINTR) return std::unexpected(last_os_error());
    // A Unix-domain connect that a signal interrupts (a handled one, or a stop and a continue) was
    // waiting for room in the listener's queue and has not connected: nothing of it goes on in the
    // background, and trying again begins it anew, for no more than what is left of the wait.
    if (until) {
      wait = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      if (wait->count() <= 0) return std::unexpected(stayed_full());
    }
  }
}

}  // namespace

IoResult<ControlStream> ControlStream::connect(const std::filesystem::path& path) {
  return open_connection(path, std::nullopt);
}

IoResult<ControlStream> ControlStream::connect_with_timeouts(
    const std::filesystem::path& path, std::chrono::milliseconds timeout,
    std::optional<std::chrono::milliseconds> room_wait) {
  // The system reads a zero time-out as none at all: a wait that is over still gets one look.
  const auto wait =
      std::max(std::min(timeout, room_wait.value_or(timeout)), std::chrono::milliseconds(1));
  auto stream = open_connection(path, wait);
  if (!stream) return stream;
  PV_TRY(stream->set_read_timeout(timeout));
  PV_TRY(stream->set_write_timeout(timeout));
  return stream;
}

IoResult<void> ControlStream::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout(fd(), SO_RCVTIMEO, timeout);
}

IoResult<void> ControlStream::set_write_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout(fd(), SO_SNDTIMEO, timeout);
}

IoResult<ControlStream> ControlStream::try_clone() const {
  if (!fd_) return std::unexpected(IoError::from_os(EBADF));
  const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(last_os_error());
  return ControlStream(copy);
}

IoResult<std::size_t> ControlStream::read(std::span<char> buffer) {
  if (!fd_) return std::unexpected(IoError::from_os(EBADF));
  while (true) {
    const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return std::unexpected(last_os_error());
  }
}

IoResult<std::size_t> ControlStream::write(std::span<const char> bytes) {
  if (!fd_) return std::unexpected(IoError::from_os(EBADF));
  while (true) {
    // MSG_NOSIGNAL: a peer that has closed its side yields EPIPE here instead of killing the
    // process with SIGPIPE.
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    return std::unexpected(last_os_error());
  }
}

IoResult<void> ControlStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto sent = PV_TRY(write(std::span<const char>(bytes.data(), bytes.size())));
    if (sent == 0) {
      return std::unexpected(IoError::make(ErrorKind::other, "failed to write whole buffer"));
    }
    bytes.remove_prefix(sent);
  }
  return {};
}

void ControlStream::stop_reading() noexcept {
  if (fd_) ::shutdown(fd_.get(), SHUT_RD);
}

// ---- ControlListener ---------------------------------------------------------------------------

ControlListener::ControlListener(std::filesystem::path socket_path, fd::UniqueFd fd) noexcept
    : socket_path_(std::move(socket_path)),
      socket_path_text_(utf8::lossy(socket_path_.native())),
      fd_(std::move(fd)) {}

ControlListener::~ControlListener() {
  remove_socket_file();
}

void ControlListener::remove_socket_file() noexcept {
  if (!fd_) return;
  std::error_code ignored;
  std::filesystem::remove(socket_path_, ignored);
}

ControlListener::ControlListener(ControlListener&& other) noexcept
    : socket_path_(std::move(other.socket_path_)),
      socket_path_text_(std::move(other.socket_path_text_)),
      fd_(std::move(other.fd_)) {}

ControlListener& ControlListener::operator=(ControlListener&& other) noexcept {
  if (this != &other) {
    remove_socket_file();
    socket_path_ = std::move(other.socket_path_);
    socket_path_text_ = std::move(other.socket_path_text_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

IoResult<ControlStream> ControlListener::accept() {
  if (!fd_) return std::unexpected(IoError::from_os(EBADF));
  while (true) {
    const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return ControlStream(fd);
    // A connection that was reset before we took it, or a signal, is no reason to stop serving.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return std::unexpected(last_os_error());
  }
}

void ControlListener::stop_accepting() noexcept {
  // Closing the descriptor would not wake a thread blocked in accept(); shutting the socket down
  // does, with EINVAL, and leaves the descriptor valid for that thread until it has returned.
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

// ---- Binding -----------------------------------------------------------------------------------

namespace platform {

namespace {

// Where the control socket goes, once its directory is ready.
struct Place {
  std::filesystem::path socket_path;
  sockaddr_un address;
};

// The steps of `bind` that come before anything happens at the socket path: the control directory
// exists and is owner-only, and the socket path fits an address.
IoResult<Place> prepare_place(const env::Environment& environment) {
  const auto dir = cli_protocol::control_dir(environment);
  if (!dir) {
    return std::unexpected(IoError::make(ErrorKind::not_found, "no data directory for this user"));
  }
  std::error_code failure;
  std::filesystem::create_directories(*dir, failure);
  if (failure) return std::unexpected(IoError::from_os(failure.value()));
  // Only the owner may reach the endpoint: the directory is closed to others whatever the
  // umask made of it, and the socket below gets 0600.
  if (::chmod(dir->c_str(), 0700) != 0) return std::unexpected(last_os_error());
  std::filesystem::path socket_path = *dir / cli_protocol::socket_file_name;
  auto address = PV_TRY(unix_address(socket_path));
  return Place{std::move(socket_path), address};
}

}  // namespace

IoResult<void> check_place(const env::Environment& environment) {
  PV_TRY(prepare_place(environment));
  return {};
}

IoResult<ControlListener> bind(const env::Environment& environment) {
  auto place = PV_TRY(prepare_place(environment));
  // Whatever an earlier run left at the socket path (a socket, or anything else) gives way.
  std::error_code failure;
  std::filesystem::remove(place.socket_path, failure);

  auto socket = PV_TRY(new_socket());
  // Each error is read before the socket closes on the way out.
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&place.address),
             sizeof place.address) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0) {
    return std::unexpected(last_os_error());
  }
  if (::chmod(place.socket_path.c_str(), 0600) != 0) {
    // The socket file stays until the next bind or the exit clean-up removes it.
    return std::unexpected(last_os_error());
  }
  return ControlListener(place.socket_path, std::move(socket));
}

void clear_stale_endpoint(const env::Environment& environment) {
  const auto dir = cli_protocol::control_dir(environment);
  if (!dir) return;
  std::error_code ignored;
  std::filesystem::remove(*dir / cli_protocol::socket_file_name, ignored);
}

}  // namespace platform
}  // namespace control_channel
