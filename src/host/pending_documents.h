#pragma once
// Documents that reach the program from outside the page's own open flow: the program's command
// line and the command lines of later launches. They wait in `PendingDocuments` until the page
// takes them; taking a path grants it into the file-system scope, so the page may read it.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "webview/app.h"

namespace pending_documents {

inline constexpr const char* kOpenDocuments = "desktop:open-documents";

// The managed state: the queued paths, exactly as they arrived, in arrival order.
class PendingDocuments {
 public:
  PendingDocuments() = default;
  explicit PendingDocuments(std::vector<std::string> launch_documents)
      : paths_(std::move(launch_documents)) {}

  // Appends `paths` in order; with a poisoned lock they are dropped silently.
  void extend(const std::vector<std::string>& paths);
  // Moves every queued path out, leaving the queue empty; a poisoned lock answers nothing and
  // leaves the queue as it is.
  [[nodiscard]] std::vector<std::string> take();

  // The lock itself, for tests that poison it.
  [[nodiscard]] guarded::Mutex<std::vector<std::string>>& lock() { return paths_; }

 private:
  guarded::Mutex<std::vector<std::string>> paths_;
};

// Grants exactly `path` into the file-system scope. A grant that fails is reported as
// "could not allow <path>: <error>" on standard error and otherwise ignored.
void allow_document(const wv::App& app, std::string_view path);

// The work of a second launch, with its effects passed in so tests can watch them: queues the
// launch documents of `args`, asks `bring_main_forward` to show, unminimize and focus `main`, and
// emits "desktop:open-documents" (payload null) to every window, also when nothing was queued.
void handle_second_launch(PendingDocuments& pending, const std::vector<std::string>& args,
                          const std::function<void()>& bring_main_forward, wv::EventSink& events);

// The hand-over handler of the single-instance plugin. The working directory is not used:
// relative paths are queued as they are.
void on_second_launch(wv::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace pending_documents
