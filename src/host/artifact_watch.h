#pragma once
// Telling a document window that a file it has open changed on disk. Each window names the whole
// set of files it wants watched; the directories holding them are watched (not recursively) by
// one inotify watcher per window, running its own thread, and every relevant change sends the
// window "artifact-files-changed" with a null payload. The page then compares fingerprints to
// find out what changed.
#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "webview/scope.h"

namespace wv {
class App;
}

namespace artifact_watch {

inline constexpr std::string_view kChangedEvent = "artifact-files-changed";

// How a notification is sorted.
enum class EventKind { access, create, modify, rename, remove, other };

// One event of the watcher. `rescan` marks a queue overflow: events were lost.
struct WatchEvent {
  EventKind kind = EventKind::other;
  std::vector<std::string> paths;
  bool rescan = false;
};

// What the watcher's thread reports: an event, or an error in its place.
struct Report {
  std::optional<WatchEvent> event;
  std::optional<std::string> error;
};

// The parent directory in canonical form joined with the file name; the parent as written when
// it cannot be canonicalised; the path unchanged when it has no parent or no file name.
[[nodiscard]] std::string watch_path(const std::string& path);

// Whether an event concerns a watched file (the file itself or a directory above it).
[[nodiscard]] bool relevant(const WatchEvent& event, const std::set<std::string>& files);

// One inotify instance with its reading thread. Directories are watched non-recursively.
class DirectoryWatcher {
 public:
  using Handler = std::function<void(const Report&)>;
  // Starts the thread; every report goes to `handler` on that thread, one at a time.
  [[nodiscard]] static std::expected<std::unique_ptr<DirectoryWatcher>, std::string> start(
      Handler handler);
  // Stops and joins the thread; no report is delivered after this returns.
  ~DirectoryWatcher();
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  [[nodiscard]] std::expected<void, std::string> watch(const std::string& directory);
  void unwatch(const std::string& directory);

 private:
  struct Impl;
  explicit DirectoryWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends the change notice to the watcher's window.
using Notify = std::function<void()>;

// The state one window's watcher shares with its event handler.
struct SharedFiles {
  // The watched files. A replacement that failed half-way poisons the lock; the handler then
  // stays silent and the next sync answers the poisoned-lock text.
  guarded::Mutex<std::set<std::string>> files;
  std::atomic<bool> needs_rebuild{false};
};

// The event handler: sorts one report and notifies the window when it matters.
void on_artifact_event(const Report& report, SharedFiles& shared, const Notify& notify);

// The watching of one window label.
class ArtifactWatcher {
 public:
  ArtifactWatcher() : shared_(std::make_shared<SharedFiles>()) {}

  // Makes the watched set `files` (normalised paths): watches the directories that hold them,
  // ends the watches no longer needed and starts a new watcher when a rebuild is due. An empty
  // set stops watching. Directories that cannot be watched are reported together, joined by
  // "; ", while the others stay watched.
  [[nodiscard]] std::expected<void, std::string> sync(std::set<std::string> files,
                                                      const Notify& notify);

  [[nodiscard]] bool running() const { return watcher_ != nullptr; }
  [[nodiscard]] const std::set<std::string>& watched_directories() const {
    return watched_directories_;
  }

 private:
  std::unique_ptr<DirectoryWatcher> watcher_;
  std::shared_ptr<SharedFiles> shared_;
  std::set<std::string> watched_directories_;
};

// The managed state: every window label's watcher under one lock.
class ArtifactWatchState {
 public:
  guarded::Mutex<std::map<std::string, ArtifactWatcher>> watchers;
};

// The work of `watch_artifact_files` for the window `label`: every path must be absolute and
// allowed by the file-system scope where the kernel reaches it, else nothing changes. `notify`
// sends the window the change notice; it is kept by a watcher that starts now.
[[nodiscard]] std::expected<void, std::string> watch_artifact_files(
    ArtifactWatchState& state, const wv::FileScope& scope, const std::string& label,
    const std::vector<std::string>& paths, const Notify& notify);

// Drops the watcher of a destroyed window: its thread ends and no notice follows.
void forget_window(ArtifactWatchState& state, const std::string& label);
// The same through the application's registered `ArtifactWatchState` (nothing happens without
// one). The window-event handler calls this when a document window is destroyed.
void forget_window(const wv::App& app, std::string_view label);

}  // namespace artifact_watch
