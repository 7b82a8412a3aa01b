#include "common/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "common/os_error.h"
#include "common/try.h"

namespace fd {
namespace {

// Bytes asked for per read once a file's size is used up, or when it has none (pipes, sockets).
constexpr std::size_t kChunk = 65536;

// The cap of a read that goes on to the end.
constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

// Reads from `fd` until its end or until `cap` bytes have arrived, whichever comes first.
template <class Bytes>
[[nodiscard]] std::expected<Bytes, int> read_to_end(int fd, std::size_t cap) {
  Bytes out;
  // A regular file's size is known ahead, so its bytes land in one allocation; the byte past it
  // lets the end show without growing. A file that grows meanwhile is read on up to the cap.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    out.resize(static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size) + 1, cap)));
  }
  std::size_t filled = 0;
  while (filled < cap) {
    if (filled == out.size()) out.resize(filled + std::min(std::max(kChunk, filled), cap - filled));
    const ssize_t got = ::read(fd, out.data() + filled, out.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  out.resize(filled);
  return out;
}

// A descriptor may be non-blocking although its owner never asked for it: the flag belongs to the
// open file, which a process that shares it may have set for its own event loop.
[[nodiscard]] bool not_ready(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

[[nodiscard]] std::expected<void, int> write_bytes(int fd, const char* data, std::size_t size,
                                                   bool wait_when_full = false) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (wait_when_full && not_ready(errno)) {
        // Without a moment to stop at, the wait ends only once the descriptor is ready.
        (void)PV_TRY(wait_ready(fd, POLLOUT));
        continue;
      }
      return std::unexpected(errno);
    }
    if (written == 0) return std::unexpected(EIO);
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept {
  return std::exchange(fd_, -1);
}

void UniqueFd::reset(int fd) noexcept {
  // On Linux the descriptor is gone after close() even when it reports EINTR, so it is never
  // retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, int> UniqueFd::close() noexcept {
  if (fd_ < 0) return std::unexpected(EBADF);
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(errno);
  return {};
}

std::expected<Pipe, int> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::expected<UniqueFd, int> open_file(const std::string& path, int flags, mode_t mode) {
  return open_file_at(AT_FDCWD, path, flags, mode);
}

std::string path_of(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

namespace {

// The open that never waits: O_NONBLOCK keeps a FIFO or device from holding the caller in the
// kernel, and what opened is then refused unless it is a regular file or a directory. A regular
// file under a lease answers EAGAIN here instead of waiting for the lease to be broken.
std::expected<UniqueFd, int> open_without_waiting(int dir_fd, const std::string& path, int flags,
                                                  mode_t mode) {
  // O_NOCTTY: a terminal opened here must never become the program's controlling terminal.
  UniqueFd file(::openat(dir_fd, path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!file) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return std::unexpected(kNotRegularFile);
  const int status = ::fcntl(file.get(), F_GETFL);
  if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    return std::unexpected(errno);
  return file;
}

}  // namespace

std::expected<UniqueFd, int> open_file_at(int dir_fd, const std::string& path, int flags,
                                          mode_t mode) {
  // A regular file is opened the ordinary way, which waits while another party (a file server, an
  // NFS delegation) holds a lease on it until the lease is given up; an open that does not wait
  // would fail at once. The path is first only located (O_PATH opens nothing, so neither a FIFO
  // nor a device can hold it), and when that is a regular file, the very file located is opened
  // through its entry in /proc/self/fd: a path swapped for a FIFO meanwhile cannot be reached.
  // Exclusive creation only ever opens a new file, which no lease can cover yet.
  if ((flags & O_EXCL) == 0) {
    UniqueFd located(
        ::openat(dir_fd, path.c_str(), O_PATH | O_CLOEXEC | (flags & (O_NOFOLLOW | O_DIRECTORY))));
    struct stat info {};
    if (located && ::fstat(located.get(), &info) == 0 && S_ISREG(info.st_mode)) {
      // The entry in /proc is itself a link, which O_NOFOLLOW would refuse; O_CREAT has nothing
      // left to create.
      const int reopen = (flags & ~(O_CREAT | O_NOFOLLOW)) | O_NOCTTY | O_CLOEXEC;
      UniqueFd file(::open(path_of(located.get()).c_str(), reopen));
      if (file) return file;
      // ENOENT means that /proc is not mounted: the open that never waits still serves then.
      if (errno != ENOENT) return std::unexpected(errno);
    }
  }
  // Everything else (nothing there yet, a directory, a FIFO, a device, a link that O_NOFOLLOW
  // refuses) gets the answer it always had.
  return open_without_waiting(dir_fd, path, flags, mode);
}

std::expected<UniqueFd, int> open_file_now(int dir_fd, const std::string& path, int flags,
                                           mode_t mode) {
  auto file = open_without_waiting(dir_fd, path, flags, mode);
  // Only a lease makes the open of a file that never waits answer "try again".
  if (!file && file.error() == EWOULDBLOCK) return std::unexpected(kHeldByAnotherProgram);
  return file;
}

std::string error_text(int error) {
  if (error == kNotRegularFile) return "not a regular file";
  if (error == kHeldByAnotherProgram) return std::string(kHeldByAnotherProgramText);
  return os_error::text(error);
}

std::expected<std::string, int> read_all(int fd) {
  return read_to_end<std::string>(fd, kNoCap);
}

std::expected<std::vector<std::uint8_t>, int> read_all_bytes(int fd) {
  return read_to_end<std::vector<std::uint8_t>>(fd, kNoCap);
}

std::expected<LimitedBytes, int> read_at_most(int fd, std::size_t limit) {
  const std::size_t cap = limit == kNoCap ? kNoCap : limit + 1;
  LimitedBytes out;
  out.bytes = PV_TRY(read_to_end<std::vector<std::uint8_t>>(fd, cap));
  out.more = out.bytes.size() > limit;
  if (out.more) out.bytes.resize(limit);
  return out;
}

std::expected<std::size_t, int> read_up_to(int fd, std::span<std::uint8_t> out,
                                           std::optional<std::uint64_t> offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = offset ? ::pread(fd, out.data() + done, out.size() - done,
                                         static_cast<off_t>(*offset + done))
                               : ::read(fd, out.data() + done, out.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  return write_bytes(fd, bytes.data(), bytes.size());
}

std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_bytes(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::expected<void, int> write_all_waiting(int fd, std::string_view bytes) {
  return write_bytes(fd, bytes.data(), bytes.size(), true);
}

std::expected<std::size_t, int> read_some(int fd, std::span<char> out) {
  while (true) {
    const ssize_t got = ::read(fd, out.data(), out.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (!not_ready(errno)) return std::unexpected(errno);
    (void)PV_TRY(wait_ready(fd, POLLIN));
  }
}

std::expected<bool, int> wait_ready(int fd, short events,
                                    std::optional<std::chrono::steady_clock::time_point> until) {
  pollfd waiting{fd, events, 0};
  while (true) {
    int timeout = -1;
    if (until) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT32_MAX));
    }
    const int ready = ::poll(&waiting, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(errno);
    if (ready == 0) return false;
    if (waiting.revents & POLLNVAL) return std::unexpected(EBADF);
    return true;
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<ucred> peer_of(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
  return peer;
}

bool peer_is_this_user(int fd) {
  auto peer = peer_of(fd);
  return peer && peer->uid == ::getuid();
}

}  // namespace fd
