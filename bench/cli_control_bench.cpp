// "status" round trips through the control channel of the running desktop program, beside two
// floors measured in the same run:
//   - the bare Unix-socket round trip: connect, one line out, one line of the same size back,
//     against an echo server in this process, with none of our code in the way;
//   - the page's own command round trip: the page calling `cli_control_status` over the `ipc`
//     scheme, timed in the page.
// A channel round trip contains one event to the page and one command back from it, so the
// ratio to the page's command round trip shows what the channel adds on top of the webview layer.
//
// Run it on a display, for example:
//   tests/run_gui.sh build/bench/cli_control_bench [round trips]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

std::vector<double> page_command_round_trips(test_support::PageDriver& page, int count) {
  const std::string start =
      "(() => { window.__bench = null; (async () => { const times = [];"
      " for (let i = 0; i < " +
      std::to_string(count) +
      "; i++) { const t = performance.now();"
      " await window.penvora.invoke('cli_control_status'); times.push((performance.now() - t) * "
      "1000); }"
      " window.__bench = times; })(); return true; })()";
  if (!page.eval(start)) return {};
  std::vector<double> times;
  (void)test_support::wait_for(
      [&] {
        auto got = page.eval("window.__bench");
        if (got && got->is_array()) times = got->get<std::vector<double>>();
        return !times.empty();
      },
      std::chrono::minutes(2), std::chrono::milliseconds(100));
  return times;
}

void print_row(const char* name, const Summary& s) {
  std::printf("%-34s median %9.1f us   p99 %9.1f us   mean %9.1f us\n", name, s.median_us, s.p99_us,
              s.mean_us);
}

void measure(test_support::PageDriver& driver, int count) {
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

  std::vector<double> channel, bare;
  channel.reserve(static_cast<std::size_t>(count));
  bare.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto answer = channel_status(*handshake);
    channel.push_back(micros_since(start));
    if (!answer || !answer->ok) {
      std::fprintf(stderr, "bench: a status round trip failed\n");
      return;
    }
  }

  const auto echo_path = std::filesystem::temp_directory_path() /
                         ("cli-control-bench-" + std::to_string(::getpid()) + ".sock");
  {
    EchoServer server(echo_path, answer_line);
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      const bool ok = bare_round_trip(echo_path, request_line);
      bare.push_back(micros_since(start));
      if (!ok) {
        std::fprintf(stderr, "bench: a bare round trip failed\n");
        return;
      }
    }
  }

  const std::vector<double> page = page_command_round_trips(driver, count);
  if (page.empty()) {
    std::fprintf(stderr, "bench: the page's command round trips did not finish\n");
    return;
  }

  const Summary c = summarize(channel), b = summarize(bare), p = summarize(page);
  std::printf("%d round trips each\n", count);
  print_row("status through the channel", c);
  print_row("bare Unix-socket exchange", b);
  print_row("page command (cli_control_status)", p);
  std::printf("channel / bare socket:   median %.1fx   p99 %.1fx\n", c.median_us / b.median_us,
              c.p99_us / b.p99_us);
  std::printf("channel / page command:  median %.2fx   p99 %.2fx   mean %.2fx\n",
              c.median_us / p.median_us, c.p99_us / p.p99_us, c.mean_us / p.mean_us);
  // The page's clock ticks in whole milliseconds, so its median and 99th percentile are rounded
  // to them; its mean is exact enough over many calls.
  std::printf("(page command times come from the page's clock, which has a resolution of 1 ms)\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  test_support::run_program({},
                            [count](test_support::PageDriver& driver) { measure(driver, count); });
  return 0;
}
