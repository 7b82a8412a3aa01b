// "status" round trips through the control channel of the running desktop program, beside its
// floors, all measured in the same run with their rounds alternating:
//   - the page's own command round trip: the page calling `cli_control_status` over the `ipc`
//     scheme, timed in the page. A channel round trip crosses to the page once (an event) and
//     back once (a command), so at best it costs about two of these;
//   - the bare Unix-socket round trip: connect, one line out, one line of the same size back,
//     against an echo server in this process, with none of our code in the way;
//   - `penvora status` as a whole process, against a trivial C++ program's start plus the same
//     request made from this process.
//
// Run it on a display, for example:
//   tests/run_gui.sh build/bench/cli_control_bench [rounds [repetitions per round]]
#include <fcntl.h>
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

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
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

bool bare_round_trip(const std::filesystem::path& path, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  std::string answer;
  char buffer[8192];
  while (ok && answer.find('\n') == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && !answer.empty();
}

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

// ---- Whole processes -------------------------------------------------------------------------

// Runs `program` with `args` and waits for it; false when it could not start or failed.
bool run_process(const char* program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execv(program, argv.data());
    ::_exit(127);
  }
  if (child < 0) return false;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- Measuring -------------------------------------------------------------------------------

// One side of a ratio: the mean microseconds of one repetition in each round.
struct Side {
  std::vector<double> per_round_us;
  [[nodiscard]] double median() const { return summarize(per_round_us).median_us; }
};

void print_ratio(const char* label, const Side& subject, const char* subject_name,
                 const Side& floor, const char* floor_name) {
  const double s = subject.median();
  const double f = floor.median();
  std::printf("%s: %s %.1f us, %s %.1f us, ratio %.2f\n", label, subject_name, s, floor_name, f,
              f > 0 ? s / f : 0.0);
}

void measure(test_support::PageDriver& driver, int rounds, int per_round) {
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
  const std::string request_line = cli_protocol::encode(cli_protocol::Request{
                                       handshake->token, "status", nullptr, std::nullopt}) +
                                   "\n";
  const auto echo_path = std::filesystem::temp_directory_path() /
                         ("cli-control-bench-" + std::to_string(::getpid()) + ".sock");
  EchoServer server(echo_path, answer_line);

  auto time_batch = [&](const std::function<bool()>& once) -> std::optional<double> {
    const auto start = Clock::now();
    for (int i = 0; i < per_round; ++i)
      if (!once()) return std::nullopt;
    return micros_since(start) / per_round;
  };
  const std::function<bool()> through_channel = [&] {
    auto answer = channel_status(*handshake);
    return answer && answer->ok;
  };
  const std::function<bool()> bare = [&] { return bare_round_trip(echo_path, request_line); };
  const std::function<bool()> client_process = [&] {
    return run_process(PENVORA_CLIENT_PATH, {"status"});
  };
  const std::function<bool()> trivial_process_and_request = [&] {
    return run_process(TRIVIAL_PROGRAM_PATH, {}) && through_channel();
  };

  // Every round measures each side once, the order turning round by round, so that the sides
  // of each ratio see the same machine.
  Side channel, bare_side, page, client, floor_process;
  for (int round = 0; round < rounds; ++round) {
    // A step measures one side once and keeps its figure.
    auto step = [](Side& side, std::function<std::optional<double>()> measure_once) {
      return std::function<bool()>([&side, measure_once = std::move(measure_once)] {
        auto took = measure_once();
        if (took) side.per_round_us.push_back(*took);
        return took.has_value();
      });
    };
    std::vector<std::function<bool()>> steps = {
        step(channel, [&] { return time_batch(through_channel); }),
        step(page, [&] { return page_command_batch(driver, per_round); }),
        step(bare_side, [&] { return time_batch(bare); }),
        step(client, [&] { return time_batch(client_process); }),
        step(floor_process, [&] { return time_batch(trivial_process_and_request); }),
    };
    if (round % 2) std::reverse(steps.begin(), steps.end());
    for (auto& measure : steps) {
      if (!measure()) {
        std::fprintf(stderr, "bench: a round trip failed\n");
        return;
      }
    }
  }

  std::printf("%d alternating rounds of %d repetitions; medians of the rounds' means\n", rounds,
              per_round);
  print_ratio("status through the channel / page command round trip", channel, "channel", page,
              "page command");
  print_ratio("status through the channel / bare Unix-socket exchange", channel, "channel",
              bare_side, "bare socket");
  print_ratio("`penvora status` process / trivial C++ process + channel request", client,
              "penvora status", floor_process, "floor");
  std::printf("channel - 2 page round trips: %.1f us (aim: at most 200 us)\n",
              channel.median() - 2 * page.median());
  std::printf("`penvora status` - floor: %.1f us (aim: at most 500 us)\n",
              client.median() - floor_process.median());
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
