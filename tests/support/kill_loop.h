#pragma once
// Crash consistency: a writer process killed at random points, over and over.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace test_support {

// `rounds` times: starts a child process that runs `write_forever` (which never returns of its
// own accord), lets it run for a random time of up to `longest` from the moment it starts
// writing (the start of a process is slow and varies with the machine's load), kills it with
// SIGKILL, reaps it and calls `check` with the round's number. The seed of the random times is
// printed with any failure, so a failing round can be repeated.
inline void kill_repeatedly(int rounds, std::chrono::microseconds longest,
                            const std::function<void()>& write_forever,
                            const std::function<void(int round)>& check) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("kill loop seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> pause(0, longest.count());
  for (int round = 0; round < rounds && !::testing::Test::HasFatalFailure(); ++round) {
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << "fork failed";
    if (child == 0) {
      ::close(started[0]);
      (void)::write(started[1], "s", 1);
      write_forever();
      ::_exit(0);
    }
    ::close(started[1]);
    char byte;
    (void)::read(started[0], &byte, 1);
    ::close(started[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own in round " << round;
    check(round);
  }
}

// The id of a process that has ended and been reaped: what a temporary file's name says when a
// killed writer left it behind.
inline pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

}  // namespace test_support
