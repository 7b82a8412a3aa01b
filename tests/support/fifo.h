#pragma once
// A FIFO that nobody writes to, for tests that code refuses it at once rather than waiting for a
// peer that never comes. Should the code under test wait all the same, the FIFO's ends are opened
// after a bound, which lets a waiting open go on (a read then finds nothing); the fault then shows
// as a failed check instead of a test that never ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace test_support {

class UnwrittenFifo {
 public:
  // How long the code under test may wait on the FIFO before it is let go: far longer than a
  // refusal takes on any machine, and shorter than the steps of the end-to-end tests may wait.
  static constexpr std::chrono::seconds kRescueAfter{20};

  // Makes the FIFO at `path`; a failure fails the running test.
  explicit UnwrittenFifo(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "cannot make a FIFO at " << path_;
    rescuer_ = std::thread([this] { rescue(); });
  }
  ~UnwrittenFifo() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    rescuer_.join();
  }
  UnwrittenFifo(const UnwrittenFifo&) = delete;
  UnwrittenFifo& operator=(const UnwrittenFifo&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string string() const { return path_.string(); }
  // Whether the bound passed while the FIFO was still in use: the code under test waited on it.
  // Checks that need the refusal to be immediate, not only its answer, ask this.
  [[nodiscard]] bool waited_on() const { return waited_on_; }

 private:
  // After the bound, lets whatever waits on the FIFO go on, again and again until the FIFO is
  // dropped.
  void rescue() {
    std::unique_lock lock(mutex_);
    const auto dropped = [this] { return done_; };
    if (changed_.wait_for(lock, kRescueAfter, dropped)) return;
    waited_on_ = true;
    // A reader held open lets a writer that waits in its open go on, and takes what it writes.
    const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (!changed_.wait_for(lock, std::chrono::milliseconds(20), dropped)) {
      // A writer opened and closed lets a reader that waits in its open go on to an empty read.
      const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    if (reader >= 0) ::close(reader);
  }

  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::atomic<bool> waited_on_ = false;
  std::thread rescuer_;
};

}  // namespace test_support
