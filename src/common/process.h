#pragma once
// Starting programs, and ending the ones we started.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace process {

// Starts `args[0]` (a path, or a name looked up on PATH) with `args` and the current environment
// through an intermediate process that exits at once: the program is then the system's child,
// reaped by it when it ends, and this process has no child left to wait for. Returns once the
// program has been executed; the errno of a start that failed (ENOENT for a name not on PATH).
[[nodiscard]] std::expected<void, int> spawn_detached(const std::vector<std::string>& args);

// How `spawn` starts a program. Each standard stream is a descriptor of this process put in its
// place, `kNullDevice`, or `kInherited` (this process's own).
inline constexpr int kInherited = -1;
inline constexpr int kNullDevice = -2;
struct SpawnOptions {
  int input = kInherited;
  int output = kInherited;
  int error = kInherited;
  // The program's environment ("NAME=value" entries); nothing for this process's.
  const std::vector<std::string>* environment = nullptr;
  // Whether SIGPIPE goes back to its default disposition: a process that ignores it passes the
  // ignoring on to its programs otherwise.
  bool default_sigpipe = false;
};

// Starts the program at the path `program` with `args` (the program's name first) as a child of
// this process, with an empty signal mask (whatever the starting thread blocks) and its standard
// streams and environment as `options` say. Every other descriptor of this process is
// close-on-exec and so stays behind. The child's id, or the errno of a start that failed.
[[nodiscard]] std::expected<pid_t, int> spawn(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const SpawnOptions& options = {});

// Ends the child `pid`: waits up to `grace` for it to end by itself (whatever asked it to, such
// as closing its input, is the caller's), looking every `interval`, then kills it with SIGKILL
// and reaps it. Its wait status when it ended by itself within the grace; nothing when it was
// killed, or when it cannot be waited for (it is then no child of ours and is not killed).
[[nodiscard]] std::optional<int> end_child(
    pid_t pid, std::chrono::milliseconds grace,
    std::chrono::milliseconds interval = std::chrono::milliseconds(10));

// When the running process `pid` started, in the kernel's clock ticks since boot: with the id, it
// names one process for good, since an id may be reused but not within the same tick. Nothing when
// there is no such process or it has ended (one that waits to be reaped has ended).
[[nodiscard]] std::optional<std::uint64_t> start_time(pid_t pid);

}  // namespace process
