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
  auto queue = queue_.lock();
  for (std::size_t i = 0; i < min_threads && i < max_threads_; ++i) start_thread(*queue);
}

ThreadPool::~ThreadPool() {
  shutdown();
}

void ThreadPool::start_thread(Queue& queue) {
  queue.threads.emplace_back([this] { worker(); });
  ++queue.running;
  pthread_setname_np(queue.threads.back().native_handle(), name_.substr(0, 15).c_str());
}

bool ThreadPool::post(std::function<void()> job) {
  auto queue = queue_.lock();
  if (queue->stopping) return false;
  queue->jobs.push_back(std::move(job));
  // Start another thread when every existing one is busy, so a job never waits behind jobs
  // that block for long (file, network, process work) while the pool may still grow.
  if (queue->idle < queue->jobs.size() && queue->threads.size() < max_threads_) {
    start_thread(*queue);
  }
  wake_.notify_one();
  return true;
}

void ThreadPool::worker() {
  for (;;) {
    std::function<void()> job;
    {
      auto queue = queue_.lock();
      ++queue->idle;
      queue.wait(wake_, [](const Queue& now) { return now.stopping || !now.jobs.empty(); });
      --queue->idle;
      if (queue->jobs.empty()) {  // stopping and drained
        --queue->running;
        ended_.notify_all();
        return;
      }
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    try {
      job();
    } catch (...) {
      diagnostic::line("webview", "a job of the " + name_ +
                                      " pool failed: " + failure_text(std::current_exception()));
    }
  }
}

std::size_t ThreadPool::busy() const {
  auto queue = queue_.read();
  return queue->threads.size() - std::min(queue->idle, queue->threads.size());
}

void ThreadPool::shutdown(Queued queued) {
  (void)stop(queued, std::nullopt);
}

bool ThreadPool::shutdown(Queued queued, std::chrono::milliseconds grace) {
  return stop(queued, grace);
}

bool ThreadPool::stop(Queued queued, std::optional<std::chrono::milliseconds> grace) {
  std::deque<std::function<void()>> dropped;
  {
    auto queue = queue_.lock();
    queue->stopping = true;
    if (queued == Queued::cancel) dropped.swap(queue->jobs);
  }
  wake_.notify_all();
  // Destroyed outside the lock: a dropped job's holder may answer its caller right away.
  dropped.clear();
  // A thread cannot be joined with a time limit, so the wait is for the count of threads still in
  // `worker`; once it is zero, each join only collects a thread that has already returned.
  std::vector<std::thread> threads;
  {
    auto queue = queue_.lock();
    const auto all_ended = [](const Queue& now) { return now.running == 0; };
    if (grace) {
      if (!queue.wait_for(ended_, *grace, all_ended)) return false;
    } else {
      queue.wait(ended_, all_ended);
    }
    threads.swap(queue->threads);
  }
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
  return true;
}

}  // namespace wv
