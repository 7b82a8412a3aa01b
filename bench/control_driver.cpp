// The small process from which `cli_control_bench` times what a user or an AI application sees, so
// that neither the benchmark's own size (it is the whole desktop program) nor its threads weigh on
// the figures. It prints one line of numbers and ends.
//
//   control_driver spawn <count> <program> [arguments...]
//       runs the program <count> times one after the other (posix_spawn, standard output to the
//       null device) and prints the median and the mean microseconds of one run, then the mean
//       processor time (user and system) in microseconds and the mean minor page faults of one
//       run, which a loaded machine changes far less than the wall-clock time; fails when a run
//       fails.
//   control_driver request <count> <pause-us> <socket> <line>
//       sends <line> (a request frame without its line feed) over a new connection <count> times,
//       reading the one answer line each time, with <pause-us> of idleness between them; prints
//       the median and the mean microseconds of one request (the pauses not counted).
//   control_driver load <clients> <millis> <socket> <line>
//       <clients> threads send the request back to back for <millis>; prints the answers per
//       second.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

void print_median_mean(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  double total = 0;
  for (double s : samples) total += s;
  std::printf("%.1f %.1f\n", samples[samples.size() / 2], total / samples.size());
}

int spawn(int count, char** argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<double> samples;
  double cpu_us = 0;
  double faults = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    pid_t child = -1;
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv, environ) != 0) return 1;
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return 1;
    samples.push_back(micros(Clock::now() - start));
    cpu_us += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    faults += static_cast<double>(usage.ru_minflt);
  }
  std::sort(samples.begin(), samples.end());
  double total = 0;
  for (double s : samples) total += s;
  std::printf("%.1f %.1f %.1f %.1f\n", samples[samples.size() / 2], total / count, cpu_us / count,
              faults / count);
  return 0;
}

bool round_trip(const sockaddr_un& address, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  std::string answer;
  char buffer[8192];
  while (ok && answer.find('\n') == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, n);
  }
  ::close(fd);
  return ok && answer.starts_with("{\"ok\":true");
}

bool address_of(const char* path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, path);
  return true;
}

int request(int count, long pause_us, const sockaddr_un& address, const std::string& line) {
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    const auto start = Clock::now();
    if (!round_trip(address, line)) return 1;
    samples.push_back(micros(Clock::now() - start));
  }
  print_median_mean(std::move(samples));
  return 0;
}

int load(int clients, long millis, const sockaddr_un& address, const std::string& line) {
  std::atomic<long> answered{0};
  std::atomic<bool> failed{false};
  const auto until = Clock::now() + std::chrono::milliseconds(millis);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < until && !failed) {
        if (round_trip(address, line))
          ++answered;
        else
          failed = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  if (failed) return 1;
  std::printf("%.1f\n", answered.load() / (micros(Clock::now() - start) / 1e6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "spawn") == 0) return spawn(std::atoi(argv[2]), argv + 3);
  sockaddr_un address{};
  if (argc == 6 && address_of(argv[4], address)) {
    const std::string line = std::string(argv[5]) + "\n";
    if (std::strcmp(argv[1], "request") == 0)
      return request(std::atoi(argv[2]), std::atol(argv[3]), address, line);
    if (std::strcmp(argv[1], "load") == 0)
      return load(std::atoi(argv[2]), std::atol(argv[3]), address, line);
  }
  std::fprintf(stderr, "usage: see the head of control_driver.cpp\n");
  return 2;
}
