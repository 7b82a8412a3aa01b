#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <thread>

#include "common/fd.h"
#include "common/try.h"

extern char** environ;

namespace process {
namespace {

// The executable `name` stands for: itself when it names a path, else the first executable of
// that name on PATH. Looked up before forking, since the child of a threaded program may only
// make async-signal-safe calls.
std::expected<std::string, int> resolve(const std::string& name) {
  if (name.empty()) return std::unexpected(ENOENT);
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    // An empty entry stands for the working directory.
    const std::string_view entry = rest.substr(0, colon);
    std::string candidate(entry.empty() ? std::string_view(".") : entry);
    candidate.push_back('/');
    candidate.append(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::unexpected(ENOENT);
    rest.remove_prefix(colon + 1);
  }
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (const auto& text : texts) list.push_back(const_cast<char*>(text.c_str()));
  list.push_back(nullptr);
  return list;
}

}  // namespace

std::expected<void, int> spawn_detached(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(EINVAL);
  // Everything the children need is made before forking.
  const std::string program = PV_TRY(resolve(args[0]));
  std::vector<char*> argv = pointers(args);
  // The program's exec closes this pipe without a word; a failure writes its errno first.
  auto report = PV_TRY(fd::make_pipe());

  const pid_t middle = ::fork();
  if (middle < 0) return std::unexpected(errno);
  if (middle == 0) {
    // Nothing unwinds in the children, which leave through _exit or exec. The child of a threaded
    // program may make only async-signal-safe calls; fork is not one (it runs the fork handlers
    // and takes the locks of the C library), _Fork is.
    const pid_t child = ::_Fork();
    if (child == 0) {
      ::execve(program.c_str(), argv.data(), environ);
      const int error = errno;
      (void)!::write(report.write_end.get(), &error, sizeof error);
      ::_exit(127);
    }
    if (child < 0) {
      const int error = errno;
      (void)!::write(report.write_end.get(), &error, sizeof error);
    }
    ::_exit(0);
  }
  report.write_end.reset();
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report.read_end.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof error)) return std::unexpected(error);
  return {};
}

namespace {

// Puts `source` (a descriptor, `kNullDevice` or `kInherited`) in the place of descriptor `target`.
void wire(posix_spawn_file_actions_t& actions, int source, int target, int null_flags) {
  if (source == kNullDevice)
    ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
  else if (source >= 0)
    ::posix_spawn_file_actions_adddup2(&actions, source, target);
}

}  // namespace

std::expected<pid_t, int> spawn(const std::string& program, const std::vector<std::string>& args,
                                const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  wire(actions, options.input, 0, O_RDONLY);
  wire(actions, options.output, 1, O_WRONLY);
  wire(actions, options.error, 2, O_WRONLY);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (options.default_sigpipe) {
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  ::posix_spawnattr_setflags(&attributes, flags);

  auto argv = pointers(args);
  std::vector<char*> envp;
  if (options.environment) envp = pointers(*options.environment);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                                    options.environment ? envp.data() : environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(spawned);
  return pid;
}

std::optional<int> end_child(pid_t pid, std::chrono::milliseconds grace,
                             std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(interval);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

std::optional<std::uint64_t> start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const fd::UniqueFd file(
      ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  auto read = fd::read_at_most(file.get(), 4096);
  if (!read) return std::nullopt;
  const std::string stat(read->bytes.begin(), read->bytes.end());
  // The name in parentheses may hold any byte, so the fields are counted from after the last one:
  // the state is the third field, the start time the twenty-second.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  if (state.empty() || state == "Z" || state == "X") return std::nullopt;
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;
  std::uint64_t ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

}  // namespace process
