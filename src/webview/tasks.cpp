#include "webview/tasks.h"

#include <pthread.h>

#include <cstdio>

#include "common/diagnostic.h"

namespace wv {

std::string failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

ThreadPool::ThreadPool(std::string name, std::size_t min_threads, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(std::max<std::size_t>(max_threads, 1)) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < min_threads && i < max_threads_; ++i) start_thread();
}

ThreadPool::~ThreadPool() {
  shutdown();
}

void ThreadPool::start_thread() {
  threads_.emplace_back([this] { worker(); });
  pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
}

bool ThreadPool::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(job));
  // Start another thread when every existing one is busy, so a job never waits behind jobs
  // that block for long (file, network, process work) while the pool may still grow.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) start_thread();
  wake_.notify_one();
  return true;
}

void ThreadPool::worker() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping and drained
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (...) {
      diagnostic::line("webview", "a job of the " + name_ +
                                      " pool failed: " + failure_text(std::current_exception()));
    }
  }
}

void ThreadPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
}

}  // namespace wv
