#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace {

// Each fork that runs the fork handlers writes one byte here while a test listens.
std::atomic<int> fork_report{-1};

void note_fork() {
  const int fd = fork_report.load();
  if (fd >= 0) (void)!::write(fd, "f", 1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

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

}  // namespace
