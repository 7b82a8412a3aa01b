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

thread_local ThreadPool::Current* ThreadPool::current_ = nullptr;

bool ThreadPool::current_job_must_finish() {
  Current* current = current_;
  if (current == nullptr) return true;
  auto queue = current->pool->queue_.lock();
  if (queue->abandoned) return false;
  if (!current->must_finish) {
    current->must_finish = true;
    ++queue->must_finish;
  }
  return true;
}

void ThreadPool::worker() {
  Current current{this};
  current_ = &current;
  for (;;) {
    std::function<void()> job;
    {
      auto queue = queue_.lock();
      // The mark of the job that just ended goes in the same step as this thread's end when the
      // pool is stopping, so a shutdown that sees no marked job left also sees this thread gone.
      if (current.must_finish) {
        current.must_finish = false;
        --queue->must_finish;
        ended_.notify_all();
      }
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

void ThreadPool::stop_taking(Queued queued) {
  std::deque<std::function<void()>> dropped;
  {
    auto queue = queue_.lock();
    queue->stopping = true;
    if (queued == Queued::cancel) dropped.swap(queue->jobs);
  }
  wake_.notify_all();
  // Destroyed outside the lock: a dropped job's holder may answer its caller right away.
  dropped.clear();
}

bool ThreadPool::stop(Queued queued, std::optional<std::chrono::milliseconds> grace) {
  stop_taking(queued);
  // A thread cannot be joined with a time limit, so the wait is for the count of threads still in
  // `worker`; once it is zero, each join only collects a thread that has already returned.
  std::vector<std::thread> threads;
  const auto all_ended = [](const Queue& now) { return now.running == 0; };
  std::size_t marked = 0;
  {
    auto queue = queue_.lock();
    if (!grace) {
      queue.wait(ended_, all_ended);
    } else if (!queue.wait_for(ended_, *grace, all_ended)) {
      marked = queue->must_finish;
      if (marked == 0) {
        queue->abandoned = true;
        return false;
      }
    }
    if (marked == 0) threads.swap(queue->threads);
  }
  if (marked > 0) {
    // Said before the wait, which is as long as the marked jobs take, so that a stop that seems
    // slow to the user has its reason on standard error.
    diagnostic::line("webview", "waiting for " + std::to_string(marked) + " job(s) of the " +
                                    name_ + " pool that must finish, such as a file write");
    auto queue = queue_.lock();
    queue.wait(ended_, [](const Queue& now) { return now.must_finish == 0; });
    // From here on no job begins work that must finish: the caller may end the process.
    queue->abandoned = true;
    if (!all_ended(*queue)) return false;
    threads.swap(queue->threads);
  }
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
  return true;
}

}  // namespace wv
