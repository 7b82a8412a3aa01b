#pragma once
// Crash consistency: a writer process killed at random points, over and over.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace test_support {

// A child process of a test that never outlives it. The child runs `body` and leaves through
// _exit, so nothing of the test unwinds twice. It is killed and reaped when this ends, whichever
// way the test leaves (a fatal assertion returns from the test function), and the system kills it
// when the thread that started it ends first: a test run that kills a test at its time-out kills
// its children with it, instead of leaving a writer at work for as long as it likes.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<void()>& body) {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ != 0) return;
    // A parent that ended before the request was made would never send the signal.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    body();
    ::_exit(0);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0) (void)kill_and_reap();
  }

  // The child's id; 0 or less when it could not be started (or has been reaped).
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Waits for the child to end and answers its wait status; -1 when there is none to wait for.
  int reap() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return got < 0 ? -1 : status;
  }

  // Kills the child with SIGKILL and answers its wait status.
  int kill_and_reap() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    return reap();
  }

 private:
  pid_t pid_ = -1;
};

// `rounds` times: starts a child process that runs `write_forever` (which never returns of its
// own accord), lets it run for a random time of up to `longest` from the moment it starts
// writing (the start of a process is slow and varies with the machine's load), kills it with
// SIGKILL, reaps it and calls `check` with the round's number. The seed of the random times is
// printed with any failure, so a failing round can be repeated. No writer outlives the call, nor
// the process that made it (see `ChildProcess`).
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
    ChildProcess writer([&] {
      ::close(started[0]);
      (void)::write(started[1], "s", 1);
      write_forever();
    });
    ::close(started[1]);
    ASSERT_GT(writer.pid(), 0) << "fork failed";
    char byte;
    (void)::read(started[0], &byte, 1);
    ::close(started[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    const int status = writer.kill_and_reap();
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
