#include "host/pending_documents.h"

#include <cstdio>

#include "host/desktop_host.h"

#include "common/diagnostic.h"

namespace pending_documents {

void PendingDocuments::extend(const std::vector<std::string>& paths) {
  auto guard = paths_.lock();
  if (!guard) return;
  (*guard)->insert((*guard)->end(), paths.begin(), paths.end());
}

std::vector<std::string> PendingDocuments::take() {
  auto guard = paths_.lock();
  if (!guard) return {};
  std::vector<std::string> out;
  out.swap(**guard);
  return out;
}

void allow_document(const wv::App& app, std::string_view path) {
  auto granted = app.file_scope().allow_file(path);
  if (!granted)
    diagnostic::line("pending-documents",
                     "could not allow " + std::string(path) + ": " + granted.error());
}

void handle_second_launch(PendingDocuments& pending, const std::vector<std::string>& args,
                          const std::function<void()>& bring_main_forward, wv::EventSink& events) {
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
            if (auto main = app.window("main")) ((*main).*step)();
          });
      },
      app.events());
}

}  // namespace pending_documents
