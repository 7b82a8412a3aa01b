#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/fd.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// Each fork that runs the fork handlers writes one byte here while a test listens.
std::atomic<int> fork_report{-1};

void note_fork() {
  const int fd = fork_report.load();
  if (fd >= 0) (void)!::write(fd, "f", 1);
}

using test_support::read_file;

TEST(SpawnDetached, StartsTheProgramWithItsArgumentsAndLeavesNoChild) {
  test_support::TempDir dir{"process"};
  const std::string out = (dir.path() / "out").string();
  const std::string done = (dir.path() / "done").string();
  const std::string argument = "a file name with  spaces, 'quotes' and \xC3\xA9";
  auto started = process::spawn_detached(
      {"sh", "-c", "printf %s \"$1\" > \"$2\" && : > \"$3\"", "sh", argument, out, done});
  ASSERT_TRUE(started) << started.error();
  // The intermediate process is already reaped and the program belongs to the system.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // Far below any long wait, generous for a loaded machine: tells a start from none.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::access(done.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_file(out), argument);
}

TEST(SpawnDetached, AnswersTheErrorOfAStartThatFailed) {
  EXPECT_EQ(process::spawn_detached({"/nonexistent/program"}).error(), ENOENT);
  EXPECT_EQ(process::spawn_detached({"no-such-program-on-the-path-at-all"}).error(), ENOENT);
  EXPECT_EQ(process::spawn_detached({}).error(), EINVAL);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The intermediate process is a child of a threaded program: it must not run the fork handlers
// (or anything else that is not async-signal-safe) to start the program, so only the first step,
// taken in this process, forks the ordinary way.
TEST(SpawnDetached, ForksOnlyOnceTheOrdinaryWay) {
  static const int registered = ::pthread_atfork(&note_fork, nullptr, nullptr);
  ASSERT_EQ(registered, 0);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  fork_report = report[1];
  auto started = process::spawn_detached({"true"});
  fork_report = -1;
  ::close(report[1]);
  ASSERT_TRUE(started) << started.error();
  std::string forks;
  char byte;
  while (::read(report[0], &byte, 1) == 1) forks += byte;
  ::close(report[0]);
  EXPECT_EQ(forks, "f");
}

// What a started program finds: its arguments, the environment it was given, its standard
// streams where they were put, no blocked signals whatever the starting thread blocks, and SIGPIPE
// at its default only when asked.
TEST(Spawn, WiresStreamsEnvironmentAndSignals) {
  struct Case {
    bool default_sigpipe;
    std::string sigpipe_ignored;  // bit 13 of the SigIgn mask /proc shows, as "0" or "1"
  } cases[] = {{true, "0"}, {false, "1"}};
  const std::string script =
      "read line; printf '%s|%s|%s|' \"$1\" \"$line\" \"$PV_SPAWN\"; "
      "grep -E '^Sig(Blk|Ign)' /proc/self/status | tr '\\n' ' '; echo err >&2";
  for (const Case& c : cases) {
    auto input = fd::make_pipe();
    auto output = fd::make_pipe();
    ASSERT_TRUE(input && output);
    const std::vector<std::string> environment = {"PV_SPAWN=given", "PATH=/usr/bin:/bin"};
    sigset_t blocked, previous;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    auto pid = process::spawn("/bin/sh", {"sh", "-c", script, "sh", "first arg"},
                              {.input = input->read_end.get(),
                               .output = output->write_end.get(),
                               .error = process::kNullDevice,
                               .environment = &environment,
                               .default_sigpipe = c.default_sigpipe});
    ::sigaction(SIGPIPE, &old, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(pid) << pid.error();
    input->read_end.reset();
    output->write_end.reset();
    ASSERT_TRUE(fd::write_all(input->write_end.get(), std::string_view("a line\n")));
    input->write_end.reset();
    auto printed = fd::read_all(output->read_end.get());
    ASSERT_TRUE(printed);
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(printed->starts_with("first arg|a line|given|SigBlk:\t0000000000000000 "))
        << *printed;
    const auto ignored_at = printed->find("SigIgn:\t");
    ASSERT_NE(ignored_at, std::string::npos) << *printed;
    const std::string mask = printed->substr(ignored_at + 8, 16);
    // SIGPIPE is signal 13: bit 12 of the mask, in the fourth hexadecimal digit from the right.
    const unsigned digit = std::stoul(mask.substr(12, 1), nullptr, 16);
    EXPECT_EQ((digit & 0x1) != 0 ? "1" : "0", c.sigpipe_ignored) << mask;
    EXPECT_EQ(printed->find("err"), std::string::npos) << *printed;
  }
  EXPECT_EQ(process::spawn("/nonexistent/program", {"program"}).error(), ENOENT);
}

// A child that ends within the grace gives its status; one that does not is killed and reaped;
// a process that is not a child is neither waited for nor killed.
TEST(EndChild, WaitsTheGraceThenKillsAndReaps) {
  using std::chrono::milliseconds;
  auto quick = process::spawn("/bin/sh", {"sh", "-c", "exit 3"});
  ASSERT_TRUE(quick);
  // Far longer than the start of a shell, so the status is its own, not the kill's.
  auto status = process::end_child(*quick, milliseconds(20000));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);

  auto stuck = process::spawn("/bin/sh", {"sh", "-c", "exec sleep 600"});
  ASSERT_TRUE(stuck);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(process::end_child(*stuck, milliseconds(50)));
  // Reaped: no child is left, and the wait did not last anywhere near the sleep.
  errno = 0;
  EXPECT_EQ(::waitpid(*stuck, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));

  EXPECT_FALSE(process::end_child(::getpid(), milliseconds(0)));
}

}  // namespace
