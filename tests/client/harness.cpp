/*
 * Runs the `penvora` client and the fake desktop program as real child processes inside a
 * throw-away directory under /tmp, and collects what they print. A `Sandbox` creates that
 * directory with `home` and `bin` subfolders, copies the client into `bin`, and keeps in `env` the
 * only environment each spawned process receives. `control_dir()` works out from `env` where the
 * fake keeps its socket, handshake and logs. `started_pids()` reads the process ids from the
 * fake's event log, so the destructor can stop fakes the client started as well as those spawned
 * directly. `penvora()` runs one command to completion under a time limit, while `start_penvora()`
 * leaves the client running with pipes that `Running::read_line` reads.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "support/poll.h"
#include "support/proc_state.h"

namespace harness {
namespace {

// Builds NAME=VALUE strings in the map's key order; the caller must keep the returned strings
// alive while pointers into them are in use.
std::vector<std::string> env_block(const std::map<std::string, std::string>& env) {
  std::vector<std::string> block;
  for (const auto& [k, v] : env) block.push_back(k + "=" + v);
  return block;
}

}  // namespace

pid_t spawn(const fs::path& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const fs::path& cwd, int in, int out,
            int err) {
  // argv[0] is the program path itself, and execve also takes argv[0] as the file to run.
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Both pointer arrays are built before the fork, so the child only calls open, dup2, chdir and
  // execve.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = env_block(env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A failed fork returns -1 to the caller unchanged.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Streams given as -1 go to /dev/null. The dup2 copies on 0, 1 and 2 lack O_CLOEXEC, so they
    // survive execve, while the O_CLOEXEC pipe ends passed in are closed by it.
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(in >= 0 ? in : null_fd, 0);
    ::dup2(out >= 0 ? out : null_fd, 1);
    ::dup2(err >= 0 ? err : null_fd, 2);
    // Exit status 126 means the chdir failed and 127 means the execve failed, following the
    // shell's convention.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// State 0 is taken as no process at all; 'Z' and 'X' count as ended even though the process is not
// yet reaped.
bool gone(pid_t pid) {
  char state = test_support::process_state(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// A missing file gives an empty vector, because the stream has already failed and getline stops at
// once.
std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string bad_request(const std::string& message) {
  return nlohmann::json({{"ok", false}, {"error", {{"code", "BadRequest"}, {"message", message}}}})
             .dump() +
         "\n";
}

void write_script(const fs::path& path, const std::string& body) {
  // The temporary stream is flushed and closed at the end of this statement, before permissions
  // are set; owner_all means rwx for the owner only.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// Entries in environ are NUL-separated; a process that has already gone gives an empty vector.
std::vector<std::string> environment_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> entries;
  std::string entry;
  while (std::getline(in, entry, '\0')) entries.push_back(entry);
  return entries;
}

Sandbox::Sandbox() {
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
  // literal.
  char pattern[] = "/tmp/penvora-e2e-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  home_ = root_ / "home";
  bin_ = root_ / "bin";
  fs::create_directories(home_);
  fs::create_directories(bin_);
  fs::copy_file(PENVORA_CLIENT_PATH, bin_ / "penvora");
  // Assigning replaces the whole map, so children inherit nothing from the test runner's own
  // environment.
  env = {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}, {"DISPLAY", ":99"}};
}

Sandbox::~Sandbox() {
  // The fake's event log lists fakes the client started, which get SIGTERM first; fakes in direct_
  // are our own children, so they are also reaped.
  for (pid_t pid : started_pids()) ::kill(pid, SIGTERM);
  for (pid_t pid : direct_) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  // Fakes started by the client are not our children; give them a moment to clean up.
  for (pid_t pid : started_pids())
    (void)test_support::wait_for([pid] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(2));
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

fs::path Sandbox::control_dir() const {
  auto xdg = env.find("XDG_DATA_HOME");
  // Only an absolute XDG_DATA_HOME counts. For example, XDG_DATA_HOME=data falls back to
  // HOME/.local/share/com.tavrex.vureri.
  if (xdg != env.end() && xdg->second.starts_with("/"))
    return fs::path(xdg->second) / "com.tavrex.vureri";
  // A test may have pointed HOME elsewhere.
  auto home = env.find("HOME");
  return (home != env.end() ? fs::path(home->second) : home_) / ".local" / "share" /
         "com.tavrex.vureri";
}

void Sandbox::install_app() {
  fs::copy_file(FAKE_APP_PATH, bin_ / "penvora-app");
}

void Sandbox::add_tool(const std::string& name, const std::string& script) {
  const fs::path tools = root_ / "tools";
  // The tools directory is put at the front of PATH only on the first call, so later calls do not
  // add it twice.
  if (!fs::exists(tools)) {
    fs::create_directories(tools);
    env["PATH"] = tools.string() + ":" + env["PATH"];
  }
  write_script(tools / name, script);
}

void Sandbox::start_fake(const std::map<std::string, std::string>& settings,
                         bool expect_handshake) {
  // Settings override a copy of the environment, so the sandbox's own `env` stays unchanged.
  auto fake_env = env;
  for (const auto& [k, v] : settings) fake_env[k] = v;
  pid_t pid = spawn(FAKE_APP_PATH, {}, fake_env, home_, -1, -1, -1);
  direct_.push_back(pid);
  // If the wait times out and this throws, the pid is already in direct_, so the destructor still
  // stops and reaps the fake.
  fs::path marker = expect_handshake ? handshake_path() : control_dir() / "cli-control.sock";
  if (!test_support::wait_for([&] { return fs::exists(marker); }, std::chrono::seconds(10)))
    throw std::runtime_error("the fake desktop program did not come up");
}

Result Sandbox::penvora(const std::vector<std::string>& args, const RunOptions& options) const {
  // `in` stays {-1, -1} without stdin_text, so spawn gives the child /dev/null as standard input.
  int out[2], err[2], in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  if (options.stdin_text && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // With the read end closed, the child's writes to standard output fail with EPIPE or raise
  // SIGPIPE; setting -1 also keeps the descriptor out of the poll set.
  if (options.stdout_closed) {
    ::close(out[0]);
    out[0] = -1;
  }
  pid_t pid = spawn(bin_ / "penvora", args, env, options.cwd.empty() ? home_ : options.cwd, in[0],
                    out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  // Closing the write end after the text is written gives the child end-of-file on its standard
  // input.
  if (options.stdin_text) {
    ::close(in[0]);
    (void)!::write(in[1], options.stdin_text->data(), options.stdin_text->size());
    ::close(in[1]);
  }

  Result result;
  std::vector<pollfd> fds;
  if (out[0] >= 0) fds.push_back({out[0], POLLIN, 0});
  fds.push_back({err[0], POLLIN, 0});
  // There is one deadline for the whole loop. `left` is recomputed on each pass and rounded up, so
  // a leftover fraction of a millisecond still polls.
  const auto until = std::chrono::steady_clock::now() + options.limit;
  while (!fds.empty()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int ready =
        left.count() > 0 ? ::poll(fds.data(), fds.size(), static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    // A timeout (0) or a poll error other than EINTR kills the child with SIGKILL; waitpid below
    // then reports that signal in `result.signal`.
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // `i` advances only past kept entries, because erasing one shifts the next entry into slot i.
    for (std::size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // End-of-file or a read error drops that pipe. The loop ends once every process holding a
      // write end has closed it.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
        continue;
      }
      (fds[i].fd == err[0] ? result.err : result.out).append(buffer, static_cast<std::size_t>(n));
      ++i;
    }
  }
  for (auto& f : fds) ::close(f.fd);
  // `status` in the result stays -1 when the child was killed by a signal.
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

Sandbox::Running Sandbox::start_penvora(const std::vector<std::string>& args,
                                        bool non_blocking) const {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // The flag belongs to the open pipe end, which the program's descriptors share.
  if (non_blocking &&
      (::fcntl(in[0], F_SETFL, O_NONBLOCK) != 0 || ::fcntl(out[1], F_SETFL, O_NONBLOCK) != 0))
    throw std::runtime_error("fcntl failed");
  Running running;
  // Standard error is -1, so the client writes it to /dev/null; the caller owns `in` and `out` and
  // must close them.
  running.pid = spawn(bin_ / "penvora", args, env, home_, in[0], out[1], -1);
  ::close(in[0]);
  ::close(out[1]);
  running.in = in[1];
  running.out = out[0];
  return running;
}

std::optional<std::string> Sandbox::Running::read_line(double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Bytes after the first line feed stay in `pending` for the next call, so several lines in one
  // read come back one per call.
  while (pending.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd waiting{out, POLLIN, 0};
    // A timeout, a poll error or end-of-file all return nullopt and leave any partial line in
    // `pending`.
    if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
      return std::nullopt;
    char buffer[4096];
    ssize_t n = ::read(out, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  auto end = pending.find('\n');
  std::string line = pending.substr(0, end);
  pending.erase(0, end + 1);
  return line;
}

std::vector<std::string> Sandbox::requests() const {
  return read_lines(control_dir() / "fake-requests.log");
}

std::vector<std::string> Sandbox::events() const {
  return read_lines(control_dir() / "fake-events.log");
}

std::vector<pid_t> Sandbox::started_pids() const {
  std::vector<pid_t> pids;
  for (const auto& line : events())
    if (line.starts_with("start ")) pids.push_back(std::stoi(line.substr(6)));
  return pids;
}

std::string Sandbox::token() const {
  std::ifstream in(handshake_path());
  // Throws if the file is missing or is not JSON, and `at` throws if it has no "token".
  return nlohmann::json::parse(in).at("token").get<std::string>();
}

void Sandbox::write_stale_handshake(bool refusing, const std::string& token) {
  fs::create_directories(control_dir());
  fs::path socket_path = control_dir() / "cli-control.sock";
  if (refusing) {
    // A bound socket that is closed again leaves its file behind with nobody listening.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    // bind creates the socket file; since listen is never called before close, connections to it
    // are refused.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("bind failed");
    ::close(fd);
  }
  nlohmann::ordered_json handshake;
  handshake["version"] = 3;
  handshake["socket"] = socket_path.string();
  handshake["token"] = token;
  handshake["pid"] = 999999;
  // ordered_json keeps the keys in insertion order, and dump(2) indents by two spaces.
  std::ofstream(handshake_path()) << handshake.dump(2);
}

}  // namespace harness
