/*
 * Holds paths handed to the program from outside in one locked queue, ordered as the program's own
 * launch paths, then paths kept by the previous program, then paths from later launches. It also
 * saves the untaken later-launch paths to a JSON list in the data directory for the next run. At
 * setup, queue_kept_documents reads that list into the queue right after the own paths. The page's
 * take moves everything out, grants each path, and removes the list when kept paths were among
 * them. At exit, keep_untaken_documents adds the paths from appended() to the list, and each
 * second launch extends the queue and announces it.
 */
#include "host/pending_documents.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "host/desktop_host.h"

#include "common/diagnostic.h"
#include "common/fd.h"
#include "common/file_paths.h"
#include "common/json_text.h"
#include "common/os_error.h"
#include "common/try.h"

namespace pending_documents {

namespace {

// The counts mark where each part of the queue ends: two launch paths give own 2 and kept 0, so
// appended() starts at index 2.
PendingDocuments::Queue own_queue(std::vector<std::string> launch_documents) {
  const std::size_t own = launch_documents.size();
  return {std::move(launch_documents), own};
}

std::string kept_path(const std::string& dir) {
  return dir + "/" + kKeptDocumentsFile;
}

// The paths of a kept list, or why the text is not one.
std::expected<std::vector<std::string>, std::string> kept_paths(std::string_view text) {
  auto value = PV_TRY(json_text::parse_text(text));
  if (!value.is_array()) return std::unexpected("not a list");
  std::vector<std::string> paths;
  for (const auto& each : value) {
    if (!each.is_string()) return std::unexpected("an entry is not text");
    paths.push_back(each.get<std::string>());
  }
  return paths;
}

// The text of the list kept in `dir`, and nothing when there is no file.
std::expected<std::optional<std::string>, std::string> kept_text(const std::string& dir) {
  const std::string path = kept_path(dir);
  const auto file = fd::open_file(path, O_RDONLY);
  if (!file) {
    if (file.error() == ENOENT) return std::nullopt;
    return std::unexpected("could not read " + path + ": " + fd::error_text(file.error()));
  }
  auto text = fd::read_all(file->get());
  if (!text) return std::unexpected("could not read " + path + ": " + os_error::text(text.error()));
  return std::move(*text);
}

}  // namespace

PendingDocuments::PendingDocuments(std::vector<std::string> launch_documents)
    : queue_(own_queue(std::move(launch_documents))) {}

void PendingDocuments::extend(const std::vector<std::string>& paths) {
  auto guard = queue_.lock();
  if (!guard) return;
  (*guard)->paths.insert((*guard)->paths.end(), paths.begin(), paths.end());
}

void PendingDocuments::queue_kept(const std::vector<std::string>& paths) {
  auto guard = queue_.lock();
  if (!guard) return;
  Queue& queue = **guard;
  // Inserting at own + kept instead of at the end keeps kept paths ahead of later-launch paths
  // that are already queued. For example, with own 1, kept 0 and one extended path, the kept path
  // goes in at index 1. kept then becomes 1, so appended() still starts after it.
  const auto at = queue.paths.begin() + static_cast<std::ptrdiff_t>(queue.own + queue.kept);
  queue.paths.insert(at, paths.begin(), paths.end());
  queue.kept += paths.size();
}

PendingDocuments::Taken PendingDocuments::take_all() {
  auto guard = queue_.lock();
  if (!guard) return {};
  Taken out;
  out.paths.swap((*guard)->paths);
  // The kept flag is read before both counts are zeroed; after that, every path extended later
  // counts as appended, so nothing already taken is kept again.
  out.kept = (*guard)->kept > 0;
  (*guard)->own = 0;
  (*guard)->kept = 0;
  return out;
}

std::vector<std::string> PendingDocuments::appended() {
  auto guard = queue_.lock();
  if (!guard) return {};
  const auto& queue = **guard;
  // The range starts past both the own and the kept paths, so neither is written back to a list
  // that already holds them; after a take it covers the whole queue.
  return {queue.paths.begin() + static_cast<std::ptrdiff_t>(queue.own + queue.kept),
          queue.paths.end()};
}

std::expected<void, std::string> keep_documents(const std::string& dir,
                                                const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  // Documents kept by an earlier program that its page never took (this program ended before
  // then, or before its setup) stay first; a list that cannot be read is replaced.
  std::vector<std::string> all;
  // A list that cannot be opened, read or parsed leaves the start empty, because value_or falls
  // back to the still-empty vector, so a bad list is overwritten rather than blocking the keep.
  if (auto text = kept_text(dir); text && *text) all = kept_paths(**text).value_or(all);
  all.insert(all.end(), paths.begin(), paths.end());
  const std::string path = kept_path(dir);
  if (auto written =
          file_paths::write_atomic(path, json_write::compact(nlohmann::json(all)),
                                   {.owner = kKeptDocumentsFile, .sync_directory = true});
      !written)
    return std::unexpected("could not keep the documents in " + path + ": " +
                           os_error::text(written.error().code));
  return {};
}

std::expected<std::vector<std::string>, std::string> read_kept_documents(const std::string& dir) {
  auto text = PV_TRY(kept_text(dir));
  // A missing file is an empty list, not an error.
  if (!text) return std::vector<std::string>();
  auto paths = kept_paths(*text);
  if (paths) return paths;
  // A list that cannot be read goes, as it never can be.
  const std::string path = kept_path(dir);
  std::string refusal = path + " is not a list of documents: " + paths.error();
  // When the removal fails as well, both reasons are joined with "; " into the one refusal.
  if (auto forgotten = forget_kept_documents(dir); !forgotten) refusal += "; " + forgotten.error();
  return std::unexpected(std::move(refusal));
}

std::expected<void, std::string> forget_kept_documents(const std::string& dir) {
  const std::string path = kept_path(dir);
  // ENOENT counts as success, so forgetting twice, or with no list, succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("could not remove " + path + ": " + os_error::text(errno));
  return {};
}

void allow_document(const wv::App& app, std::string_view path) {
  auto granted = app.file_scope().allow_file(path);
  if (!granted)
    diagnostic::line("pending-documents",
                     "could not allow " + std::string(path) + ": " + granted.error());
}

void queue_kept_documents(const wv::App& app) {
  auto dir = app.paths().app_data_dir();
  // Without a data directory nothing is queued and nothing is reported.
  if (!dir) return;
  auto kept = read_kept_documents(*dir);
  if (!kept) {
    diagnostic::line("pending-documents", kept.error());
    return;
  }
  // An empty list is never queued, so the take's kept flag stays false and no removal is tried.
  if (!kept->empty()) app.state<PendingDocuments>().queue_kept(*kept);
}

std::vector<std::string> take_documents(const wv::App& app, PendingDocuments& pending) {
  PendingDocuments::Taken taken = pending.take_all();
  // A failed grant is only logged; the path is still handed to the page.
  for (const auto& path : taken.paths) allow_document(app, path);
  // A list left behind would open its documents again at every start.
  if (taken.kept) {
    auto dir = app.paths().app_data_dir();
    // A missing data directory is reported like a failed removal; the list then stays, and its
    // documents open again at the next start.
    auto forgotten = dir ? forget_kept_documents(*dir) : std::unexpected(dir.error());
    if (!forgotten) diagnostic::line("pending-documents", forgotten.error());
  }
  return std::move(taken.paths);
}

void keep_untaken_documents(const wv::App& app) {
  auto untaken = app.state<PendingDocuments>().appended();
  // With nothing untaken nothing is written, so an existing kept list is left as it is.
  if (untaken.empty()) return;
  auto dir = app.paths().app_data_dir();
  auto kept = dir ? keep_documents(*dir, untaken) : std::unexpected(dir.error());
  if (!kept)
    diagnostic::line("pending-documents",
                     "documents handed to this program will not open: " + kept.error());
}

void handle_second_launch(PendingDocuments& pending, const std::vector<std::string>& args,
                          const std::function<void()>& bring_main_forward, wv::EventSink& events) {
  // The paths are queued before the event goes out, so a page that takes in answer to it finds
  // them.
  pending.extend(desktop_host::launch_documents(args));
  bring_main_forward();
  // A failure to emit (the loop is stopping) leaves nobody to tell.
  (void)events.emit_all(kOpenDocuments, nullptr);
}

void on_second_launch(wv::App& app, std::vector<std::string> args, std::string cwd) {
  (void)cwd;
  auto& pending = app.state<PendingDocuments>();
  handle_second_launch(
      pending, args,
      [&app] {
        // Each request goes to the event loop on its own, so one that does nothing (the window
        // is gone meanwhile) does not keep the next from being made.
        for (void (wv::Window::*step)() :
             {&wv::Window::show, &wv::Window::unminimize, &wv::Window::set_focus})
          app.post([app, step] {
            // The window is looked up when each task runs, not when it is posted, so a window gone
            // meanwhile only makes that one step do nothing.
            if (auto main = app.window("main")) ((*main).*step)();
          });
      },
      app.events());
}

}  // namespace pending_documents
