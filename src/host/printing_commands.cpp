// The printing command of the page: the PDF arrives as a raw body; the print job runs on the main
// thread, where the portal's dialog is awaited through callbacks, and answers the call when the
// dialog has ended. No thread waits for it.
#include <optional>
#include <string>
#include <vector>

#include "common/try.h"
#include "host/command_table.h"
#include "host/printing.h"
#include "webview/app.h"
#include "webview/command.h"

namespace {

constexpr const char* kEndedUnexpectedly = "The native print operation ended unexpectedly.";

// One print: its own copy of the bytes, the title, the guard that keeps other prints out and the
// call's answer. Whatever way the job ends, it answers once, and the guard goes only after that.
struct PrintJob {
  std::vector<std::uint8_t> bytes;
  std::string title;
  // Declared before `done`, so that it is released after the dropped job's answer.
  printing::PrintGuard guard;
  command_table::AnswerUnlessDone done;

  void answer(std::expected<std::string, std::string> outcome) const {
    (void)done.answer(command_table::answer_of(std::move(outcome)));
  }
};

[[nodiscard]] wv::Outcome print_document(wv::Call& call) {
  PV_TRY(printing::check_request(call.window_label(), call.raw_body(), call.body()));
  std::string title = printing::title_from_header(call.header(printing::kTitleHeader));
  auto guard = printing::PrintGuard::acquire();
  if (!guard) return std::unexpected(std::string(printing::kAlreadyOpen));

  auto body = call.body();
  auto job = std::make_shared<PrintJob>(
      std::vector<std::uint8_t>(body.begin(), body.end()), std::move(title), std::move(*guard),
      command_table::AnswerUnlessDone(call.complete_later(), kEndedUnexpectedly));
  bool posted = call.app().post([call, job] {
    // The handle keeps the window's record alive while the dialog is open; once the dialog has
    // answered, the window is not touched again.
    wv::Window window = call.window();
    auto parent = window.gtk_window();
    if (!parent) {
      job->answer(std::unexpected(parent.error()));
      return;
    }
    printing::start_print(job->bytes, job->title, *parent,
                          [job, window](std::expected<std::string, std::string> outcome) {
                            job->answer(std::move(outcome));
                          });
  });
  // A job that could not be posted is dropped with this handler's reference; the framework's text
  // goes first.
  if (!posted) (void)job->done.answer(std::unexpected(std::string(wv::App::kLoopStopped)));
  return wv::later;
}

}  // namespace

void register_printing_commands(command_table::CommandTable& table) {
  table.add("print_document", wv::Mode::task, print_document);
}
