#pragma once
// File descriptors: an owning handle, and reading and writing a descriptor's whole contents.
// Failures are the errno value, so each caller words the sentence its user sees, most often with
// os_error::text.
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fd {

// An owned file descriptor, closed when the handle goes. It moves but does not copy; a default or
// moved-from handle owns nothing (-1).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership: the caller closes the returned descriptor.
  int release() noexcept;
  // Closes the owned descriptor, if any, and owns `fd` instead. A failing close is ignored.
  void reset(int fd = -1) noexcept;
  // Closes the owned descriptor now and reports what close said, for files whose last write
  // errors surface only there. The handle owns nothing afterwards, whatever the outcome.
  [[nodiscard]] std::expected<void, int> close() noexcept;

 private:
  int fd_ = -1;
};

// The two ends of a new pipe, both close-on-exec.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};
[[nodiscard]] std::expected<Pipe, int> make_pipe();

// What `open_file` answers, in place of an errno, for a path that names a FIFO, a socket or a
// device: no errno says "not a regular file". No errno takes this value.
inline constexpr int kNotRegularFile = -1;

// Opens `path` with `flags` (close-on-exec always) for work on a file's bytes. A FIFO with no
// writer, or a device, would hold the caller in the kernel until some other party acts, and a
// device may never reach an end, so such a path is refused at once with kNotRegularFile. A
// regular file opens as any open does, waiting while a lease on it is being broken. A directory
// opens as before, so reading it fails as it always did (EISDIR). The descriptor handed back
// blocks as usual.
[[nodiscard]] std::expected<UniqueFd, int> open_file(const std::string& path, int flags,
                                                     mode_t mode = 0);
// The same for `path` taken relative to the directory `dir_fd` (or AT_FDCWD), as openat takes it.
[[nodiscard]] std::expected<UniqueFd, int> open_file_at(int dir_fd, const std::string& path,
                                                        int flags, mode_t mode = 0);

// What `open_file_now` answers, in place of an errno, for a regular file that another program holds
// under a lease (a file server, an editor that asked to be told of other opens). No errno takes
// this value.
inline constexpr int kHeldByAnotherProgram = -2;

// `open_file_at` for a thread that must never wait on another program, such as the one that serves
// the windows: a regular file under another program's lease answers kHeldByAnotherProgram at once
// instead of waiting, for as long as the system allows, for the lease to be given up. The attempt
// still asks the holder to let go, so a later open usually succeeds.
[[nodiscard]] std::expected<UniqueFd, int> open_file_now(int dir_fd, const std::string& path,
                                                         int flags, mode_t mode = 0);

// The path under /proc/self/fd that leads to the very file `fd` stands for, whatever its name
// leads to by now: opening it opens that file again, and the calls that take only a path reach it.
[[nodiscard]] std::string path_of(int fd);

// The text for an error of `open_file` or of the reads and writes here: "not a regular file" for
// kNotRegularFile, kHeldByAnotherProgramText for kHeldByAnotherProgram, else the operating system's
// text (os_error::text).
inline constexpr std::string_view kHeldByAnotherProgramText =
    "another program holds the file; try again once it lets go";
[[nodiscard]] std::string error_text(int error);

// Everything from `fd` up to its end, going on after interrupted reads.
[[nodiscard]] std::expected<std::string, int> read_all(int fd);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, int> read_all_bytes(int fd);

// What `read_at_most` found: the bytes, and whether the file held more than the limit.
struct LimitedBytes {
  std::vector<std::uint8_t> bytes;
  bool more = false;
};
// Everything from `fd` up to its end, but no more than `limit` bytes: one byte past the limit is
// read to tell whether more follow (`more`, and `bytes` keeps the first `limit`), and nothing
// beyond it. For a file that others may be growing while it is read, which `read_all_bytes`
// would follow to its end whatever its size said before.
[[nodiscard]] std::expected<LimitedBytes, int> read_at_most(int fd, std::size_t limit);

// Reads into `out` until it is full or the file ends, going on after short and interrupted reads,
// and answers how many bytes it read. With an `offset` it reads from there (pread) and leaves the
// file position alone; without, from the current position.
[[nodiscard]] std::expected<std::size_t, int> read_up_to(
    int fd, std::span<std::uint8_t> out, std::optional<std::uint64_t> offset = std::nullopt);

// Writes every byte, going on after short and interrupted writes. A write that makes no progress
// fails with EIO.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes);
[[nodiscard]] std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes);

// `write_all` for a descriptor shared with another process, which may have made it non-blocking
// for its own use (the flag belongs to the open file, not to the descriptor): when it cannot take
// more yet, the write waits until it can instead of failing with EAGAIN.
[[nodiscard]] std::expected<void, int> write_all_waiting(int fd, std::string_view bytes);

// Reads what has arrived, at most `out.size()` bytes, going on after interrupted reads; 0 at the
// end of the file. Like `write_all_waiting`, it waits for input on a descriptor left non-blocking
// instead of failing with EAGAIN.
[[nodiscard]] std::expected<std::size_t, int> read_some(int fd, std::span<char> out);

// Waits until `fd` is ready for `events`, or has something else to report (an error, a hang-up)
// that the next read or write will then tell: true. With `until`, false once that moment has
// passed first; it looks at least once, so what arrived by `until` is still seen after it. The
// errno of a failed wait.
[[nodiscard]] std::expected<bool, int> wait_ready(
    int fd, short events,
    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// Sends every byte on the socket `fd` without raising SIGPIPE, whatever this process does with that
// signal; false once the peer is gone or the send fails.
[[nodiscard]] bool send_all(int fd, std::string_view bytes);

// The process at the other end of the Unix-domain socket `fd`: the one that connected, or for the
// connecting side the one that listens; nothing when the system does not say.
[[nodiscard]] std::optional<ucred> peer_of(int fd);
// Whether the process at the other end of `fd` runs as this user.
[[nodiscard]] bool peer_is_this_user(int fd);

}  // namespace fd
