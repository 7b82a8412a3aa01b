/*
 * Tests the poisoning lock, the state registry and the thread pool. A guard poisons the lock only
 * when an exception that began after it was taken leaves its scope, or when poison() is called;
 * from then on every lock() answers the poisoned text. Pool jobs hand back results or failure
 * texts through Join, the pool grows so blocking jobs run at once, and shutdown runs queued jobs
 * unless told to cancel them.
 */
#include "webview/sync.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "webview/state.h"
#include "webview/tasks.h"

namespace {

TEST(Mutex, FailureWhileHeldPoisonsTheLock) {
  wv::Mutex<std::vector<int>> lock;
  {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    (*guard)->push_back(1);
  }
  try {
    auto guard = lock.lock();
    (*guard)->push_back(2);
    // This unwinding destroys the guard with one more exception in flight than when it was taken,
    // so the lock is poisoned even though 2 was already pushed.
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  auto again = lock.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

TEST(Mutex, ExceptionsCaughtInsideDoNotPoison) {
  wv::Mutex<int> lock(0);
  {
    auto guard = lock.lock();
    try {
      // Thrown and caught while the guard lives, so at the guard's end the in-flight count is back
      // to where it was and nothing is poisoned.
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
    **guard = 5;
  }
  // A guard taken while another exception is already in flight (in a destructor during
  // unwinding) is not blamed for it.
  try {
    struct Cleanup {
      wv::Mutex<int>& lock;
      ~Cleanup() {
        // Taken during the outer throw's unwinding, so this guard sees the same in-flight count at
        // its start and end: no poison, and the value goes from 5 to 6.
        auto guard = lock.lock();
        if (guard) **guard += 1;
      }
    } cleanup{lock};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  auto guard = lock.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 6);
}

TEST(Mutex, ExplicitPoison) {
  wv::Mutex<int> lock;
  lock.lock()->poison();
  EXPECT_EQ(lock.lock().error(), wv::kPoisonedLock);
}

TEST(Mutex, FailureOnAWorkerPoisonsForEveryone) {
  wv::Mutex<int> lock(0);
  wv::ThreadPool pool("test", 1, 1);
  auto join = pool.spawn([&lock] {
    auto guard = lock.lock();
    **guard = 1;
    // The guard poisons the lock while unwinding, before the packaged task stores the failure for
    // the waiter.
    throw std::runtime_error("disk full");
  });
  auto result = join.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "a background task failed: disk full");
  EXPECT_EQ(lock.lock().error(), "poisoned lock: another task failed inside");
}

namespace states {
struct Registered {
  int value = 7;
};
struct NeverRegistered {};
}  // namespace states

TEST(StateRegistry, FirstRegistrationStays) {
  wv::StateRegistry registry;
  EXPECT_EQ(registry.try_state<states::Registered>(), nullptr);
  EXPECT_TRUE(registry.manage_new<states::Registered>());
  EXPECT_FALSE(registry.manage(std::make_shared<states::Registered>(states::Registered{9})));
  EXPECT_EQ(registry.state<states::Registered>().value, 7);
}

TEST(StateRegistry, Texts) {
  EXPECT_EQ(wv::state_before_manage_text(typeid(states::NeverRegistered)),
            "state() called before manage() for (anonymous namespace)::states::NeverRegistered");
  EXPECT_EQ(wv::state_not_managed_text("state", "take_pending_documents"),
            "state not managed for field `state` on command `take_pending_documents`: register "
            "the state before the page can call the command");
}

TEST(StateRegistryDeathTest, StateBeforeManageStopsTheProgram) {
  wv::StateRegistry registry;
  EXPECT_EXIT((void)registry.state<states::NeverRegistered>(), testing::ExitedWithCode(101),
              "state\\(\\) called before manage\\(\\) for .*NeverRegistered");
}

TEST(ThreadPool, ResultsFailuresAndCancellation) {
  wv::ThreadPool pool("test", 0, 4);
  EXPECT_EQ(pool.spawn([] { return 41 + 1; }).wait().value(), 42);
  // An int is not a std::exception, so its text is the fixed unknown failure.
  EXPECT_EQ(pool.spawn([]() -> int { throw 5; }).wait().error(),
            "a background task failed: unknown failure");
  EXPECT_TRUE(pool.spawn([] {}).wait());
  pool.shutdown();
  // post refuses the job after shutdown, and the packaged task is destroyed unrun, which breaks
  // its future into the cancelled answer.
  EXPECT_EQ(pool.spawn([] { return 1; }).wait().error(), "a background task was cancelled");
}

TEST(ThreadPool, GrowsSoBlockedJobsDoNotStarveEachOther) {
  // Eight jobs that each wait for all eight to have started finish only if the pool runs them
  // at once; a pool stuck at fewer threads would never return.
  wv::ThreadPool pool("test", 0, 8);
  std::mutex mutex;
  std::condition_variable all_started;
  int started = 0;
  std::vector<wv::Join<int>> joins;
  for (int i = 0; i < 8; ++i) {
    // post starts a thread whenever idle threads are fewer than queued jobs, up to 8, so each of
    // these jobs gets its own thread.
    joins.push_back(pool.spawn([&, i] {
      std::unique_lock lock(mutex);
      ++started;
      all_started.notify_all();
      all_started.wait(lock, [&] { return started == 8; });
      return i;
    }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(joins[i].wait().value(), i);
}

TEST(ThreadPool, ShutdownFinishesQueuedJobs) {
  std::atomic<int> done = 0;
  {
    wv::ThreadPool pool("test", 1, 1);
    // With one thread most jobs are still queued at shutdown; the default finish lets the worker
    // drain all 50 before it returns.
    for (int i = 0; i < 50; ++i) pool.post([&done] { ++done; });
    pool.shutdown();
  }
  EXPECT_EQ(done, 50);
}

}  // namespace
