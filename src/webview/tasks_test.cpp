#include "webview/tasks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/guarded.h"

namespace {

TEST(ThreadPool, ResultsFailuresAndCancellation) {
  wv::ThreadPool pool("test", 0, 4);
  EXPECT_EQ(pool.spawn([] { return 41 + 1; }).wait().value(), 42);
  EXPECT_EQ(pool.spawn([]() -> int { throw 5; }).wait().error(),
            "a background task failed: unknown failure");
  EXPECT_TRUE(pool.spawn([] {}).wait());
  pool.shutdown();
  EXPECT_EQ(pool.spawn([] { return 1; }).wait().error(), "a background task was cancelled");
}

TEST(ThreadPool, GrowsSoBlockedJobsDoNotStarveEachOther) {
  // Eight jobs that each wait for all eight to have started finish only if the pool runs them
  // at once; a pool stuck at fewer threads would never return.
  wv::ThreadPool pool("test", 0, 8);
  guarded::Mutex<int, guarded::Poisoning::off> started(0);
  std::condition_variable_any all_started;
  std::vector<wv::Join<int>> joins;
  for (int i = 0; i < 8; ++i) {
    joins.push_back(pool.spawn([&, i] {
      auto count = started.lock();
      ++*count;
      all_started.notify_all();
      count.wait(all_started, [](int value) { return value == 8; });
      return i;
    }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(joins[i].wait().value(), i);
}

TEST(ThreadPool, ShutdownThatCancelsDropsQueuedJobsUnrun) {
  // One thread, held busy until the queued jobs are gone, so every later job is still queued when
  // the pool shuts down, and the held job ends only after the shutdown took the queue.
  std::atomic<int> ran = 0;
  wv::ThreadPool pool("test", 1, 1);
  std::promise<void> release;
  std::promise<void> busy;
  pool.post([&, hold = release.get_future().share()] {
    busy.set_value();
    hold.wait();
  });
  busy.get_future().wait();
  auto queued = pool.spawn([&] { return ++ran; });
  // Told when the last of the posted jobs is destroyed, which a cancelling shutdown does unrun.
  std::promise<void> dropped;
  auto gone = std::shared_ptr<void>(nullptr, [&dropped](void*) { dropped.set_value(); });
  for (int i = 0; i < 5; ++i) pool.post([&ran, gone] { ++ran; });
  gone.reset();
  std::thread releaser([&] {
    // A shutdown that kept the jobs would wait for the held one forever; the bound turns that
    // fault into jobs that run and a failed check rather than a hang.
    dropped.get_future().wait_for(std::chrono::seconds(30));
    release.set_value();
  });
  pool.shutdown(wv::ThreadPool::Queued::cancel);
  releaser.join();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(queued.wait().error(), "a background task was cancelled");
}

TEST(ThreadPool, ShutdownWithAGraceLeavesAJobBlockedInTheKernel) {
  // A job blocked reading a pipe that nobody writes to stands for a read of a FIFO or of a hung
  // mount: nothing in the program can end it. A second job is queued behind it.
  auto pipe = fd::make_pipe();
  ASSERT_TRUE(pipe);
  wv::ThreadPool pool("test", 1, 1);
  std::promise<void> reading;
  pool.post([&, fd = pipe->read_end.get()] {
    reading.set_value();
    char byte = 0;
    (void)::read(fd, &byte, 1);
  });
  reading.get_future().wait();
  auto queued = pool.spawn([] { return 1; });
  // Should the shutdown wait without bound, this writer ends the job after a while, so the fault
  // shows as a failed check rather than a hang.
  std::promise<void> returned;
  std::atomic<bool> released = false;
  std::thread releaser([&, returned_once = returned.get_future()] {
    if (returned_once.wait_for(std::chrono::seconds(30)) == std::future_status::timeout)
      released = true;
    (void)fd::write_all(pipe->write_end.get(), std::string_view("x"));
  });
  const bool ended = pool.shutdown(wv::ThreadPool::Queued::cancel, std::chrono::milliseconds(50));
  const bool released_before_return = released;
  returned.set_value();
  releaser.join();
  EXPECT_FALSE(released_before_return) << "the shutdown waited for the blocked job";
  EXPECT_FALSE(ended);
  // The queued job was dropped as before, and its caller answered.
  EXPECT_EQ(queued.wait().error(), "a background task was cancelled");
  // Once the job ends, a shutdown joins its thread.
  EXPECT_TRUE(pool.shutdown(wv::ThreadPool::Queued::cancel, std::chrono::seconds(30)));
  EXPECT_EQ(pool.busy(), 0U);
}

TEST(ThreadPool, ShutdownWithAGraceLetsMarkedJobsFinishThenRefusesMarks) {
  // Two jobs outlast a grace of nothing: one blocked in the kernel, unmarked, and one marked as a
  // job that must finish (a file write), which goes on only once the shutdown has begun.
  auto pipe = fd::make_pipe();
  ASSERT_TRUE(pipe);
  wv::ThreadPool pool("test", 2, 2);
  std::promise<void> reading;
  std::promise<bool> marked_after_abandon;
  pool.post([&, fd = pipe->read_end.get()] {
    reading.set_value();
    char byte = 0;
    (void)::read(fd, &byte, 1);
    marked_after_abandon.set_value(wv::ThreadPool::current_job_must_finish());
  });
  reading.get_future().wait();
  std::promise<bool> marked;
  std::promise<void> go;
  std::atomic<bool> written = false;
  pool.post([&, go_on = go.get_future().share()] {
    marked.set_value(wv::ThreadPool::current_job_must_finish());
    go_on.wait();
    written = true;
  });
  ASSERT_TRUE(marked.get_future().get());
  // The marked job goes on once the pool takes no more jobs, that is once the shutdown has begun
  // (the jobs posted until then are dropped unrun by it), and once that shutdown has returned or
  // has had a while to: a shutdown that returns before the job has finished is caught however
  // slowly the job would have gone on.
  std::promise<void> returned;
  std::thread releaser([&, returned_once = returned.get_future()] {
    while (pool.post([] {})) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)returned_once.wait_for(std::chrono::seconds(2));
    go.set_value();
  });
  const bool ended = pool.shutdown(wv::ThreadPool::Queued::cancel, std::chrono::milliseconds(0));
  const bool written_before_return = written;
  returned.set_value();
  releaser.join();
  EXPECT_TRUE(written_before_return) << "the shutdown left the marked job unfinished";
  EXPECT_FALSE(ended) << "the blocked job cannot have ended";
  // The pool has given up on its running jobs: a job that would begin work that must finish now
  // is told not to, as the process may end under it.
  ASSERT_TRUE(fd::write_all(pipe->write_end.get(), std::string_view("x")));
  EXPECT_FALSE(marked_after_abandon.get_future().get());
  EXPECT_TRUE(pool.shutdown(wv::ThreadPool::Queued::cancel, std::chrono::seconds(30)));
  // A thread that no pool runs is never given up on.
  EXPECT_TRUE(wv::ThreadPool::current_job_must_finish());
}

TEST(ThreadPool, ShutdownWithAGraceJoinsJobsThatEnd) {
  std::atomic<int> done = 0;
  wv::ThreadPool pool("test", 2, 2);
  for (int i = 0; i < 20; ++i) pool.post([&done] { ++done; });
  EXPECT_TRUE(pool.shutdown(wv::ThreadPool::Queued::finish, std::chrono::seconds(30)));
  EXPECT_EQ(done, 20);
  EXPECT_EQ(pool.busy(), 0U);
  EXPECT_FALSE(pool.post([] {}));
}

TEST(ThreadPool, BusyCountsTheThreadsRunningAJob) {
  wv::ThreadPool pool("test", 3, 3);
  guarded::Mutex<bool, guarded::Poisoning::off> released(false);
  std::condition_variable_any release;
  auto settles_at = [&](std::size_t count) {
    for (int i = 0; i < 2000 && pool.busy() != count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pool.busy() == count;
  };
  EXPECT_TRUE(settles_at(0));
  for (int i = 0; i < 2; ++i)
    pool.post([&] { released.lock().wait(release, [](bool value) { return value; }); });
  EXPECT_TRUE(settles_at(2));
  *released.lock() = true;
  release.notify_all();
  EXPECT_TRUE(settles_at(0));
  pool.shutdown();
  EXPECT_EQ(pool.busy(), 0U);
}

TEST(ThreadPool, ShutdownFinishesQueuedJobs) {
  std::atomic<int> done = 0;
  {
    wv::ThreadPool pool("test", 1, 1);
    for (int i = 0; i < 50; ++i) pool.post([&done] { ++done; });
    pool.shutdown();
  }
  EXPECT_EQ(done, 50);
}

}  // namespace
