// Tool calls through one long-running `penvora mcp`, next to one `penvora status` process per
// request, both against the fake desktop program in the same run. Each tool call still opens its
// own control connection; what the server saves is the start of a process per request. The
// program ends with the ratio of the two per-request times.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;

// A throw-away HOME with the fake desktop program serving it for the whole run.
struct Setup {
  fs::path home;
  pid_t fake = -1;
  std::vector<std::string> environment;

  Setup() {
    char pattern[] = "/tmp/penvora-mcp-bench-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    home = pattern;
    environment = {"HOME=" + home.native(), "PATH=/usr/bin:/bin", "FAKE_APP_IDLE_EXIT_MS=600000"};
    const fs::path handshake = home / ".local/share/com.tavrex.vureri/cli-control.json";
    fake = spawn(FAKE_APP_PATH, {}, -1, -1);
    if (!test_support::wait_for([&] { return fs::exists(handshake); }, std::chrono::seconds(5),
                                std::chrono::milliseconds(10))) {
      std::fprintf(stderr, "bench: the fake desktop program did not publish its handshake\n");
      std::abort();
    }
  }
  ~Setup() {
    if (fake > 0) {
      ::kill(fake, SIGTERM);
      ::waitpid(fake, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }

  // Starts `program` with `args` in the bench environment; `in` and `out` become its standard
  // input and output when not -1 (the null device otherwise), standard error is always null.
  pid_t spawn(const char* program, const std::vector<std::string>& args, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
      posix_spawn_file_actions_adddup2(&actions, in, 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
      posix_spawn_file_actions_adddup2(&actions, out, 1);
    else
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// Reads up to and including the next line feed.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

void BM_McpToolCall(benchmark::State& state) {
  Setup& env = setup();
  int to_server[2], from_server[2];
  if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0) std::abort();
  pid_t server = env.spawn(PENVORA_CLIENT_PATH, {"mcp"}, to_server[0], from_server[1]);
  ::close(to_server[0]);
  ::close(from_server[1]);
  write_all(
      to_server[1],
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n");
  read_line(from_server[0]);
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vureri_status","arguments":{}}})"
      "\n";
  for (auto _ : state) {
    write_all(to_server[1], call);
    const std::string reply = read_line(from_server[0]);
    if (reply.find("\"isError\":false") == std::string::npos) {
      state.SkipWithError("tool call failed");
      break;
    }
  }
  ::close(to_server[1]);
  ::close(from_server[0]);
  ::waitpid(server, nullptr, 0);
}
BENCHMARK(BM_McpToolCall)->UseRealTime();

void BM_StatusProcessPerRequest(benchmark::State& state) {
  Setup& env = setup();
  for (auto _ : state) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_t client = env.spawn(PENVORA_CLIENT_PATH, {"status"}, -1, out[1]);
    ::close(out[1]);
    const std::string answer = read_line(out[0]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(client, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer.empty()) {
      state.SkipWithError("penvora status failed");
      break;
    }
  }
}
BENCHMARK(BM_StatusProcessPerRequest)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(
      argc, argv,
      {{"one penvora status process per request / tool call through penvora mcp",
        "BM_StatusProcessPerRequest", "BM_McpToolCall"}});
}
