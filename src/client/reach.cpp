#include "client/reach.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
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
#include "common/fd.h"
#include "common/file_lock.h"
#include "common/os_error.h"
#include "common/percent.h"
#include "common/process.h"
#include "common/sha256.h"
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
// While another client starts the program, this one looks for the program's handshake (and, when
// that client gives up, for its own turn) this long before it starts one regardless, unless it is
// linked to that client (see `holder_turn_limit`).
constexpr std::chrono::seconds start_turn_limit = start_wait_limit + std::chrono::seconds(5);
// A holder's turn lasts as long as the wait for its program, a last look, and the grace of a
// program it gives up on. A waiter that is linked to the holder keeps waiting while that turn can
// still be running, this long from the moment it linked, rather than start a program beside the
// one still starting; only a holder that is stuck is passed over.
constexpr std::chrono::seconds holder_turn_limit =
    start_wait_limit + unreachable_stop_grace + std::chrono::seconds(10);

// What the client tells the intermediate process about the program it started, one byte each:
// stand still (it can publish nothing from then on), go on, or end.
constexpr char hold_word = 'h';
constexpr char resume_word = 'c';
constexpr char end_word = 's';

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

// Waits until `fd` has something to read (or its end) or `until` has passed; tells which. It looks
// at least once, so what arrived by `until` is still seen after that moment.
bool readable_before(int fd, Clock::time_point until) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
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
  while (Clock::now() < deadline && readable_before(out->read_end.get(), deadline)) {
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
// left, and the program goes on by itself.
// A program that says on its standard error that clients cannot reach it (it cannot listen, or
// cannot publish where it listens) is told to quit at once, and the client is told why: the
// program was started for this client alone, opened no document, and would never serve it, while
// every later client would start one more beside it. A program the user started is never touched.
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
        stop_(std::move(other.stop_)),
        answers_(std::move(other.answers_)),
        owner_(std::move(other.owner_)),
        owner_id_(other.owner_id_) {}
  Launch& operator=(Launch&& other) noexcept {
    if (this != &other) {
      finish();
      keeper_ = std::exchange(other.keeper_, -1);
      ended_ = std::move(other.ended_);
      stop_ = std::move(other.stop_);
      answers_ = std::move(other.answers_);
      owner_ = std::move(other.owner_);
      owner_id_ = other.owner_id_;
    }
    return *this;
  }
  ~Launch() { finish(); }

  // Pauses for `interval`, or less when the wait for the program is over meanwhile: it quit with
  // a failure, or said that clients cannot reach it. A program that ends with status 0 before
  // publishing has handed its launch to an instance already running in this session, which
  // publishes in its stead, so the wait goes on; but when the program said which process took
  // its launch, the wait for that instance is over once that process has ended.
  std::optional<Ending> pause(std::chrono::milliseconds interval);

  // Stops the program where it stands, so it publishes nothing from then on, and returns once it
  // stands still (or has ended, or the grace has passed): what it has published by then can be
  // looked for without it publishing in the same moment. `resume` or `give_up` must follow.
  void hold();
  // Lets a held program go on; returns once the intermediate process has done so.
  void resume();

  // The client stops waiting without an answer: the program it started and that never became
  // reachable is asked to end, as one that said it cannot be reached is, so no window is left
  // behind that nobody asked for and no client can use. Returns once the program has ended or its
  // grace has passed. A program that handed its launch over has ended already; the instance that
  // took it is never touched.
  void give_up();

 private:
  Launch(pid_t keeper, fd::UniqueFd ended, fd::UniqueFd stop, fd::UniqueFd answers)
      : keeper_(keeper),
        ended_(std::move(ended)),
        stop_(std::move(stop)),
        answers_(std::move(answers)) {}
  void finish() {
    ended_.reset();
    stop_.reset();
    answers_.reset();
    owner_.reset();
    if (keeper_ > 0)
      (void)process::end_child(std::exchange(keeper_, -1), std::chrono::milliseconds(0));
  }
  // Reads the intermediate process's report; the ending when the wait is over.
  std::optional<Ending> read_ending();
  // Tells the intermediate process `word` and waits up to the stop grace for it to answer with
  // the same word; nothing more happens when it cannot be told or has ended.
  void tell_and_await(char word);

  pid_t keeper_ = -1;
  fd::UniqueFd ended_;    // the read end on which the intermediate process reports the ending
  fd::UniqueFd stop_;     // the write end on which the client tells the intermediate process a word
  fd::UniqueFd answers_;  // the read end on which the intermediate process answers a word
  fd::UniqueFd owner_;    // a process descriptor of the instance that took the launch, once known
  pid_t owner_id_ = 0;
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

// The word the client wrote on `stop`, if any; lets go of `stop` once the client closed it without
// a word (the wait ended with the program reachable) or it failed.
std::optional<char> client_word(fd::UniqueFd& stop) {
  char word = 0;
  ssize_t n = ::read(stop.get(), &word, 1);
  if (n == 1) return word;
  if (n == 0 || errno != EINTR) stop.reset();
  return std::nullopt;
}

// In the intermediate process: waits for `program` to end while reading its standard error from
// `errors`, then reports on `report` its wait status, whether it said that clients cannot reach
// it, the process to which it handed its launch, and that line or else its last line of standard
// error. A program that says clients cannot reach it, or whose client gives up on it (the end word
// on `stop`), is asked to end (the signal that a log-out sends, so it runs its exit steps) and
// given a grace to do it. The client may first have it stand still (the hold word), and answers on
// `answers` once it does, then let it go on (the resume word, answered once it has been done).
[[noreturn]] void keep(pid_t program, fd::UniqueFd errors, fd::UniqueFd stop, int answers,
                       int report) {
  ErrorLines lines;
  int status = 0;
  std::optional<Clock::time_point> stopping;
  bool holding = false;
  while (true) {
    // A descriptor already let go (-1) is passed over by poll.
    pollfd watched[2] = {{errors.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    if (::poll(watched, 2, 50) > 0) {
      if (errors && watched[0].revents != 0) (void)read_errors(errors, lines, 0);
      std::optional<char> word;
      if (stop && watched[1].revents != 0) word = client_word(stop);
      if (word == hold_word) {
        // A program that is ending already is left to end; the client looks all the same.
        if (!stopping && ::kill(program, SIGSTOP) == 0)
          holding = true;
        else
          (void)!::write(answers, &hold_word, 1);
      } else if (word == resume_word) {
        ::kill(program, SIGCONT);
        holding = false;
        (void)!::write(answers, &resume_word, 1);
      } else if (word && !stopping) {
        ::kill(program, SIGTERM);
        // A held program takes the signal once it goes on.
        ::kill(program, SIGCONT);
        holding = false;
        stopping = Clock::now() + unreachable_stop_grace;
      }
    }
    pid_t done = ::waitpid(program, &status, WNOHANG | WUNTRACED);
    if (done == program && WIFSTOPPED(status)) {
      if (holding) (void)!::write(answers, &hold_word, 1);
      holding = false;
      continue;
    }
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
  auto stop = PV_TRY(fd::make_pipe());
  auto answers = PV_TRY(fd::make_pipe());
  const pid_t client = ::getpid();

  pid_t keeper = ::fork();
  if (keeper < 0) return std::unexpected(errno);
  if (keeper == 0) {
    // Nothing unwinds in the children, which leave through _exit or exec: what they close, they
    // close here.
    report.read_end.reset();
    ended.read_end.reset();
    stop.write_end.reset();
    answers.read_end.reset();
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
      int error = errno;
      (void)!::write(report.write_end.get(), &error, sizeof error);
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
        int error = errno;
        (void)!::write(report.write_end.get(), &error, sizeof error);
        ::_exit(1);
      }
      if (null_fd > 2) ::close(null_fd);
      ::execve(argv[0], argv.data(), envp.data());
      int error = errno;
      (void)!::write(report.write_end.get(), &error, sizeof error);
      ::_exit(127);
    }
    report.write_end.reset();
    errors.write_end.reset();
    keep(program, std::move(errors.read_end), std::move(stop.read_end), answers.write_end.get(),
         ended.write_end.get());
  }

  report.write_end.reset();
  ended.write_end.reset();
  errors.read_end.reset();
  errors.write_end.reset();
  stop.read_end.reset();
  answers.write_end.reset();
  Launch launch(keeper, std::move(ended.read_end), std::move(stop.write_end),
                std::move(answers.read_end));
  // The report pipe closes without a word once the program's exec succeeded.
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report.read_end.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  report.read_end.reset();
  if (n == static_cast<ssize_t>(sizeof error)) return std::unexpected(error);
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
    if (!readable_before(ended_ ? ended_.get() : owner_.get(), until)) break;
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

void Launch::tell_and_await(char word) {
  if (!stop_ || !answers_) return;
  // The client ignores SIGPIPE: an intermediate process that has ended already makes this fail.
  if (::write(stop_.get(), &word, 1) != 1) return;
  const auto until = Clock::now() + unreachable_stop_grace;
  while (answers_) {
    if (!readable_before(answers_.get(), until)) return;
    char answer = 0;
    ssize_t n = ::read(answers_.get(), &answer, 1);
    if (n < 0 && errno == EINTR) continue;
    // The intermediate process has ended: nothing stands still or goes on by its hand any more.
    if (n <= 0) answers_.reset();
    // A late answer to an earlier word is passed over.
    if (n == 1 && answer == word) return;
  }
}

void Launch::hold() {
  tell_and_await(hold_word);
}

void Launch::resume() {
  tell_and_await(resume_word);
}

void Launch::give_up() {
  if (!stop_ || !ended_) return;
  // The client ignores SIGPIPE: an intermediate process that has ended already makes this fail.
  if (::write(stop_.get(), &end_word, 1) != 1) return;
  // The intermediate process reports once the program has ended or its grace has passed; a little
  // more covers its own way out.
  const auto until = Clock::now() + unreachable_stop_grace + std::chrono::seconds(2);
  while (ended_) {
    if (!readable_before(ended_.get(), until)) return;
    (void)read_ending();
  }
}

struct Started {
  std::filesystem::path path;
  Clock::time_point deadline;
  Launch launch;
};

[[nodiscard]] std::expected<Started, std::string> start_step(const Variables& session) {
  auto app = cli_protocol::app_binary();
  if (!app)
    return std::unexpected(cli_protocol::app_name() +
                           " is not running, and the app is not beside this binary to start.");
  auto display = PV_TRY(display_for_start(env::process(), session));
  auto launch = Launch::start(*app, display);
  if (!launch)
    return std::unexpected("could not start " + app->string() + ": " +
                           os_error::text(launch.error()));
  return Started{*app, Clock::now() + start_wait_limit, std::move(*launch)};
}

std::string gave_up_text(const Started& started, const std::string& last_error) {
  return "started " + started.path.string() + " but it did not open its control channel within " +
         std::to_string(start_wait_limit.count()) + "s: " + last_error;
}

std::string ended_text(const Started& started, const Launch::Ending& ending) {
  if (ending.unreachable)
    return "started " + started.path.string() +
           " but it cannot be reached, so it was told to quit: " + ending.line;
  const int status = ending.status;
  std::string how = WIFSIGNALED(status)
                        ? "was ended by signal " + std::to_string(WTERMSIG(status))
                        : "quit with exit status " + std::to_string(WEXITSTATUS(status));
  std::string text = "started " + started.path.string() + " but it " + how +
                     " before it opened its control channel";
  if (!ending.line.empty()) text += ": " + ending.line;
  return text;
}

// The address on which the client that holds the start turn of the control directory `dir` tells
// the clients waiting for that turn why its program cannot be reached. It is an abstract socket
// address, which takes no room in any folder: the reason is most often that the folder is full, has
// no inodes left or is read-only, and then no file there could carry it. The name is this user's
// and this directory's; both ends check that the other runs as this user.
struct TurnAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};
TurnAddress turn_address(const std::filesystem::path& dir) {
  const std::string name = std::string(1, '\0') + cli_protocol::app_identifier() + ".start-turn." +
                           std::to_string(::getuid()) + "." +
                           sha256::hex(sha256::digest(dir.native())).substr(0, 32);
  TurnAddress turn;
  turn.address.sun_family = AF_UNIX;
  const std::size_t size = std::min(name.size(), sizeof turn.address.sun_path);
  std::memcpy(turn.address.sun_path, name.data(), size);
  turn.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
  return turn;
}

fd::UniqueFd turn_socket() {
  return fd::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

// The clients that wait for this client's start turn, connected to its turn address. They are
// accepted only when there is something to tell them; until then they wait in the backlog.
class TurnWaiters {
 public:
  TurnWaiters() = default;
  // Listens on the turn address of `dir`; a listener that cannot be had (another process of this
  // user holds the address, as a client whose turn has just ended might for a moment) leaves the
  // waiters to the note in the lock file.
  static TurnWaiters open(const std::filesystem::path& dir) {
    TurnWaiters waiters;
    fd::UniqueFd listener = turn_socket();
    const TurnAddress turn = turn_address(dir);
    if (!listener ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&turn.address), turn.length) !=
            0 ||
        ::listen(listener.get(), SOMAXCONN) != 0)
      return waiters;
    waiters.listener_ = std::move(listener);
    return waiters;
  }
  TurnWaiters(TurnWaiters&&) noexcept = default;
  TurnWaiters& operator=(TurnWaiters&& other) noexcept {
    if (this != &other) {
      close();
      listener_ = std::move(other.listener_);
    }
    return *this;
  }
  ~TurnWaiters() { close(); }

  // Stops listening; the clients still waiting in the backlog find their line closed.
  void close() noexcept {
    // Shut down first: the intermediate process forked meanwhile shares the listener, and no client
    // may go on waiting in a backlog that nobody reads.
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
    listener_.reset();
  }

  // Gives `text` as one line to every client of this user waiting now.
  void tell(std::string_view text) {
    if (!listener_) return;
    const std::string line = std::string(text) + "\n";
    while (true) {
      fd::UniqueFd waiter(
          ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!waiter) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      if (fd::peer_is_this_user(waiter.get())) (void)fd::send_all(waiter.get(), line);
    }
  }

 private:
  fd::UniqueFd listener_;
};

// A waiting client's line to the client that holds the start turn.
class TurnHolder {
 public:
  explicit TurnHolder(const std::filesystem::path& dir) : address_(turn_address(dir)) {}

  // Connects to the client that holds the turn now, unless linked already; tells whether this
  // made a new link, which is then to a holder whose turn is still running.
  bool link() {
    if (link_) return false;
    connect();
    return static_cast<bool>(link_);
  }

  // Waits up to `interval` for the holder to tell why its program cannot be reached, and answers
  // that; nothing when it has not (yet). A holder that ends without a word (its program came up, or
  // it gave up) is left, and the next holder is linked to on a later call.
  std::optional<std::string> wait(std::chrono::milliseconds interval) {
    const auto until = Clock::now() + interval;
    (void)link();
    while (link_) {
      if (!readable_before(link_.get(), until)) return std::nullopt;
      char buffer[1024];
      ssize_t n = ::read(link_.get(), buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0 || heard_.size() + static_cast<std::size_t>(n) > told_cap) {
        link_.reset();
        heard_.clear();
        break;
      }
      heard_.append(buffer, static_cast<std::size_t>(n));
      if (auto end = heard_.find('\n'); end != std::string::npos) {
        link_.reset();
        return heard_.substr(0, end);
      }
    }
    std::this_thread::sleep_until(until);
    return std::nullopt;
  }

 private:
  // A text told is one client's text, which holds one line of the program's standard error.
  static constexpr std::size_t told_cap = 8 * last_line_cap;

  void connect() {
    fd::UniqueFd link = turn_socket();
    if (!link ||
        ::connect(link.get(), reinterpret_cast<const sockaddr*>(&address_.address),
                  address_.length) != 0 ||
        !fd::peer_is_this_user(link.get()))
      return;
    link_ = std::move(link);
  }

  TurnAddress address_;
  fd::UniqueFd link_;
  std::string heard_;
};

// The right to start the desktop program, held by one client at a time in the control directory.
// It is released explicitly, so the intermediate process that shares the lock's open file keeps
// no hold on it. The holder hands on why its program cannot be reached: the reason is the folder's,
// so it answers every client that waited meanwhile. Those waiting now are told at once on the turn
// address; the lock file also carries it, for a client that asked just as this one let go, when the
// folder has room for it.
class StartTurn {
 public:
  StartTurn() = default;
  StartTurn(fd::UniqueFd lock, TurnWaiters waiters)
      : lock_(std::move(lock)), waiters_(std::move(waiters)) {}
  StartTurn(StartTurn&&) noexcept = default;
  StartTurn& operator=(StartTurn&&) noexcept = default;
  ~StartTurn() {
    // The waiters lose their line before the turn is free, so none of them takes this holder's
    // silence for the next one's.
    waiters_.close();
    file_lock::release(lock_);
  }

  // What the previous holder left, if anything.
  [[nodiscard]] std::string note() const {
    if (!lock_ || ::lseek(lock_.get(), 0, SEEK_SET) != 0) return {};
    auto read = fd::read_at_most(lock_.get(), note_cap);
    if (!read) return {};
    return std::string(read->bytes.begin(), read->bytes.end());
  }

  // Replaces the note with `text` (nothing clears it). A folder too full to hold it leaves the
  // note empty; the clients waiting now have been told in any case.
  void leave_note(std::string_view text) {
    if (!lock_ || ::ftruncate(lock_.get(), 0) != 0 || ::lseek(lock_.get(), 0, SEEK_SET) != 0)
      return;
    (void)fd::write_all(lock_.get(), text.substr(0, note_cap));
  }

  // Tells the clients waiting for this turn, and the next holder, that this client's program
  // cannot be reached and why.
  void hand_on(std::string_view reason) {
    waiters_.tell(reason);
    leave_note(reason);
  }

 private:
  // A note holds one client's text, which holds one line of the program's standard error.
  static constexpr std::size_t note_cap = 4 * last_line_cap;
  fd::UniqueFd lock_;
  TurnWaiters waiters_;
};

// Waits for this client's turn to start the program. Nothing when `ready` holds meanwhile: another
// client's program came up, and this client goes on with it. A control directory that cannot
// hold the lock gives the turn at once, as does a wait that outlasts any start: the start turn
// limit, or, while this client is linked to the holder, that holder's whole turn counted from the
// moment it linked, since that holder's program is still starting until its turn ends. The error is
// the text of a client that held the turn while this one waited and whose program cannot be
// reached: this client's would not be either, and it has that answer without a start of its own, as
// soon as the holder has it.
std::expected<std::optional<StartTurn>, std::string> take_start_turn(
    const std::function<bool()>& ready) {
  auto dir = cli_protocol::control_dir();
  if (!dir) return StartTurn();
  std::error_code made;
  std::filesystem::create_directories(*dir, made);
  // The desktop program makes the directory owner-only when it binds; a client that makes it
  // first does the same.
  if (made || ::chmod(dir->c_str(), 0700) != 0) return StartTurn();
  auto deadline = Clock::now() + start_turn_limit;
  bool waited = false;
  TurnHolder holder(*dir);
  while (true) {
    auto lock = file_lock::try_lock(*dir / "cli-start.lock");
    if (lock) {
      // The client that held the turn may have brought the program up just before it let go.
      if (ready()) return std::nullopt;
      StartTurn turn(std::move(*lock), TurnWaiters::open(*dir));
      // A note left before this client asked answers an earlier question; one left while it
      // waited answers this one.
      std::string note = turn.note();
      if (waited && !note.empty()) return std::unexpected(std::move(note));
      if (!note.empty()) turn.leave_note({});
      return turn;
    }
    if (lock.error() != EWOULDBLOCK) return StartTurn();
    waited = true;
    // Linked before the look, which may itself take a while on a busy machine.
    if (holder.link()) deadline = std::max(deadline, Clock::now() + holder_turn_limit);
    if (ready()) return std::nullopt;
    if (Clock::now() >= deadline) return StartTurn();
    if (auto told = holder.wait(start_poll_interval)) return std::unexpected(std::move(*told));
  }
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

// Starts the desktop program, unless another client is starting it already, and waits until
// `probe` finds it answering (its handshake, or a connection to its channel); `probe` gives what
// it found or why not yet, which is the end of the text when the wait is given up.
template <typename Found>
std::expected<Found, std::string> start_and_wait(
    const std::function<std::expected<Found, std::string>()>& probe) {
  const auto session = adopt_session_base_directories();
  std::optional<Found> found;
  auto ready = [&] {
    auto attempt = probe();
    if (attempt) found = std::move(*attempt);
    return attempt.has_value();
  };
  if (ready()) return std::move(*found);
  auto turn = PV_TRY(take_start_turn(ready));
  if (!turn) return std::move(*found);

  auto started = PV_TRY(start_step(session));
  while (true) {
    auto ended = started.launch.pause(start_poll_interval);
    auto attempt = probe();
    if (attempt) return std::move(*attempt);
    if (ended && ended->owner_gone) {
      // The program handed its launch to an instance that has ended since without publishing, so
      // nothing answers for it any more; a new start becomes the instance in its place, within
      // the time the first start was given.
      const auto deadline = started.deadline;
      started = PV_TRY(start_step(session));
      started.deadline = deadline;
      continue;
    }
    if (ended) {
      std::string text = ended_text(started, *ended);
      if (ended->unreachable) turn->hand_on(text);
      return std::unexpected(std::move(text));
    }
    if (Clock::now() >= started.deadline) {
      // The program may be publishing in this very moment. Held where it stands, it can publish
      // nothing more, so one last look tells for certain whether it did; a program that has
      // published is used and goes on, and only one that has not is given up on.
      started.launch.hold();
      auto last = probe();
      if (last) {
        started.launch.resume();
        return std::move(*last);
      }
      started.launch.give_up();
      return std::unexpected(gave_up_text(started, last.error()));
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
  return start_and_wait<Handshake>(loader);
}

cli_protocol::IoResult<ControlStream> connect_step(const Handshake& handshake) {
  return ControlStream::connect_with_timeouts(std::filesystem::path(handshake.socket),
                                              connection_timeout);
}

std::expected<Connected, std::string> connect_or_start(Handshake handshake, const Loader& loader) {
  auto first = connect_step(handshake);
  if (first) return Connected{std::move(handshake), std::move(*first)};
  using control_channel::ErrorKind;
  if (first.error().kind != ErrorKind::not_found &&
      first.error().kind != ErrorKind::connection_refused)
    return std::unexpected(unreachable_text(handshake.socket, first.error().text));

  return start_and_wait<Connected>([&]() -> std::expected<Connected, std::string> {
    auto fresh = PV_TRY(loader());
    auto stream = connect_step(fresh);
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
