#pragma once
// The application layer over GTK 3 and WebKitGTK 4.1: the application handle with its run loop
// and run events, managed state, main-thread posting and its windows. Commands, plugins and the
// builder have headers of their own. No GTK or WebKit type appears here, so code above this layer
// is built and tested without a display.
//
// Threads: the main thread runs the GTK loop and makes every GTK and WebKit call. Members marked
// "any thread" may be called from anywhere; everything else belongs to the main thread (use
// `App::post` or `App::run_on_main` from elsewhere).
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "webview/events.h"
#include "webview/paths.h"
#include "webview/scope.h"
#include "webview/state.h"
#include "webview/tasks.h"
#include "webview/window.h"
#include "webview/windows_view.h"

namespace wv {

namespace detail {
struct AppCore;
}  // namespace detail

// ---- run loop ------------------------------------------------------------------------------

enum class RunEvent {
  ready,           // the loop runs; the setup step has just run
  exit_requested,  // the last window went away or `App::exit` was called
  exit,            // the loop has ended; clean up now
};
using RunEventHook = std::function<void(App& app, RunEvent event)>;
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;

// ---- application ---------------------------------------------------------------------------

// A handle of the application: copyable and cheap; copies share everything.
class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  // Any thread.
  [[nodiscard]] const std::string& identifier() const;
  [[nodiscard]] const std::string& product_name() const;
  [[nodiscard]] const std::string& version() const;
  [[nodiscard]] StateRegistry& states() const;
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return states().manage<T>(std::move(value));
  }
  template <class T, class... A>
  bool manage_new(A&&... args) const {
    return states().manage_new<T>(std::forward<A>(args)...);
  }
  template <class T>
  [[nodiscard]] T& state() const {
    return states().state<T>();
  }
  template <class T>
  [[nodiscard]] T* try_state() const {
    return states().try_state<T>();
  }
  [[nodiscard]] EventSink& events() const;
  [[nodiscard]] const WindowsView& windows_view() const;
  [[nodiscard]] FileScope& file_scope() const;
  [[nodiscard]] AssetScope& asset_scope() const;
  [[nodiscard]] const PathResolver& paths() const;
  [[nodiscard]] ThreadPool& tasks() const;
  [[nodiscard]] ThreadPool& blocking() const;
  template <class F>
  auto spawn_blocking(F&& job) const {
    return blocking().spawn(std::forward<F>(job));
  }

  // Queues `job` to run on the main thread; false (job dropped) once the loop has stopped.
  bool post(std::function<void()> job) const;
  // Runs `job` on the main thread and waits for its result (at once when called there). Fails
  // with "the event loop has stopped" when the loop ends before the job ran, or with the job's
  // failure text.
  template <class F>
  [[nodiscard]] auto run_on_main(F&& job) const
      -> std::expected<std::invoke_result_t<F>, std::string> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
    Join<R> join(task->get_future());
    if (on_main_thread()) {
      (*task)();
    } else if (!post([task] { (*task)(); })) {
      return std::unexpected(std::string(kLoopStopped));
    }
    // Only the queued job may keep the task alive: when the loop ends before running it, dropping
    // the job then breaks the promise, and the wait below ends instead of blocking for ever.
    task.reset();
    auto result = join.wait();
    if (!result && result.error() == kTaskCancelled)
      return std::unexpected(std::string(kLoopStopped));
    return result;
  }
  static constexpr const char* kLoopStopped = "the event loop has stopped";
  [[nodiscard]] static bool on_main_thread();

  // Ends the loop (any thread); `run` then returns `code`.
  void exit(int code = 0) const;
  // Ends the loop and starts the program again after the clean-up (any thread).
  void restart() const;

  // Main thread.
  [[nodiscard]] std::expected<Window, std::string> create_window(WindowConfig config) const;
  [[nodiscard]] std::optional<Window> window(std::string_view label) const;
  [[nodiscard]] std::vector<Window> windows() const;
  // Every monitor of the display, in the display server's order.
  [[nodiscard]] std::vector<Monitor> available_monitors() const;

  // Runs the loop until the program ends: calls the setup step once the loop is ready (a failure
  // stops the program with "Failed to setup app: " and the error), reports the run events, and
  // after the Exit event runs the plugins' and the layer's clean-up and, when requested, starts
  // the program again; a stop signal that comes before the restart turns it into an exit. Returns
  // the exit code. The single-instance claim is held until the jobs are done with. Jobs still
  // running a few seconds into the clean-up do not hold the program, except a write into a user's
  // file, which is waited for however long it blocks: the process then ends itself, with that exit
  // code, once the standard streams are flushed.
  int run(RunEventHook on_run_event) const;

  [[nodiscard]] const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace wv
