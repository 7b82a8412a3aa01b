#pragma once
// Documents that reach the program from outside the page's own open flow: the program's command
// line and the command lines of later launches. They wait in `PendingDocuments` until the page
// takes them; taking a path grants it into the file-system scope, so the page may read it.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "webview/app.h"

namespace pending_documents {

inline constexpr const char* kOpenDocuments = "desktop:open-documents";

// The file in the application data directory where an ending program keeps the documents that
// later launches handed to it and the page never took, for the next program to open.
inline constexpr const char* kKeptDocumentsFile = "pending-documents.json";

// The managed state: the queued paths, exactly as they arrived, in arrival order.
class PendingDocuments {
 public:
  // The queue: first the program's own launch documents (`own` paths), then the documents that
  // the previous program kept and the page has not taken yet (`kept` paths), then those of later
  // launches.
  struct Queue {
    std::vector<std::string> paths;
    std::size_t own = 0;
    std::size_t kept = 0;
  };
  // What a take moved out, and whether the kept documents were among it.
  struct Taken {
    std::vector<std::string> paths;
    bool kept = false;
  };

  PendingDocuments() = default;
  explicit PendingDocuments(std::vector<std::string> launch_documents);

  // Appends `paths` in order; with a poisoned lock they are dropped silently.
  void extend(const std::vector<std::string>& paths);
  // Queues the documents kept by the previous program after the program's own launch documents;
  // with a poisoned lock they are dropped silently (their list stays for the next program).
  void queue_kept(const std::vector<std::string>& paths);
  // Moves every queued path out, leaving the queue empty; a poisoned lock answers nothing and
  // leaves the queue as it is.
  [[nodiscard]] Taken take_all();
  // The queued paths that later launches appended, in order, leaving the queue as it is; neither
  // the program's own launch documents nor the kept ones not taken yet, whose list still holds
  // them, are among them. A poisoned lock answers nothing.
  [[nodiscard]] std::vector<std::string> appended();

  // The lock itself, for tests that poison it.
  [[nodiscard]] guarded::Mutex<Queue>& lock() { return queue_; }

 private:
  guarded::Mutex<Queue> queue_;
};

// Grants exactly `path` into the file-system scope. A grant that fails is reported as
// "could not allow <path>: <error>" on standard error and otherwise ignored.
void allow_document(const wv::App& app, std::string_view path);

// The work of a second launch, with its effects passed in so tests can watch them: queues the
// launch documents of `args`, asks `bring_main_forward` to show, unminimize and focus `main`, and
// emits "desktop:open-documents" (payload null) to every window, also when nothing was queued.
void handle_second_launch(PendingDocuments& pending, const std::vector<std::string>& args,
                          const std::function<void()>& bring_main_forward, wv::EventSink& events);

// Adds `paths` to the documents kept in the data directory `dir` for the next program, after
// those kept there already; an empty list leaves the directory as it is. The file is replaced
// whole, so a reader finds the old list or the new one.
[[nodiscard]] std::expected<void, std::string> keep_documents(
    const std::string& dir, const std::vector<std::string>& paths);
// Reads the documents kept in the data directory `dir`: the paths, in order; none when there is
// no file. The list stays until the page has taken them (`forget_kept_documents`), so that a
// program that ends before then, even killed, leaves them to the next one. A file that is not a
// list of paths is refused, with the reason, and removed, since it can never be read.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_kept_documents(
    const std::string& dir);
// Removes the list of kept documents in `dir`, once the page has taken them; no list is no
// failure.
[[nodiscard]] std::expected<void, std::string> forget_kept_documents(const std::string& dir);

// Setup, before the page loads: queues the documents that the previous program kept, after the
// launch documents. A failure is reported on standard error.
void queue_kept_documents(const wv::App& app);
// The page's take: every queued path, each granted with `allow_document`. When the documents that
// the previous program kept are among them, their list goes now; a failure to remove it is
// reported on standard error.
[[nodiscard]] std::vector<std::string> take_documents(const wv::App& app,
                                                      PendingDocuments& pending);
// Exit, while this program still holds its data directory: keeps the documents that later
// launches handed over and the page has not taken, so that the next program opens them. A
// failure is reported on standard error.
void keep_untaken_documents(const wv::App& app);

// The hand-over handler of the single-instance plugin. The working directory is not used:
// relative paths are queued as they are. What it queued and the page has not taken when the
// program ends is kept for the next program (`keep_untaken_documents`).
void on_second_launch(wv::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace pending_documents
