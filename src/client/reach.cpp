#include "client/reach.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <ranges>
#include <span>
#include <thread>

#include "client/params.h"
#include "client/start_turn.h"
#include "common/fd.h"
#include "common/os_error.h"
#include "common/percent.h"
#include "common/process.h"
#include "common/try.h"

extern char** environ;

namespace reach {
namespace {

using Clock = std::chrono::steady_clock;

// How long the session manager is given to print its environment, and how much of it is read:
// a session manager that hangs or floods must not hold the client up.
constexpr std::chrono::seconds session_query_limit{3};
constexpr std::size_t session_output_cap = std::size_t{1} << 20;

// The started program's lines of standard error are kept up to this many bytes; with the wait
// status one of them fits one pipe write, which arrives whole.
constexpr std::size_t last_line_cap = 1024;
// How long a started program that said clients cannot reach it is given to end once asked to.
// The client is told in any case when this has passed; the program then goes on ending by itself.
constexpr std::chrono::seconds unreachable_stop_grace{10};

std::string not_published_text() {
  return cli_protocol::app_name() +
         " has not published its control handshake. Is the app still starting, or did it just "
         "quit? Try again once it is running.";
}

std::string unreachable_text(const std::string& socket, const std::string& error) {
  return "could not reach the app on " + socket + ": " + error;
}

std::string no_display_text() {
  const std::string app = cli_protocol::app_name();
  return app +
         " is not running and cannot be started here: there is no display (neither DISPLAY nor "
         "WAYLAND_DISPLAY is set, and the user's session manager offers none). Start " +
         app + " on the desktop first.";
}

bool is_variable_name(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  return std::ranges::all_of(
      name, [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); });
}

// The value of one escape of a $'...' text (the text after the backslash, `at` on its first
// character), advancing `at` past it; nothing for an escape that shell quoting does not know.
std::optional<unsigned char> decode_escape(std::string_view body, std::size_t& at) {
  const char c = body[at++];
  switch (c) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'e':
      return '\x1b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    case '\\':
    case '\'':
    case '"':
    case '?':
      return static_cast<unsigned char>(c);
    case 'x': {
      int value = 0, digits = 0;
      for (; digits < 2 && at < body.size() && percent::hex_digit(body[at]) >= 0; ++digits)
        value = value * 16 + percent::hex_digit(body[at++]);
      if (digits == 0) return std::nullopt;
      return static_cast<unsigned char>(value);
    }
    default:
      break;
  }
  if (c < '0' || c > '7') return std::nullopt;
  int value = c - '0';
  for (int digits = 1; digits < 3 && at < body.size() && body[at] >= '0' && body[at] <= '7';
       ++digits)
    value = value * 8 + (body[at++] - '0');
  if (value > 0xff) return std::nullopt;
  return static_cast<unsigned char>(value);
}

// A value as `systemctl show-environment` prints it: as it stands, or quoted as $'...'.
std::optional<std::string> decode_value(std::string_view printed) {
  if (!printed.starts_with("$'")) return std::string(printed);
  if (printed.size() < 3 || printed.back() != '\'') return std::nullopt;
  const std::string_view body = printed.substr(2, printed.size() - 3);
  std::string value;
  for (std::size_t at = 0; at < body.size();) {
    const char c = body[at++];
    if (c == '\'') return std::nullopt;
    if (c != '\\') {
      value += c;
      continue;
    }
    if (at == body.size()) return std::nullopt;
    auto decoded = decode_escape(body, at);
    if (!decoded || *decoded == '\0') return std::nullopt;
    value += static_cast<char>(*decoded);
  }
  return value;
}

// The file `name` in the first absolute directory of the PATH of `environment` that holds it as
// an executable. Relative entries are passed over: they would run whatever the working directory
// happens to hold.
std::optional<std::string> find_on_path(const env::Environment& environment,
                                        std::string_view name) {
  const std::string search = environment.get("PATH").value_or("/usr/bin:/bin");
  for (auto entry : std::views::split(std::string_view(search), ':')) {
    std::string_view directory(entry.begin(), entry.end());
    if (!directory.starts_with('/')) continue;
    std::string candidate = std::string(directory) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (auto& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

// Runs `program` with `args` and `environment`, its standard input and standard error on the
// null device, and returns what it printed; nothing when it cannot be run, does not end
// successfully within the session query limit, or prints more than the cap.
std::optional<std::string> captured_output(const std::string& program,
                                           std::vector<std::string> args,
                                           std::vector<std::string> environment) {
  auto out = fd::make_pipe();
  if (!out) return std::nullopt;
  // The client ignores SIGPIPE; the program starts with the default dispositions.
  args.insert(args.begin(), program);
  auto pid = process::spawn(program, args,
                            {.input = process::kNullDevice,
                             .output = out->write_end.get(),
                             .error = process::kNullDevice,
                             .environment = &environment,
                             .default_sigpipe = true});
  out->write_end.reset();
  if (!pid) return std::nullopt;

  const auto deadline = Clock::now() + session_query_limit;
  std::string text;
  bool complete = false;
  while (Clock::now() < deadline &&
         fd::wait_ready(out->read_end.get(), POLLIN, deadline).value_or(false)) {
    char buffer[4096];
    ssize_t n = ::read(out->read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    if (text.size() + static_cast<std::size_t>(n) > session_output_cap) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Closed before the wait, so a program still writing is told at once that nobody reads.
  out->read_end.reset();
  const auto grace =
      complete ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
               : std::chrono::milliseconds(0);
  auto status = process::end_child(*pid, grace);
  if (!complete || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return text;
}

// What the user's session manager prints for `systemctl --user show-environment`, or nothing.
// The user's manager is found through XDG_RUNTIME_DIR; a trimmed environment often lacks it, and
// then the conventional per-user runtime directory stands in, when it exists.
std::optional<std::string> session_manager_environment(const env::Environment& environment) {
  auto systemctl = find_on_path(environment, "systemctl");
  if (!systemctl) return std::nullopt;
  Variables extra;
  if (!environment.non_empty("XDG_RUNTIME_DIR")) {
    std::string runtime = "/run/user/" + std::to_string(::getuid());
    struct stat st {};
    if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
      extra.emplace_back("XDG_RUNTIME_DIR", std::move(runtime));
  }
  return captured_output(*systemctl, {"--user", "show-environment"},
                         program_environment(environ, extra));
}

// A started desktop program. It is started through an intermediate process that opens a session
// of its own and forks the program there, so the program belongs to no terminal and no process
// group of the client's: a Ctrl-C in the terminal, or an AI application that kills the client's
// group, leaves it (and its unsaved documents) alone. While the client waits for the handshake,
// the intermediate process stays the program's parent, reads its standard error and reports how
// it ended and the last line it wrote there, should it quit: that is how the client learns at once
// that a program which could not open its window is gone, and why.
// When the wait ends, the intermediate process is ended and reaped, so the client has no child
// left, and the program goes on by itself, however long it still takes to come up.
// A program that says on its standard error that clients cannot reach it (it cannot listen, or
// cannot publish where it listens) is told to quit at once, and the client is told why: the
// program was started for this client alone, opened no document, and would never serve it, while
// every later client would start one more beside it. No other program is ever signalled.
class Launch {
 public:
  // How the wait for the program ended early.
  struct Ending {
    int status = 0;            // its wait status, when it quit by itself
    bool unreachable = false;  // it said clients cannot reach it and was told to quit
    std::string line;          // that line, or else its last line of standard error
    pid_t handed_to = 0;       // the process to which it handed its launch, when it said so
    // It handed its launch over and ended with status 0, and that process has ended since:
    // nothing will publish for this start, and a new start can take the instance's place.
    bool owner_gone = false;
  };

  // Starts `path` with no arguments, the client's environment with `extra` on top, and its
  // standard input and output on the null device; the errno of a failed start. Once the wait is
  // over nobody reads its standard error any more, and writes there fail (the program ignores
  // SIGPIPE).
  [[nodiscard]] static std::expected<Launch, int> start(const std::filesystem::path& path,
                                                        const Variables& extra);

  Launch(Launch&& other) noexcept
      : keeper_(std::exchange(other.keeper_, -1)),
        ended_(std::move(other.ended_)),
        owner_(std::move(other.owner_)),
        owner_id_(other.owner_id_),
        program_(other.program_) {}
  Launch& operator=(Launch&& other) noexcept {
    if (this != &other) {
      finish();
      keeper_ = std::exchange(other.keeper_, -1);
      ended_ = std::move(other.ended_);
      owner_ = std::move(other.owner_);
      owner_id_ = other.owner_id_;
      program_ = other.program_;
    }
    return *this;
  }
  ~Launch() { finish(); }

  // The started program.
  [[nodiscard]] start_turn::Program program() const { return program_; }

  // Pauses for `interval`, or less when the wait for the program is over meanwhile: it quit with
  // a failure, or said that clients cannot reach it. A program that ends with status 0 before
  // publishing has handed its launch to an instance already running in this session, which
  // publishes in its stead, so the wait goes on; but when the program said which process took
  // its launch, the wait for that instance is over once that process has ended.
  std::optional<Ending> pause(std::chrono::milliseconds interval);

 private:
  Launch(pid_t keeper, fd::UniqueFd ended, start_turn::Program program)
      : keeper_(keeper), ended_(std::move(ended)), program_(program) {}
  void finish() {
    ended_.reset();
    owner_.reset();
    if (keeper_ > 0)
      (void)process::end_child(std::exchange(keeper_, -1), std::chrono::milliseconds(0));
  }
  // Reads the intermediate process's report; the ending when the wait is over.
  std::optional<Ending> read_ending();

  pid_t keeper_ = -1;
  fd::UniqueFd ended_;  // the read end on which the intermediate process reports the ending
  fd::UniqueFd owner_;  // a process descriptor of the instance that took the launch, once known
  pid_t owner_id_ = 0;
  start_turn::Program program_;
};

// Keeps the last line of what a program writes, and the first line that says clients cannot reach
// it, each up to `last_line_cap` bytes, and the process to which it says it handed its launch.
class ErrorLines {
 public:
  void add(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        if (current_.empty()) continue;
        if (unreachable_.empty() && cli_protocol::says_clients_cannot_reach(current_))
          unreachable_ = current_;
        if (auto owner = cli_protocol::launch_taken_by(current_)) handed_to_ = *owner;
        last_ = std::exchange(current_, {});
      } else if (c != '\r' && current_.size() < last_line_cap) {
        current_ += c;
      }
    }
  }
  [[nodiscard]] const std::string& last() const { return current_.empty() ? last_ : current_; }
  [[nodiscard]] const std::string& unreachable() const { return unreachable_; }
  [[nodiscard]] pid_t handed_to() const { return handed_to_; }

 private:
  std::string current_, last_, unreachable_;
  pid_t handed_to_ = 0;
};

// Waits up to `timeout_ms` for `errors` to have something, adds what one read gets to `lines` and
// lets go of `errors` once it has ended or failed. Tells whether anything was read.
bool read_errors(fd::UniqueFd& errors, ErrorLines& lines, int timeout_ms) {
  pollfd waiting{errors.get(), POLLIN, 0};
  if (::poll(&waiting, 1, timeout_ms) <= 0) return false;
  char buffer[4096];
  ssize_t n = ::read(errors.get(), buffer, sizeof buffer);
  if (n > 0) {
    lines.add(std::string_view(buffer, static_cast<std::size_t>(n)));
    return true;
  }
  if (n == 0 || errno != EINTR) errors.reset();
  return false;
}

// The report of the intermediate process starts with the program's wait status, whether it said
// that clients cannot reach it, and the process to which it handed its launch (0: none said).
constexpr std::size_t report_head = sizeof(int) + 1 + sizeof(pid_t);

// What the start of the program tells the client, one record per write: the program that was
// forked, or the errno of a start that failed.
struct StartRecord {
  char kind = 0;  // 'p' a program, 'e' an error
  int error = 0;
  start_turn::Program program;
};
void tell_start(int to, const StartRecord& record) {
  (void)!::write(to, &record, sizeof record);
}

// Closes every descriptor from 3 up but those in `kept`: the intermediate process must not hold
// what the client holds, such as its start turn, beyond the client's wait.
void close_all_but(std::vector<int> kept) {
  std::ranges::sort(kept);
  unsigned from = 3;
  for (int fd : kept) {
    if (fd < static_cast<int>(from)) continue;
    if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// In the intermediate process: waits for `program` to end while reading its standard error from
// `errors`, then reports on `report` its wait status, whether it said that clients cannot reach
// it, the process to which it handed its launch, and that line or else its last line of standard
// error. A program that says clients cannot reach it is asked to end (the signal that a log-out
// sends, so it runs its exit steps) and given a grace to do it.
[[noreturn]] void keep(pid_t program, fd::UniqueFd errors, int report) {
  ErrorLines lines;
  int status = 0;
  std::optional<Clock::time_point> stopping;
  while (true) {
    // A descriptor already let go (-1) is passed over by poll, which then only pauses.
    (void)read_errors(errors, lines, 50);
    pid_t done = ::waitpid(program, &status, WNOHANG);
    if (done == program) break;
    if (done < 0 && errno != EINTR) ::_exit(1);
    if (!stopping && !lines.unreachable().empty()) {
      ::kill(program, SIGTERM);
      stopping = Clock::now() + unreachable_stop_grace;
    }
    if (stopping && Clock::now() >= *stopping) break;
  }
  // What the program wrote just before it ended is still in the pipe.
  while (errors && read_errors(errors, lines, 0)) {
  }
  const bool unreachable = !lines.unreachable().empty();
  const pid_t handed_to = lines.handed_to();
  std::string message(reinterpret_cast<const char*>(&status), sizeof status);
  message += unreachable ? '1' : '0';
  message.append(reinterpret_cast<const char*>(&handed_to), sizeof handed_to);
  message += unreachable ? lines.unreachable() : lines.last();
  (void)!::write(report, message.data(), message.size());
  ::_exit(0);
}

std::expected<Launch, int> Launch::start(const std::filesystem::path& path,
                                         const Variables& extra) {
  // Everything the children need is made before forking.
  std::vector<std::string> args{path.string()};
  auto argv = pointers(args);
  auto environment = program_environment(environ, extra);
  auto envp = pointers(environment);

  auto report = PV_TRY(fd::make_pipe());
  auto ended = PV_TRY(fd::make_pipe());
  auto errors = PV_TRY(fd::make_pipe());
  const pid_t client = ::getpid();

  pid_t keeper = ::fork();
  if (keeper < 0) return std::unexpected(errno);
  if (keeper == 0) {
    // Nothing unwinds in the children, which leave through _exit or exec: what they close, they
    // close here.
    report.read_end.reset();
    ended.read_end.reset();
    close_all_but({report.write_end.get(), ended.write_end.get(), errors.read_end.get(),
                   errors.write_end.get()});
    ::setsid();
    // The intermediate process must not outlive a client that is killed while it waits.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != client) ::_exit(0);
    // Reaping the program needs SIGCHLD at its default, whatever the client chose.
    struct sigaction reset {};
    reset.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &reset, nullptr);

    pid_t program = ::fork();
    if (program < 0) {
      tell_start(report.write_end.get(), {.kind = 'e', .error = errno, .program = {}});
      ::_exit(1);
    }
    if (program == 0) {
      // The client ignores SIGPIPE; the desktop program starts with the default dispositions.
      ::signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // Standard error goes to the intermediate process, which keeps its last line in case the
      // program quits before it is reachable.
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 ||
          ::dup2(errors.write_end.get(), 2) < 0) {
        tell_start(report.write_end.get(), {.kind = 'e', .error = errno, .program = {}});
        ::_exit(1);
      }
      if (null_fd > 2) ::close(null_fd);
      ::execve(argv[0], argv.data(), envp.data());
      tell_start(report.write_end.get(), {.kind = 'e', .error = errno, .program = {}});
      ::_exit(127);
    }
    // Until it is reaped, the program's id stays its own, so its start time is read safely.
    tell_start(
        report.write_end.get(),
        {.kind = 'p', .error = 0, .program = {program, process::start_time(program).value_or(0)}});
    report.write_end.reset();
    errors.write_end.reset();
    keep(program, std::move(errors.read_end), ended.write_end.get());
  }

  report.write_end.reset();
  ended.write_end.reset();
  errors.read_end.reset();
  errors.write_end.reset();
  Launch launch(keeper, std::move(ended.read_end), {});
  // The report pipe closes once the program's exec succeeded and the intermediate process has said
  // which program it forked; a failure writes its errno.
  int error = 0;
  while (true) {
    StartRecord record;
    const ssize_t n = ::read(report.read_end.get(), &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record.kind == 'e') error = record.error;
    if (record.kind == 'p') launch.program_ = record.program;
  }
  if (error != 0) return std::unexpected(error);
  return launch;
}

std::optional<Launch::Ending> Launch::read_ending() {
  char message[report_head + last_line_cap];
  ssize_t n;
  do {
    n = ::read(ended_.get(), message, sizeof message);
  } while (n < 0 && errno == EINTR);
  ended_.reset();
  if (n < static_cast<ssize_t>(report_head)) return std::nullopt;
  Ending ending;
  std::memcpy(&ending.status, message, sizeof ending.status);
  ending.unreachable = message[sizeof ending.status] == '1';
  std::memcpy(&ending.handed_to, message + sizeof ending.status + 1, sizeof ending.handed_to);
  ending.line.assign(message + report_head, static_cast<std::size_t>(n) - report_head);
  if (ending.unreachable || !(WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 0))
    return ending;
  if (ending.handed_to <= 0) return std::nullopt;
  // The instance that took the launch is watched through a process descriptor, which stays with
  // that process even should its number be reused. One that has ended already leaves nothing to
  // wait for; a system that gives no such descriptor leaves the wait as it was.
  fd::UniqueFd owner(static_cast<int>(::syscall(SYS_pidfd_open, ending.handed_to, 0)));
  if (!owner) {
    if (errno != ESRCH) return std::nullopt;
    ending.owner_gone = true;
    return ending;
  }
  owner_ = std::move(owner);
  owner_id_ = ending.handed_to;
  return std::nullopt;
}

std::optional<Launch::Ending> Launch::pause(std::chrono::milliseconds interval) {
  const auto until = Clock::now() + interval;
  while (ended_ || owner_) {
    // The program's report comes first; the instance it handed its launch to is watched after.
    if (!fd::wait_ready(ended_ ? ended_.get() : owner_.get(), POLLIN, until).value_or(false)) break;
    if (ended_) {
      if (auto ending = read_ending()) return ending;
      continue;
    }
    // A process descriptor becomes readable once its process has ended.
    owner_.reset();
    return Ending{.handed_to = owner_id_, .owner_gone = true};
  }
  std::this_thread::sleep_until(until);
  return std::nullopt;
}

struct Started {
  std::filesystem::path path;
  Clock::time_point deadline;
  Launch launch;
};

std::string not_beside_text() {
  return cli_protocol::app_name() +
         " is not running, and the app is not beside this binary to start.";
}

[[nodiscard]] std::expected<Started, std::string> start_step(const Variables& session) {
  auto app = cli_protocol::app_binary();
  if (!app) return std::unexpected(not_beside_text());
  auto display = PV_TRY(display_for_start(env::process(), session));
  auto launch = Launch::start(*app, display);
  if (!launch)
    return std::unexpected("could not start " + app->string() + ": " +
                           os_error::text(launch.error()));
  return Started{*app, Clock::now() + start_wait_limit, std::move(*launch)};
}

// What became of a started program, as the end of a sentence whose subject is that program: the
// client that started it says "started {path} but it ...", a client that waited for it "waited for
// {path}, which another client started, but it ...".
std::string out_of_time(const std::string& last_error) {
  return "did not open its control channel within " + std::to_string(start_wait_limit.count()) +
         "s: " + last_error;
}

std::string ending_text(const Launch::Ending& ending) {
  if (ending.unreachable) return "cannot be reached, so it was told to quit: " + ending.line;
  const int status = ending.status;
  std::string how = WIFSIGNALED(status)
                        ? "was ended by signal " + std::to_string(WTERMSIG(status))
                        : "quit with exit status " + std::to_string(WEXITSTATUS(status));
  std::string text = how + " before it opened its control channel";
  if (!ending.line.empty()) text += ": " + ending.line;
  return text;
}

std::string started_text(const std::filesystem::path& path, const std::string& became) {
  return "started " + path.string() + " but it " + became;
}

std::string waited_text(const std::filesystem::path& path, const std::string& became) {
  return "waited for " + path.string() + ", which another client started, but it " + became;
}

// What a client says that started no program and saw none that another client started: its time
// ran out while the turn to start one was not its own.
std::string not_started_text(const std::filesystem::path& path, const start_turn::Seat& seat,
                             const std::string& last_error) {
  const std::string why = seat.address_busy()
                              ? "another process keeps the address where its clients take turns "
                                "to start it busy"
                              : "another client holds the turn to start it";
  return "could not start " + path.string() + " within " +
         std::to_string(start_wait_limit.count()) + "s because " + why + ": " + last_error;
}

// Asks the user's session manager (only when this client names no display) and takes the base
// directories of the session that this client's environment lacks, so the handshake is looked
// for, and the program started, where that session's program publishes. Returns what the manager
// reported, for the start.
Variables adopt_session_base_directories() {
  auto session = session_manager_variables(env::process());
  for (const auto& [name, value] : session_base_directories(env::process(), session))
    ::setenv(name.c_str(), value.c_str(), 0);
  return session;
}

// Starts the desktop program, unless a program started earlier is still coming up or another
// client is starting it, and waits until `probe` finds it answering (its handshake, or a
// connection to its channel); `probe` gives what it found or why not yet, which is the end of the
// text when the wait runs out, and waits for nothing past the deadline it is given. The wait runs
// out 25 seconds after this client started a program, or after it began to wait when it started
// none; the program is left to come up in any case. No program is started once the wait has run
// out.
template <typename Found>
std::expected<Found, std::string> start_and_wait(
    const std::function<std::expected<Found, std::string>(Clock::time_point)>& probe) {
  const auto session = adopt_session_base_directories();
  auto deadline = Clock::now() + start_wait_limit;
  auto attempt = probe(deadline);
  if (attempt) return std::move(*attempt);
  std::string last_error = std::move(attempt.error());
  const auto dir = cli_protocol::control_dir();
  if (!dir) return std::unexpected("no home directory");
  start_turn::Seat seat(*dir);
  std::optional<start_turn::Turn> turn;
  std::optional<Started> started;
  while (true) {
    if (!turn) {
      turn = PV_TRY(seat.take());
      // The client that held the turn may have brought the program up just before it let go.
      if (turn && (attempt = probe(deadline))) {
        turn->forget_program();
        return std::move(*attempt);
      }
    }
    if (turn && !started && !turn->starting()) {
      started = PV_TRY(start_step(session));
      turn->note_program(started->launch.program());
      deadline = std::max(deadline, started->deadline);
    }
    std::optional<Launch::Ending> ended;
    if (started)
      ended = started->launch.pause(start_poll_interval);
    else if (auto told = seat.wait(start_poll_interval))
      return std::unexpected(std::move(*told));
    attempt = probe(deadline);
    if (attempt) {
      if (turn) turn->forget_program();
      return std::move(*attempt);
    }
    last_error = std::move(attempt.error());
    if (ended && !ended->owner_gone) {
      // Every client waiting for this program learns how it ended, in its own words, instead of
      // taking the turn and starting one more that would most likely end the same way.
      const std::string became = ending_text(*ended);
      turn->hand_on(waited_text(started->path, became));
      return std::unexpected(started_text(started->path, became));
    }
    if (Clock::now() >= deadline) {
      if (started) return std::unexpected(started_text(started->path, out_of_time(last_error)));
      auto app = cli_protocol::app_binary();
      if (!app) return std::unexpected(not_beside_text());
      if (seat.awaits_a_program())
        return std::unexpected(waited_text(*app, out_of_time(last_error)));
      return std::unexpected(not_started_text(*app, seat, last_error));
    }
    if (ended) {
      // The program handed its launch to an instance that has ended since without publishing, so
      // nothing answers for it any more; a new start becomes the instance in its place, within
      // the time the first start was given.
      started = PV_TRY(start_step(session));
      started->deadline = deadline;
      turn->note_program(started->launch.program());
    }
  }
}
}  // namespace

namespace {

// Reads the handshake at `path` with one open and one read. `missing` tells the caller whether
// nothing exists there, which is when a control command starts the desktop program.
std::expected<Handshake, std::string> read_handshake_at(const std::filesystem::path& path,
                                                        Wording wording, bool& missing) {
  const fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    const int error = errno;
    missing = error == ENOENT || error == ENOTDIR;
    if (error == ENOENT) return std::unexpected(not_published_text());
    return std::unexpected("could not read " + path.string() + ": " + os_error::text(error));
  }
  missing = false;
  auto text = PV_TRY(params::read_open_text_file(file.get(), path.string()));

  auto handshake = cli_protocol::decode_handshake(text);
  if (!handshake)
    return std::unexpected(wording == Wording::mcp
                               ? "unreadable handshake: " + handshake.error()
                               : "the handshake file is unreadable: " + handshake.error());
  if (handshake->version != cli_protocol::protocol_version) {
    std::string found = std::to_string(handshake->version);
    std::string ours = std::to_string(cli_protocol::protocol_version);
    return std::unexpected(wording == Wording::mcp
                               ? "the app speaks control protocol " + found +
                                     " but this build speaks " + ours
                               : "the app speaks protocol " + found + " but this CLI speaks " +
                                     ours + ". Rebuild them together.");
  }
  return std::move(*handshake);
}

}  // namespace

std::expected<Handshake, std::string> read_handshake(Wording wording,
                                                     const env::Environment& environment) {
  auto path = cli_protocol::handshake_path(environment);
  if (!path) return std::unexpected("no home directory");
  bool missing = false;
  return read_handshake_at(*path, wording, missing);
}

std::expected<Handshake, std::string> load_handshake() {
  return read_handshake(Wording::command_line);
}

std::expected<Handshake, std::string> handshake_or_start(Wording wording) {
  auto path = cli_protocol::handshake_path();
  if (!path) return std::unexpected("no home directory");
  bool missing = false;
  auto handshake = read_handshake_at(*path, wording, missing);
  if (!handshake && missing)
    return start_app_and_wait([wording] { return read_handshake(wording); });
  return handshake;
}

std::expected<Handshake, std::string> start_app_and_wait(const Loader& loader) {
  return start_and_wait<Handshake>([&](Clock::time_point) { return loader(); });
}

cli_protocol::IoResult<ControlStream> connect_step(const Handshake& handshake,
                                                   std::optional<Clock::time_point> until) {
  std::optional<std::chrono::milliseconds> room_wait;
  if (until) room_wait = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
  return ControlStream::connect_with_timeouts(std::filesystem::path(handshake.socket),
                                              connection_timeout, room_wait);
}

std::expected<Connected, std::string> connect_or_start(Handshake handshake, const Loader& loader) {
  auto first = connect_step(handshake);
  if (first) return Connected{std::move(handshake), std::move(*first)};
  using control_channel::ErrorKind;
  if (first.error().kind != ErrorKind::not_found &&
      first.error().kind != ErrorKind::connection_refused)
    return std::unexpected(unreachable_text(handshake.socket, first.error().text));

  return start_and_wait<Connected>(
      [&](Clock::time_point until) -> std::expected<Connected, std::string> {
        auto fresh = PV_TRY(loader());
        auto stream = connect_step(fresh, until);
        if (!stream) return std::unexpected(unreachable_text(fresh.socket, stream.error().text));
        return Connected{std::move(fresh), std::move(*stream)};
      });
}

Variables parse_show_environment(std::string_view text) {
  Variables found;
  for (auto piece : std::views::split(text, '\n')) {
    std::string_view line(piece.begin(), piece.end());
    auto equals = line.find('=');
    if (equals == std::string_view::npos || !is_variable_name(line.substr(0, equals))) continue;
    auto value = decode_value(line.substr(equals + 1));
    if (!value) continue;
    found.emplace_back(std::string(line.substr(0, equals)), std::move(*value));
  }
  return found;
}

namespace {

bool names_display(const env::Environment& environment) {
  return environment.non_empty("DISPLAY") || environment.non_empty("WAYLAND_DISPLAY");
}

// The variables of `session` with a value that `take` accepts, each once with its last value, in
// the order of their first appearance.
template <typename Take>
Variables pick(const Variables& session, Take take) {
  Variables picked;
  for (const auto& [name, value] : session) {
    if (value.empty() || !take(name)) continue;
    auto same = std::ranges::find(picked, name, &Variables::value_type::first);
    if (same != picked.end())
      same->second = value;
    else
      picked.emplace_back(name, value);
  }
  return picked;
}

bool listed(std::span<const std::string_view> names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace

Variables session_manager_variables(const env::Environment& environment) {
  if (names_display(environment)) return {};
  auto printed = session_manager_environment(environment);
  return printed ? parse_show_environment(*printed) : Variables{};
}

Variables session_base_directories(const env::Environment& environment, const Variables& session) {
  if (names_display(environment)) return {};
  return pick(session, [&](const std::string& name) {
    return listed(base_directory_variables, name) && !environment.get(name);
  });
}

std::expected<Variables, std::string> display_for_start(const env::Environment& environment,
                                                        const Variables& session) {
  if (names_display(environment)) return Variables{};
  auto picked =
      pick(session, [](const std::string& name) { return listed(session_variables, name); });
  bool has_display = std::ranges::any_of(picked, [](const auto& variable) {
    return variable.first == "DISPLAY" || variable.first == "WAYLAND_DISPLAY";
  });
  if (!has_display) return std::unexpected(no_display_text());
  return picked;
}

std::vector<std::string> program_environment(const char* const* base, const Variables& extra) {
  std::vector<std::string> entries;
  for (; base && *base; ++base) {
    std::string_view entry(*base);
    std::string_view name = entry.substr(0, entry.find('='));
    if (std::ranges::find(extra, name, &Variables::value_type::first) == extra.end())
      entries.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  return entries;
}

std::chrono::seconds answer_deadline(std::string_view op) {
  return cli_protocol::response_timeout(op) + std::chrono::seconds(1);
}

std::expected<Response, std::string> send_connected(const Handshake& handshake,
                                                    ControlStream stream, std::string op,
                                                    nlohmann::json params,
                                                    std::optional<ClientIdentity> client) {
  if (auto set = stream.set_read_timeout(answer_deadline(op)); !set)
    return std::unexpected("could not configure response timeout: " + set.error().text);

  cli_protocol::Request request{handshake.token, std::move(op), std::move(params),
                                std::move(client)};
  auto writer = stream.try_clone();
  if (!writer) return std::unexpected("could not write to the app: " + writer.error().text);
  if (auto sent = cli_protocol::write_frame(std::move(*writer), request); !sent)
    return std::unexpected("could not send the request: " + sent.error().text);

  auto answer = cli_protocol::read_frame<Response>(std::move(stream));
  if (answer) return std::move(*answer);
  if (answer.error().is_timeout()) return Response::err("Timeout", timeout_message);
  return std::unexpected("could not read the answer: " + answer.error().text);
}

}  // namespace reach
