/*
 * Lets a test run a step of its own just before one chosen path is unlinked, using the linker's
 * unlink wrapping. arm sets the path and the step, and the first matching unlink takes the step,
 * runs it and then sets ran.
 */
#include "support/unlink_hook.h"

#include <atomic>
#include <mutex>
#include <utility>

extern "C" int __real_unlink(const char* path);
extern "C" int __wrap_unlink(const char* path);

namespace test_support::unlink_hook {

namespace {

struct Hook {
  std::mutex mutex;
  std::string path;
  std::function<void()> step;
  std::atomic<bool> ran = false;
};

Hook& hook() {
  static Hook the_hook;
  return the_hook;
}

}  // namespace

void arm(std::string path, std::function<void()> step) {
  Hook& h = hook();
  std::lock_guard held(h.mutex);
  h.path = std::move(path);
  h.step = std::move(step);
  h.ran = false;
}

bool ran() {
  return hook().ran.load();
}

}  // namespace test_support::unlink_hook

extern "C" int __wrap_unlink(const char* path) {
  using namespace test_support::unlink_hook;
  auto& h = hook();
  std::function<void()> step;
  {
    std::lock_guard held(h.mutex);
    // Taken out under the lock so it runs once, and run outside the lock so the step may itself
    // unlink or arm.
    if (h.step && path && h.path == path) step = std::exchange(h.step, nullptr);
  }
  if (step) {
    step();
    h.ran = true;
  }
  return __real_unlink(path);
}
