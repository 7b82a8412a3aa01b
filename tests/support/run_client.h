#pragma once
// Runs the real command-line client as a child process, without a shell, and collects its streams
// and exit status. The including test target defines PENVORA_CLI_PATH.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <vector>

#ifndef PENVORA_CLI_PATH
#error "PENVORA_CLI_PATH must name the client program"
#endif

extern char** environ;

namespace test_support {

// How a run of the client ended: its exit status (-1 when it did not start or did not exit) and
// what it wrote to each stream.
struct ClientOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Everything readable from `fd` until its end; closes it.
inline std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Runs the real client with `args` and collects what it prints and how it ends.
inline ClientOutcome run_client(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  // Only the copies on 1 and 2 stay open, so that a program the client starts and leaves running
  // holds neither pipe open after the client has ended.
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawn_file_actions_addclose(&actions, err[1]);
  std::vector<std::string> argv_text = {PENVORA_CLI_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, PENVORA_CLI_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  ClientOutcome outcome;
  auto err_text = std::async(std::launch::async, read_all, err[0]);
  outcome.out = read_all(out[0]);
  outcome.err = err_text.get();
  if (spawned != 0) return outcome;
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

}  // namespace test_support
