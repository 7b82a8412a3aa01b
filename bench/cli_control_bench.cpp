// "status" round trips through the control channel of the running desktop program, beside its
// floors, all measured in the same run with their rounds alternating. What a client sees is timed
// from `control_driver`, a small process of its own, so neither this program's size nor its
// threads weigh on it:
//   - a raw request from another process with the program idle between requests (5 ms apart),
//     beside the page's own command round trip (the page calling `cli_control_status` over the
//     `ipc` scheme, timed in the page; a channel request crosses to the page once and back once, so
//     at best it costs about two of these) and beside the same request to a trivial socket server;
//   - `penvora status` as a whole process, beside a static trivial client that finds the handshake,
//     makes the same request to the same program and prints the answer;
//   - answers per second with 1 and with 32 clients asking back to back, beside the trivial server.
//
// Run it on a display, for example:
//   tests/run_gui.sh build/bench/cli_control_bench [rounds [repetitions per round]]
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/cli_protocol.h"
#include "host/desktop_host.h"
#include "support/page_driver.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Summary {
  double median_us = 0;
  double p99_us = 0;
  double mean_us = 0;
};

Summary summarize(std::vector<double> samples_us) {
  if (samples_us.empty()) return {};
  std::sort(samples_us.begin(), samples_us.end());
  const auto at = [&](double q) {
    const auto index =
        static_cast<std::size_t>(q * static_cast<double>(samples_us.size() - 1) + 0.5);
    return samples_us[std::min(index, samples_us.size() - 1)];
  };
  double total = 0;
  for (double v : samples_us) total += v;
  return {at(0.5), at(0.99), total / static_cast<double>(samples_us.size())};
}

// ---- Through the channel ---------------------------------------------------------------------

std::optional<cli_protocol::Handshake> read_handshake() {
  auto path = cli_protocol::handshake_path();
  if (!path) return std::nullopt;
  std::ifstream file(*path);
  std::stringstream text;
  text << file.rdbuf();
  auto handshake = cli_protocol::decode_handshake(text.str());
  if (!handshake) return std::nullopt;
  return *handshake;
}

std::optional<cli_protocol::Response> channel_status(const cli_protocol::Handshake& handshake) {
  auto stream = control_channel::ControlStream::connect(handshake.socket);
  if (!stream) return std::nullopt;
  cli_protocol::Request request{handshake.token, "status", nullptr, std::nullopt};
  auto reader = stream->try_clone();
  if (!reader || !cli_protocol::write_frame(std::move(*stream), request)) return std::nullopt;
  auto answer = cli_protocol::read_frame<cli_protocol::Response>(std::move(*reader));
  if (!answer) return std::nullopt;
  return *answer;
}

// ---- The bare floor --------------------------------------------------------------------------

class EchoServer {
 public:
  EchoServer(std::filesystem::path path, std::string answer)
      : path_(std::move(path)), answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 64) != 0) {
      std::fprintf(stderr, "bench: could not start the echo server\n");
      std::exit(1);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove(path_);
  }

 private:
  void serve() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string line;
      char buffer[8192];
      while (line.find('\n') == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
      }
      (void)!::write(client, answer_.data(), answer_.size());
      ::close(client);
    }
  }

  std::filesystem::path path_;
  std::string answer_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- The page's own command round trip ---------------------------------------------------------

// `count` calls of `cli_control_status` made by the page one after another; answers the mean time
// of one, in microseconds, from the page's clock (whose 1 ms resolution vanishes in the total).
std::optional<double> page_command_batch(test_support::PageDriver& page, int count) {
  const std::string script = "(async () => { const t = performance.now(); for (let i = 0; i < " +
                             std::to_string(count) +
                             "; i++) await window.penvora.invoke('cli_control_status');"
                             " return (performance.now() - t) * 1000; })()";
  json settled = page.settle(script);
  if (!settled.contains("ok") || !settled["ok"].is_number()) return std::nullopt;
  return settled["ok"].get<double>() / count;
}

// ---- The driver ------------------------------------------------------------------------------

// Runs `control_driver` with `args` and answers the numbers it printed; nothing when it failed.
std::optional<std::vector<double>> driver(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(CONTROL_DRIVER_PATH));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return std::nullopt;
  std::vector<double> numbers;
  std::istringstream in(text);
  for (double n; in >> n;) numbers.push_back(n);
  if (numbers.empty()) return std::nullopt;
  return numbers;
}

// ---- Measuring -------------------------------------------------------------------------------

// One side of a ratio: the mean microseconds of one repetition in each round.
struct Side {
  std::vector<double> per_round_us;
  [[nodiscard]] double median() const { return summarize(per_round_us).median_us; }
};

void print_ratio(const char* label, const Side& subject, const char* subject_name,
                 const Side& floor, const char* floor_name, const char* unit = "us") {
  const double sub = subject.median();
  const double f = floor.median();
  std::printf("%s: %s %.1f %s, %s %.1f %s, ratio %.2f\n", label, subject_name, sub, unit,
              floor_name, f, unit, f > 0 ? sub / f : 0.0);
}

void measure(test_support::PageDriver& page_driver, int rounds, int per_round) {
  std::optional<cli_protocol::Handshake> handshake;
  (void)test_support::wait_for(
      [&] {
        handshake = read_handshake();
        return handshake.has_value();
      },
      std::chrono::minutes(1), std::chrono::milliseconds(100));
  if (!handshake) {
    std::fprintf(stderr, "bench: no handshake\n");
    return;
  }
  // Wait for the page itself to answer, not the desktop program's recovery status.
  std::optional<cli_protocol::Response> first;
  (void)test_support::wait_for(
      [&] {
        first = channel_status(*handshake);
        return first && first->ok && first->data && !first->data->contains("statusSource");
      },
      std::chrono::minutes(1), std::chrono::milliseconds(100));
  if (!first || !first->ok) {
    std::fprintf(stderr, "bench: the page never answered status\n");
    return;
  }
  const std::string answer_line = cli_protocol::encode(*first) + "\n";
  // The request `penvora status` sends: op "status" with an empty object of parameters.
  const std::string request_line = cli_protocol::encode(
      cli_protocol::Request{handshake->token, "status", nlohmann::json::object(), std::nullopt});
  const auto echo_path = std::filesystem::temp_directory_path() /
                         ("cli-control-bench-" + std::to_string(::getpid()) + ".sock");
  EchoServer server(echo_path, answer_line);
  const std::string count = std::to_string(per_round);
  constexpr const char* kIdlePauseUs = "5000";
  constexpr const char* kLoadMillis = "500";

  // A step measures one side once and keeps its figure.
  auto step = [](Side& side, std::function<std::optional<double>()> measure_once) {
    return std::function<bool()>([&side, measure_once = std::move(measure_once)] {
      auto took = measure_once();
      if (took) side.per_round_us.push_back(*took);
      return took.has_value();
    });
  };
  // A step that runs the driver once and keeps its numbers, in order, for `sides`.
  auto driver_step = [](std::vector<Side*> sides, std::vector<std::string> args) {
    return std::function<bool()>([sides = std::move(sides), args = std::move(args)] {
      auto numbers = driver(args);
      if (!numbers || numbers->size() < sides.size()) return false;
      for (std::size_t i = 0; i < sides.size(); ++i)
        if (sides[i]) sides[i]->per_round_us.push_back((*numbers)[i]);
      return true;
    });
  };

  Side channel, page, bare, client, floor_client, one_client, one_bare, many_clients, many_bare;
  Side client_cpu, floor_cpu, client_faults, floor_faults;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::function<bool()>> steps = {
        driver_step({&channel}, {"request", count, kIdlePauseUs, handshake->socket, request_line}),
        step(page, [&] { return page_command_batch(page_driver, per_round); }),
        driver_step({&bare}, {"request", count, kIdlePauseUs, echo_path, request_line}),
        driver_step({&client, nullptr, &client_cpu, &client_faults},
                    {"spawn", count, PENVORA_CLIENT_PATH, "status"}),
        driver_step({&floor_client, nullptr, &floor_cpu, &floor_faults},
                    {"spawn", count, TRIVIAL_CLIENT_PATH}),
        driver_step({&one_client}, {"load", "1", kLoadMillis, handshake->socket, request_line}),
        driver_step({&one_bare}, {"load", "1", kLoadMillis, echo_path, request_line}),
        driver_step({&many_clients}, {"load", "32", kLoadMillis, handshake->socket, request_line}),
        driver_step({&many_bare}, {"load", "32", kLoadMillis, echo_path, request_line}),
    };
    // The order turns round by round, so that the sides of each ratio see the same machine.
    if (round % 2) std::reverse(steps.begin(), steps.end());
    for (auto& measure_side : steps) {
      if (!measure_side()) {
        std::fprintf(stderr, "bench: a round trip failed\n");
        return;
      }
    }
  }

  std::printf("%d alternating rounds of %d repetitions; medians of the rounds' medians\n", rounds,
              per_round);
  print_ratio("idle request from another process / page command round trip", channel, "channel",
              page, "page command");
  std::printf("  channel - (2 page round trips + 200 us): %.1f us (aim: at most 0)\n",
              channel.median() - 2 * page.median() - 200);
  print_ratio("idle request from another process / the same to a trivial server", channel,
              "channel", bare, "trivial server");
  print_ratio("`penvora status` process / static trivial client, same request", client,
              "penvora status", floor_client, "trivial client");
  print_ratio("  processor time of the same", client_cpu, "penvora status", floor_cpu,
              "trivial client");
  print_ratio("  minor page faults of the same", client_faults, "penvora status", floor_faults,
              "trivial client", "");
  std::printf("  aim: at most 1.15\n");
  print_ratio("answers/s, 1 client: channel / trivial server", one_client, "channel", one_bare,
              "trivial server", "/s");
  print_ratio("answers/s, 32 clients: channel / trivial server", many_clients, "channel", many_bare,
              "trivial server", "/s");
  std::printf(
      "  channel answers/s, 32 clients / 1 client: %.2f (aims: 1 client at least 1000/s; "
      "32 clients answered without collapse)\n",
      one_client.median() > 0 ? many_clients.median() / one_client.median() : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
  const int per_round = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
  test_support::run_program({}, [rounds, per_round](test_support::PageDriver& driver) {
    measure(driver, rounds, per_round);
  });
  return 0;
}
