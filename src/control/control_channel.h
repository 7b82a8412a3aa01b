#pragma once
// The local control channel's transport: one connected Unix-domain stream socket per request
// (`ControlStream`), the bound endpoint that accepts them (`ControlListener`), and the binding and
// clean-up of the socket file in the per-user control directory.
//
// Every socket made here is close-on-exec, so a program started by either side never inherits a
// connection, and no write ever raises SIGPIPE: a peer that went away shows up as an error result.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/env.h"
#include "common/fd.h"

namespace control_channel {

// What went wrong with an input/output operation, as coarse as callers need to word a failure:
// the client tells a time-out from a refused or missing socket from everything else.
enum class ErrorKind {
  would_block,         // a receive or send time-out ran out (EAGAIN / EWOULDBLOCK)
  timed_out,           // ETIMEDOUT
  unexpected_eof,      // the peer closed before anything arrived
  invalid_data,        // bytes or JSON that do not form the expected record
  invalid_input,       // an argument the system cannot take, such as a socket path too long
  not_found,           // ENOENT, or no data directory for this user
  connection_refused,  // ECONNREFUSED: a socket file on which nothing listens
  other,
};

struct IoError {
  ErrorKind kind = ErrorKind::other;
  // The sentence shown to users: the system's text ("Connection refused (os error 111)") for
  // operating-system failures, our own for the rest.
  std::string text;
  // The errno value for operating-system failures, 0 otherwise.
  int os_code = 0;

  // The error for errno `code`, its kind derived from the code.
  [[nodiscard]] static IoError from_os(int code);
  [[nodiscard]] static IoError make(ErrorKind kind, std::string text);
  // True for the kinds a running-out receive or send time-out produces.
  [[nodiscard]] bool is_timeout() const {
    return kind == ErrorKind::would_block || kind == ErrorKind::timed_out;
  }
};

template <class T>
using IoResult = std::expected<T, IoError>;

// One connected Unix-domain stream socket. Reads and writes go straight to the socket, nothing
// buffered or transformed. It owns its descriptor and closes it when destroyed; it moves but does
// not copy. A default-constructed or moved-from stream is closed and every operation on it fails.
class ControlStream {
 public:
  ControlStream() = default;
  // Takes ownership of a connected socket descriptor.
  explicit ControlStream(int fd) noexcept : fd_(fd) {}

  // Connects to the socket at `path` (no time-outs set). A path longer than a Unix-domain address
  // holds is an invalid-input error; a missing socket file is not-found; a socket file nobody
  // listens on is connection-refused.
  [[nodiscard]] static IoResult<ControlStream> connect(const std::filesystem::path& path);
  // `connect`, then the same receive and send time-out on the new connection; when either
  // time-out cannot be set the connection is closed and that failure returned. A listener whose
  // queue of waiting connections is full holds a connect until it takes one; this connect waits
  // for that no longer than `timeout`, or `room_wait` when that is shorter, in all: a signal that
  // interrupts the wait leaves it only what was left. It then fails as would-block.
  [[nodiscard]] static IoResult<ControlStream> connect_with_timeouts(
      const std::filesystem::path& path, std::chrono::milliseconds timeout,
      std::optional<std::chrono::milliseconds> room_wait = std::nullopt);

  // Receive and send time-outs; nothing means wait forever. A zero duration is refused as
  // invalid input, because the system would read it as "no time-out".
  [[nodiscard]] IoResult<void> set_read_timeout(std::optional<std::chrono::milliseconds> timeout);
  [[nodiscard]] IoResult<void> set_write_timeout(std::optional<std::chrono::milliseconds> timeout);

  // A second handle on the same connection (a duplicated, close-on-exec descriptor). The
  // connection ends when both handles are closed.
  [[nodiscard]] IoResult<ControlStream> try_clone() const;

  // Reads up to `buffer.size()` bytes; 0 means the peer closed its side. A read interrupted by a
  // signal is retried.
  [[nodiscard]] IoResult<std::size_t> read(std::span<char> buffer);
  // Writes some of `bytes` without ever raising SIGPIPE; an interrupted write is retried.
  [[nodiscard]] IoResult<std::size_t> write(std::span<const char> bytes);
  // Writes all of `bytes`.
  [[nodiscard]] IoResult<void> write_all(std::string_view bytes);

  [[nodiscard]] bool is_open() const { return static_cast<bool>(fd_); }
  [[nodiscard]] int fd() const { return fd_.get(); }
  // Ends the reading side of the connection (for every handle on it): a read that waits, and
  // every later one, finds the end of the stream. Writing goes on.
  void stop_reading() noexcept;
  // Gives up ownership of the descriptor; the stream is closed afterwards.
  [[nodiscard]] int release() noexcept { return fd_.release(); }
  // Closes the descriptor now rather than at destruction.
  void close() noexcept { fd_.reset(); }

 private:
  fd::UniqueFd fd_;
};

// The bound control endpoint: the socket path as text and the listening socket. Destroying it
// removes the socket file (failure ignored) and closes the listening socket.
class ControlListener {
 public:
  ControlListener(std::filesystem::path socket_path, fd::UniqueFd fd) noexcept;
  ~ControlListener();
  ControlListener(ControlListener&& other) noexcept;
  ControlListener& operator=(ControlListener&& other) noexcept;
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;

  // The socket's path as text, every byte sequence that is not valid UTF-8 replaced by U+FFFD;
  // the handshake publishes this text as `socket`.
  [[nodiscard]] const std::string& socket_path_text() const { return socket_path_text_; }
  // The socket's path as the file system knows it.
  [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }

  // Waits for the next connection and returns it as a stream (close-on-exec, no time-outs).
  // Interrupted waits are retried.
  [[nodiscard]] IoResult<ControlStream> accept();
  // Makes an `accept` that waits on another thread, and every later one, fail at once, so the
  // thread can end. Safe to call while another thread accepts; the socket stays bound until the
  // listener is destroyed.
  void stop_accepting() noexcept;

  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  // Removes the socket file when this listener still owns its socket.
  void remove_socket_file() noexcept;

  std::filesystem::path socket_path_;
  std::string socket_path_text_;
  fd::UniqueFd fd_;
};

// The longest socket path, in bytes, that a Unix-domain address holds on this platform.
inline constexpr std::size_t max_socket_path_bytes = 107;

namespace platform {
// Creates the control directory (with any missing ancestors; mode 0700 on the directory itself),
// removes whatever is at its socket path and binds the control socket there with mode 0600.
// Without a control directory: a not-found error "no data directory for this user".
[[nodiscard]] IoResult<ControlListener> bind(const env::Environment& environment = env::process());
// The steps of `bind` before it touches the socket path (the directory created and made owner-only,
// the socket path checked to fit an address), with the same errors: whether this data folder can
// hold the control channel at all, for a program that does not bind there itself.
[[nodiscard]] IoResult<void> check_place(const env::Environment& environment = env::process());
// Removes the control socket file, if any; the handshake file is left alone. Never fails.
void clear_stale_endpoint(const env::Environment& environment = env::process());
}  // namespace platform

}  // namespace control_channel
