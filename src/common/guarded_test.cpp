/*
 * Tests that drive guarded::Mutex as callers do and check what later lock() and read() calls
 * answer. They cover poisoning by an exception leaving a guard's scope, by poison() and from
 * another thread; exceptions caught inside the scope or already in flight; the Poisoning::off
 * variant; readers sharing the lock; and waiting with the lock let go.
 */
#include "common/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using guarded::Poisoning;

TEST(GuardedMutex, FailureWhileHeldPoisonsTheLock) {
  guarded::Mutex<std::vector<int>> lock;
  {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    (*guard)->push_back(1);
  }
  try {
    auto guard = lock.lock();
    (*guard)->push_back(2);
    // This throw passes the guard's destructor with uncaught_exceptions() one above the count it
    // took when built, so the lock is poisoned even though push_back(2) had finished.
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  auto again = lock.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  auto reader = lock.read();
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error(), "poisoned lock: another task failed inside");
}

TEST(GuardedMutex, ExceptionsCaughtInsideDoNotPoison) {
  guarded::Mutex<int> lock(0);
  {
    auto guard = lock.lock();
    try {
      // Caught before the guard ends, so at its destruction the uncaught count equals the one it
      // recorded and nothing is poisoned.
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
    **guard = 5;
  }
  // A guard taken while another exception is already in flight (in a destructor during
  // unwinding) is not blamed for it.
  try {
    struct Cleanup {
      guarded::Mutex<int>& lock;
      ~Cleanup() {
        // Taken during unwinding, this guard records one uncaught exception already; on leaving,
        // the count is still one, not greater, so the lock stays usable and the value goes from 5
        // to 6.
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

TEST(GuardedMutex, ExplicitPoison) {
  guarded::Mutex<int> lock;
  // The temporary guard poisons the lock and is destroyed at the end of this line, releasing it
  // before the next lock().
  lock.lock()->poison();
  EXPECT_EQ(lock.lock().error(), guarded::kPoisonedLock);
}

TEST(GuardedMutex, FailureOnAnotherThreadPoisonsForEveryone) {
  guarded::Mutex<int> lock(0);
  std::thread worker([&lock] {
    try {
      auto guard = lock.lock();
      **guard = 1;
      throw std::runtime_error("disk full");
    } catch (const std::runtime_error&) {
    }
  });
  worker.join();
  EXPECT_EQ(lock.lock().error(), "poisoned lock: another task failed inside");
}

TEST(GuardedMutex, WithoutPoisoningAFailedHolderLeavesTheLockUsable) {
  guarded::Mutex<std::vector<int>, Poisoning::off> lock;
  try {
    auto guard = lock.lock();
    guard->push_back(1);
    throw std::runtime_error("after a whole change");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(*lock.read(), std::vector<int>{1});
  lock.lock()->push_back(2);
  EXPECT_EQ(*lock.read(), (std::vector<int>{1, 2}));
}

TEST(GuardedMutex, ReadersHoldTheLockTogether) {
  // Each reader waits, holding its guard, until the other holds one too: with an exclusive
  // read neither would ever see the other and the test would not end.
  guarded::Mutex<int, Poisoning::off> lock(7);
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  auto reader = [&] {
    auto guard = lock.read();
    std::unique_lock count(mutex);
    ++holding;
    changed.notify_all();
    // Each reader waits here still holding its read guard, so the second can only get this far if
    // read() shares the lock.
    changed.wait(count, [&] { return holding == 2; });
    return *guard;
  };
  int other = 0;
  std::thread second([&] { other = reader(); });
  EXPECT_EQ(reader(), 7);
  second.join();
  EXPECT_EQ(other, 7);
}

TEST(GuardedMutex, WaitingLetsGoOfTheLockUntilTheValueIsReady) {
  guarded::Mutex<std::vector<int>> lock;
  std::condition_variable_any changed;
  std::thread producer([&] {
    for (int i = 1; i <= 3; ++i) {
      (*lock.lock())->push_back(i);
      changed.notify_all();
    }
  });
  {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    // wait() lets go of the lock so the producer can push; each time it wakes, the predicate sees
    // the vector with the lock held.
    guard->wait(changed, [](const std::vector<int>& values) { return values.size() == 3; });
    EXPECT_EQ(**guard, (std::vector<int>{1, 2, 3}));
  }
  producer.join();

  // A wait whose value never becomes ready ends when its time is up, with the lock held.
  auto guard = lock.lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(guard->wait_for(changed, std::chrono::milliseconds(1),
                               [](const std::vector<int>& values) { return values.empty(); }));
  (*guard)->clear();
}

}  // namespace
