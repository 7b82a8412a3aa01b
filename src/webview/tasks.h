#pragma once
// The task runtime: a fixed pool of task threads, where commands that run as tasks live, and a
// growing pool of blocking workers, where file, network and process work runs so that it never
// holds a task thread or the main thread. A job that fails (throws) never takes its thread down:
// its failure becomes text that the waiting side receives as an error.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/guarded.h"

namespace wv {

// Prefix of the text that a failed job leaves: "a background task failed: <what>".
inline constexpr const char* kTaskFailed = "a background task failed: ";
// The text of a job that was dropped without running (its pool shut down first).
inline constexpr const char* kTaskCancelled = "a background task was cancelled";

// The text of the exception held in `error`.
[[nodiscard]] std::string failure_text(const std::exception_ptr& error);

// The result of a job, waited for once.
template <class T>
class Join {
 public:
  Join() = default;
  explicit Join(std::future<T> future) : future_(std::move(future)) {}

  // Waits for the job; its value, or the text of its failure or cancellation.
  [[nodiscard]] std::expected<T, std::string> wait() {
    try {
      if constexpr (std::is_void_v<T>) {
        future_.get();
        return {};
      } else {
        return future_.get();
      }
    } catch (const std::future_error&) {
      return std::unexpected(std::string(kTaskCancelled));
    } catch (...) {
      return std::unexpected(std::string(kTaskFailed) + failure_text(std::current_exception()));
    }
  }

 private:
  std::future<T> future_;
};

// A pool of threads taking jobs in order.
class ThreadPool {
 public:
  // `min_threads` start at once; more start on demand up to `max_threads` when every thread is
  // busy. `name` names the threads (at most 15 characters show).
  ThreadPool(std::string name, std::size_t min_threads, std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a job with no result; a job that throws writes a diagnostic and the pool goes on.
  // Returns false (and drops the job) after shutdown.
  bool post(std::function<void()> job);

  // Queues a job and hands back its result.
  template <class F>
  auto spawn(F&& job) -> Join<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
    Join<R> join(task->get_future());
    post([task] { (*task)(); });
    return join;
  }

  // How many of the pool's threads are running a job now.
  [[nodiscard]] std::size_t busy() const;

  // Marks the job that the calling thread runs as one that a `shutdown` with a grace lets finish,
  // however long past the grace it takes: a write in place into a user's file, which an end of
  // the process in its middle would leave part new and part old. The wait for a marked job has no
  // limit: a write into a file on a hung network or FUSE file system blocks as a read does, and
  // the shutdown waits as long. A job that waits for something other than its own write (a peer,
  // a FIFO) must not be marked. False once a `shutdown` of the thread's pool has given up on the
  // jobs still running: the process may end at any moment then, so the job must not begin its
  // work. A thread that no pool runs is never given up on, and is answered true.
  [[nodiscard]] static bool current_job_must_finish();

  // What `shutdown` does with the jobs that no thread has begun.
  enum class Queued {
    finish,  // they run first
    cancel,  // they are dropped unrun: a spawned job's `Join` answers `kTaskCancelled`, and a
             // posted job's holder sees it destroyed (a command's caller is answered an error)
  };
  // Stops taking jobs (`post` answers false from now on) and, with `Queued::cancel`, drops the
  // queued ones, without waiting for any thread. Idempotent; `shutdown` does it first.
  void stop_taking(Queued queued);
  // Stops taking jobs, finishes or drops the queued ones and joins every thread. Idempotent.
  void shutdown(Queued queued = Queued::finish);
  // The same, but waits for the threads for at most `grace`, and past it only for the jobs
  // marked by `current_job_must_finish`: true when every thread has ended and been joined. False
  // when a job still runs then (one blocked in the kernel on a file nobody will ever answer, say);
  // its threads are left running, no job is marked any more, and a later `shutdown` or the
  // destructor joins them.
  [[nodiscard]] bool shutdown(Queued queued, std::chrono::milliseconds grace);

 private:
  struct Queue {
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    std::size_t running = 0;      // threads started whose `worker` has not returned
    std::size_t must_finish = 0;  // jobs running now that `current_job_must_finish` marked
    bool stopping = false;
    bool abandoned = false;  // a `shutdown` gave up on the jobs still running
  };
  // The pool whose worker the calling thread is, and whether the job it runs now is marked.
  struct Current {
    ThreadPool* pool = nullptr;
    bool must_finish = false;
  };
  static thread_local Current* current_;

  void worker();
  void start_thread(Queue& queue);
  bool stop(Queued queued, std::optional<std::chrono::milliseconds> grace);

  std::string name_;
  std::size_t max_threads_;
  // Each change is one step that happens whole or not at all; a job that fails runs outside the
  // lock.
  guarded::Mutex<Queue, guarded::Poisoning::off> queue_;
  std::condition_variable_any wake_;
  std::condition_variable_any ended_;  // a thread's `worker` returned
};

}  // namespace wv
