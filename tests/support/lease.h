#pragma once
// Another program that holds a write lease on a file and never gives it back, as a file server or
// a stalled editor may: every open of the file by someone else asks it to let go, which it ignores,
// so an open that waits does so until the system takes the lease away (after
// /proc/sys/fs/lease-break-time, 45 seconds by default). The holder is a child process, so the
// test itself stays free to open the file as the code under test does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace test_support {

// Whether this system grants file leases at all: an administrator may turn them off.
inline bool leases_enabled() {
  std::ifstream enabled("/proc/sys/fs/leases-enable");
  int leases = 0;
  return (enabled >> leases) && leases != 0;
}

class LeaseHolder {
 public:
  // Takes the lease on `path` (an existing file of this user) in a child process and returns
  // once it is held. Where it cannot be taken, the running test fails and `held` is false.
  explicit LeaseHolder(const std::filesystem::path& path) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot make a pipe";
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      // Told to let go, the holder goes on holding: the signal that tells it is ignored.
      ::signal(SIGIO, SIG_IGN);
      const int file = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      const char answer = file >= 0 && ::fcntl(file, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
      if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 'n';
    held_ = child_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
    if (!held_) ADD_FAILURE() << "cannot hold a lease on " << path;
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;
  ~LeaseHolder() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }

  [[nodiscard]] bool held() const { return held_; }

 private:
  pid_t child_ = -1;
  bool held_ = false;
};

}  // namespace test_support
