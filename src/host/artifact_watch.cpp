/*
 * Watches the parent directories of a window's files with inotify and calls a notify callback when
 * a change may affect one of those files. A DirectoryWatcher owns an inotify descriptor and a
 * background thread. The thread polls that descriptor together with a stop eventfd, maps each
 * event's watch descriptor back to a directory, and hands a Report to a handler. on_artifact_event
 * is the handler that ArtifactWatcher::sync installs. It checks events against the shared file set
 * and flags a rebuild when events were lost or a directory above a file went away. sync then
 * applies the flag on its next call, recreating the watcher and adding or removing directory
 * watches to match the files' parents.
 */
#include "host/artifact_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iostream>
#include <thread>

#include "common/diagnostic.h"
#include "common/fd.h"
#include "common/file_paths.h"
#include "common/os_error.h"
#include "common/try.h"
#include "webview/app.h"

namespace artifact_watch {
namespace {

using fd::UniqueFd;

constexpr std::string_view kOutsideScope = "file is outside the authorized file scope";

// IN_ONLYDIR makes inotify_add_watch fail on anything that is not a directory. Open and
// close-write events are requested too, but relevant discards them.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_OPEN | IN_CLOSE_WRITE | IN_CREATE |
                                     IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;

// The first matching group wins, so a mask carrying both IN_DELETE and IN_MODIFY counts as remove.
EventKind kind_of(std::uint32_t mask) {
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return EventKind::remove;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return EventKind::rename;
  if (mask & IN_CREATE) return EventKind::create;
  if (mask & (IN_MODIFY | IN_ATTRIB)) return EventKind::modify;
  if (mask & (IN_OPEN | IN_CLOSE_WRITE)) return EventKind::access;
  return EventKind::other;
}

// stat follows links. The result is false when stat fails as well as when the path is not a
// directory.
bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// Only the parent is canonicalised, so a final component that is a link stays as given. An empty
// parent means ".". If canonicalisation fails, the unresolved parent is kept. A path that cannot
// be split is returned unchanged.
std::string watch_path(const std::string& path) {
  const auto parent = file_paths::parent(path);
  const auto name = file_paths::file_name(path);
  if (!parent || !name) return path;
  const auto canonical = file_paths::canonical(parent->empty() ? "." : *parent);
  return file_paths::join(canonical ? *canonical : *parent, *name);
}

// Access events never matter, and an overflow or a pathless event always does. Otherwise an event
// matters when a watched file starts with its normalised path, so an event on an enclosing
// directory also counts.
bool relevant(const WatchEvent& event, const std::set<std::string>& files) {
  if (event.kind == EventKind::access) return false;
  if (event.rescan || event.paths.empty()) return true;
  for (const auto& path : event.paths) {
    const std::string normalised = watch_path(path);
    for (const auto& file : files) {
      if (file_paths::starts_with(file, normalised)) return true;
    }
  }
  return false;
}

// ---- the inotify watcher ---------------------------------------------------------------------

struct DirectoryWatcher::Impl {
  UniqueFd inotify;
  // Being an eventfd, it becomes readable after the write and wakes the thread's poll.
  UniqueFd stop;  // an eventfd: written once to end the thread
  Handler handler;
  // The watched directories by descriptor and the descriptors by directory, which the thread
  // reads. Every change touches both maps; one that failed between them poisons the lock, and
  // the watcher then neither reports nor takes new directories.
  struct Watches {
    std::map<int, std::string> directories;
    std::map<std::string, int> descriptors;
  };
  guarded::Mutex<Watches> watches;
  std::thread thread;

  void run();
  void deliver(const inotify_event& event);
};

// Runs on the watcher thread for each raw record.
void DirectoryWatcher::Impl::deliver(const inotify_event& raw) {
  if (raw.mask & IN_IGNORED) {
    // The kernel dropped the watch (its directory went, or it was removed): forget it.
    auto held = watches.lock();
    if (!held) return;
    auto& [directories, descriptors] = **held;
    if (auto found = directories.find(raw.wd); found != directories.end()) {
      // The name entry is dropped only if it still holds this descriptor, since a later watch of
      // the same name may have replaced it.
      if (auto by_name = descriptors.find(found->second);
          by_name != descriptors.end() && by_name->second == raw.wd) {
        descriptors.erase(by_name);
      }
      directories.erase(found);
    }
    return;
  }
  Report report;
  WatchEvent event;
  // An overflow record belongs to no watch, so it is reported as a rescan with no path.
  if (raw.mask & IN_Q_OVERFLOW) {
    event.rescan = true;
  } else {
    event.kind = kind_of(raw.mask);
    std::string directory;
    {
      // The read lock ends before the handler runs, so the handler never runs while the watches
      // lock is held.
      auto held = watches.read();
      if (!held) return;
      auto found = (*held)->directories.find(raw.wd);
      if (found == (*held)->directories.end()) return;  // a watch that was just ended
      directory = found->second;
    }
    // A record with a name concerns an entry inside the directory. One without a name, such as
    // IN_DELETE_SELF, concerns the directory itself.
    event.paths.push_back(raw.len > 0 && raw.name[0] != '\0' ? file_paths::join(directory, raw.name)
                                                             : directory);
  }
  report.event = std::move(event);
  handler(report);
}

void DirectoryWatcher::Impl::run() {
  // Room for 16 records of the longest name. The alignment lets the records be read in place.
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
  while (true) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      handler(Report{std::nullopt, "file watcher stopped: " + os_error::last()});
      return;
    }
    // Stop is checked first, so events still queued once it is written are dropped.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t got = ::read(inotify.get(), buffer, sizeof buffer);
    if (got < 0) {
      // The inotify descriptor is non-blocking, so EAGAIN is only a wake with nothing to read.
      if (errno == EINTR || errno == EAGAIN) continue;
      // The watcher cannot go on; the window is told, and its next call rebuilds it.
      handler(Report{std::nullopt, "file watcher stopped: " + os_error::last()});
      return;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      deliver(*event);
      // Each record is a header followed by len name bytes, so this step lands on the next header.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

DirectoryWatcher::DirectoryWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<DirectoryWatcher>, std::string> DirectoryWatcher::start(
    Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->inotify)
    return std::unexpected("could not start the file watcher: " + os_error::last());
  impl->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->stop) return std::unexpected("could not start the file watcher: " + os_error::last());
  impl->handler = std::move(handler);
  // The thread keeps a raw pointer, which is valid because the destructor joins the thread before
  // impl_ is freed.
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] {
      try {
        raw->run();
      } catch (const std::exception& error) {
        diagnostic::line("artifact-watch",
                         std::string("the watcher thread failed: ") + error.what());
      } catch (...) {
        diagnostic::line("artifact-watch", "the watcher thread failed");
      }
    });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("could not start the file watcher: ") + error.what());
  }
  return std::unique_ptr<DirectoryWatcher>(new DirectoryWatcher(std::move(impl)));
}

DirectoryWatcher::~DirectoryWatcher() {
  const std::uint64_t one = 1;
  if (::write(impl_->stop.get(), &one, sizeof one) < 0) {
    diagnostic::line("artifact-watch", "could not stop the watcher thread: " + os_error::last());
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

// The write lock is held across inotify_add_watch. The thread's deliver then waits until both maps
// hold the new descriptor before it looks it up.
std::expected<void, std::string> DirectoryWatcher::watch(const std::string& directory) {
  auto held = impl_->watches.lock();
  if (!held) return std::unexpected("could not watch " + directory + ": " + held.error());
  const int wd = ::inotify_add_watch(impl_->inotify.get(), directory.c_str(), kWatchMask);
  if (wd < 0) return std::unexpected("could not watch " + directory + ": " + os_error::last());
  // One directory reached under two names shares one descriptor; the newest name wins.
  (*held)->directories[wd] = directory;
  (*held)->descriptors[directory] = wd;
  return {};
}

void DirectoryWatcher::unwatch(const std::string& directory) {
  auto held = impl_->watches.lock();
  if (!held) return;
  auto& [directories, descriptors] = **held;
  // A directory that is not watched is ignored.
  auto found = descriptors.find(directory);
  if (found == descriptors.end()) return;
  const int wd = found->second;
  descriptors.erase(found);
  directories.erase(wd);
  // Failure means the kernel dropped the watch already; nothing is left to end.
  (void)::inotify_rm_watch(impl_->inotify.get(), wd);
}

// ---- the handler and the per-window watcher --------------------------------------------------

void on_artifact_event(const Report& report, SharedFiles& shared, const Notify& notify) {
  // The read lock spans the whole call, which keeps sync from swapping the set mid-check.
  auto held = shared.files.read();
  if (!held) return;
  const std::set<std::string>& files = **held;
  bool matters = false;
  // An error report means the thread has ended. Flagging a rebuild makes the next sync start a new
  // watcher.
  if (report.error) {
    shared.needs_rebuild = true;
    matters = true;
  } else if (report.event) {
    const auto& event = *report.event;
    if (event.rescan) shared.needs_rebuild = true;
    // For example, an IN_DELETE_SELF on /p/q carries the path /p/q, which lies above a watched
    // /p/q/f and so calls for a rebuild.
    if (event.kind == EventKind::remove || event.kind == EventKind::rename) {
      // A directory above a watched file went away or moved: its watch no longer sees the file.
      for (const auto& path : event.paths) {
        const std::string normalised = watch_path(path);
        for (const auto& file : files) {
          if (file_paths::strictly_above(normalised, file)) shared.needs_rebuild = true;
        }
      }
    }
    matters = relevant(event, files);
  }
  // The notice is sent under the read lock, so a sync waits for it and it never sees a
  // half-replaced set.
  if (matters && !files.empty() && notify) notify();
}

std::expected<void, std::string> ArtifactWatcher::sync(std::set<std::string> files,
                                                       const Notify& notify) {
  std::set<std::string> directories;
  for (const auto& file : files) {
    if (auto parent = file_paths::parent(file)) directories.insert(*parent);
  }
  {
    // The new set is stored before any watch changes, so events from here on are judged against
    // it.
    auto watched = PV_TRY(shared_->files.lock());
    *watched = std::move(files);
  }

  // With no parents left, the watcher is destroyed and its thread joined.
  if (directories.empty()) {
    watcher_.reset();
    watched_directories_.clear();
    return {};
  }

  // exchange clears the flag in one step, so a flag the thread sets after this point survives to
  // the next sync.
  bool rebuild = shared_->needs_rebuild.exchange(false);
  if (!rebuild) {
    for (const auto& dir : watched_directories_) {
      // This catches watched directories that vanished without the flag being set.
      if (!is_directory(dir)) rebuild = true;
    }
  }
  if (rebuild) {
    // The old watcher's thread is joined before a new watcher starts.
    watcher_.reset();
    watched_directories_.clear();
  }

  if (!watcher_) {
    auto shared = shared_;
    // The handler captures its own copy of shared_ and of notify.
    watcher_ = PV_TRY(DirectoryWatcher::start(
        [shared, notify](const Report& report) { on_artifact_event(report, *shared, notify); }));
  }

  // Drops the watches on directories that are no longer the parent of any file.
  for (auto it = watched_directories_.begin(); it != watched_directories_.end();) {
    if (directories.contains(*it)) {
      ++it;
      continue;
    }
    watcher_->unwatch(*it);
    it = watched_directories_.erase(it);
  }

  std::string errors;
  // One failure does not stop the others. A failed directory is left unrecorded, so the next sync
  // retries it.
  for (const auto& dir : directories) {
    if (watched_directories_.contains(dir)) continue;
    if (auto added = watcher_->watch(dir); added) {
      watched_directories_.insert(dir);
    } else {
      if (!errors.empty()) errors += "; ";
      errors += added.error();
    }
  }
  if (!errors.empty()) return std::unexpected(errors);
  return {};
}

std::expected<void, std::string> watch_artifact_files(ArtifactWatchState& state,
                                                      const wv::FileScope& scope,
                                                      const std::string& label,
                                                      const std::vector<std::string>& paths,
                                                      const Notify& notify) {
  std::set<std::string> files;
  for (const auto& path : paths) {
    // The file watched is the one the kernel reaches, so a ".." after a link is judged there.
    const auto target = scope.allowed_as_reached(path);
    if (!target) return std::unexpected(std::string(kOutsideScope));
    files.insert(watch_path(*target));
  }
  auto watchers = PV_TRY(state.watchers.lock());
  // operator[] creates the window's ArtifactWatcher on first use. Because sync runs under the
  // watchers lock, syncs for all windows run one at a time.
  return (*watchers)[label].sync(std::move(files), notify);
}

void forget_window(ArtifactWatchState& state, const std::string& label) {
  auto watchers = state.watchers.lock();
  if (!watchers) return;
  (*watchers)->erase(label);
}

void forget_window(const wv::App& app, std::string_view label) {
  // Does nothing when the app holds no ArtifactWatchState.
  if (auto* state = app.try_state<ArtifactWatchState>()) forget_window(*state, std::string(label));
}

}  // namespace artifact_watch
