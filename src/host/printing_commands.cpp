// The printing command of the page: the PDF arrives as a raw body, the print dialog runs on the
// main thread while this task waits for its outcome.
#include <optional>
#include <string>
#include <vector>

#include "common/try.h"
#include "host/command_table.h"
#include "host/printing.h"
#include "webview/app.h"
#include "webview/command.h"

namespace {

[[nodiscard]] wv::Answer print_document(wv::Call& call) {
  PV_TRY(printing::check_request(call.window_label(), call.raw_body(), call.body()));
  std::string title = printing::title_from_header(call.header(printing::kTitleHeader));
  auto guard = printing::PrintGuard::acquire();
  if (!guard) return std::unexpected(std::string(printing::kAlreadyOpen));

  // The job owns its copy of the bytes and the guard, so the flag is released however the job
  // ends: after its answer is handed over, or when it is dropped without running.
  auto body = call.body();
  auto answer = call.app().run_on_main(
      [&call, bytes = std::vector<std::uint8_t>(body.begin(), body.end()), title = std::move(title),
       held = std::move(*guard)]() -> std::expected<std::string, std::string> {
        // The handle keeps the window's record alive while the dialog is open; once the dialog
        // has answered, the window is not touched again.
        wv::Window window = call.window();
        void* parent = PV_TRY(window.gtk_window());
        return printing::print_pdf(bytes, title, parent);
      });
  if (!answer) {
    if (answer.error() == wv::App::kLoopStopped) return std::unexpected(answer.error());
    return std::unexpected("The native print operation ended unexpectedly.");
  }
  auto word = PV_TRY(std::move(*answer));
  return wv::Reply(nlohmann::json(word));
}

}  // namespace

void register_printing_commands(command_table::CommandTable& table) {
  table.add("print_document", wv::Mode::task, print_document);
}
