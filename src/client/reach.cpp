#include "client/reach.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "client/params.h"
#include "common/os_error.h"
#include "common/try.h"

namespace reach {
namespace {

using Clock = std::chrono::steady_clock;

std::string not_published_text() {
  return cli_protocol::app_name() +
         " has not published its control handshake. Is the app still starting, or did it just "
         "quit? Try again once it is running.";
}

std::string unreachable_text(const std::string& socket, const std::string& error) {
  return "could not reach the app on " + socket + ": " + error;
}

// Starts `path` with no arguments and its standard streams on the null device, in a session of
// its own, through an intermediate child that exits at once: the desktop program then belongs to
// no terminal and no process group of the client's, so a Ctrl-C in the terminal or an AI
// application that kills the client's group leaves it (and its unsaved documents) alone, and the
// client has no child left to reap. A close-on-exec pipe carries the errno of a failed exec back.
std::expected<void, int> spawn_detached(const std::filesystem::path& path) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  std::string program = path.string();

  pid_t child = ::fork();
  if (child < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(error);
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int error = errno;
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(1);
    }
    if (grandchild > 0) ::_exit(0);

    // The client ignores SIGPIPE; the desktop program starts with the default dispositions.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) {
      int error = errno;
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(1);
    }
    if (null_fd > 2) ::close(null_fd);
    char* const argv[] = {program.data(), nullptr};
    ::execv(program.c_str(), argv);
    int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }

  ::close(report[1]);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) return std::unexpected(error);
  return {};
}

struct Started {
  std::filesystem::path path;
  Clock::time_point deadline;
};

std::expected<Started, std::string> start_step() {
  auto app = cli_protocol::app_binary();
  if (!app)
    return std::unexpected(cli_protocol::app_name() +
                           " is not running, and the app is not beside this binary to start.");
  auto spawned = spawn_detached(*app);
  if (!spawned)
    return std::unexpected("could not start " + app->string() + ": " +
                           os_error::text(spawned.error()));
  return Started{*app, Clock::now() + start_wait_limit};
}

std::string gave_up_text(const Started& started, const std::string& last_error) {
  return "started " + started.path.string() + " but it did not open its control channel within " +
         std::to_string(start_wait_limit.count()) + "s: " + last_error;
}

}  // namespace

std::expected<Handshake, std::string> read_handshake(Wording wording,
                                                     const env::Environment& environment) {
  auto path = cli_protocol::handshake_path(environment);
  if (!path) return std::unexpected("no home directory");

  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(not_published_text());
    return std::unexpected("could not read " + path->string() + ": " + os_error::last());
  }
  ::close(fd);
  auto text = params::read_text_file(path->string());
  if (!text) return std::unexpected(text.error());

  auto handshake = cli_protocol::decode_handshake(*text);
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

std::expected<Handshake, std::string> load_handshake() {
  return read_handshake(Wording::command_line);
}

std::expected<Handshake, std::string> handshake_for_command() {
  auto path = cli_protocol::handshake_path();
  if (!path) return std::unexpected("no home directory");
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return start_app_and_wait(load_handshake);
  return load_handshake();
}

std::expected<Handshake, std::string> start_app_and_wait(const Loader& loader) {
  PV_TRY(started, start_step());
  while (true) {
    std::this_thread::sleep_for(start_poll_interval);
    auto handshake = loader();
    if (handshake) return std::move(*handshake);
    if (Clock::now() >= started.deadline)
      return std::unexpected(gave_up_text(started, handshake.error()));
  }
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

  PV_TRY(started, start_step());
  while (true) {
    std::this_thread::sleep_for(start_poll_interval);
    std::string last_error;
    auto fresh = loader();
    if (fresh) {
      auto stream = connect_step(*fresh);
      if (stream) return Connected{std::move(*fresh), std::move(*stream)};
      last_error = unreachable_text(fresh->socket, stream.error().text);
    } else {
      last_error = fresh.error();
    }
    if (Clock::now() >= started.deadline) return std::unexpected(gave_up_text(started, last_error));
  }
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
