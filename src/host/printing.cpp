/*
 * Admits print requests, lets one print run at a time, and turns the portal shim's result into the
 * command's answer. PrintGuard::acquire sets PRINTING from false to true, and a guard that still
 * holds the flag clears it when destroyed; a moved-from guard clears nothing. start_print gives
 * the shim a heap copy of `done`, which the completion callback takes back and answers through
 * outcome_of.
 */
#include "host/printing.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/utf8.h"
#include "host/document_windows.h"
#include "native/print_linux.h"

namespace printing {

std::atomic<bool> PRINTING{false};

std::optional<PrintGuard> PrintGuard::acquire() {
  bool idle = false;
  // The exchange succeeds only when the flag was false, so of two racing requests only one gets a
  // guard.
  if (!PRINTING.compare_exchange_strong(idle, true)) return std::nullopt;
  return PrintGuard();
}

PrintGuard::~PrintGuard() {
  if (held_) PRINTING.store(false);
}

std::expected<void, std::string> check_request(std::string_view window_label, bool raw_body,
                                               std::span<const std::uint8_t> body) {
  if (!document_windows::is_document_window(window_label))
    return std::unexpected("Only the document host can request printing.");
  if (!raw_body) return std::unexpected("Expected binary PDF data.");
  if (auto refused = validate_pdf(body)) return std::unexpected(std::move(*refused));
  return {};
}

std::expected<std::string, std::string> outcome_of(int result, std::span<const char> buffer) {
  if (result == 0) return std::string(kSubmitted);
  if (result == 1) return std::string(kCancelled);
  // The message ends at the first NUL; a buffer without one is read whole.
  auto end = std::ranges::find(buffer, '\0');
  return std::unexpected(utf8::lossy(std::string_view(buffer.begin(), end)));
}

void start_print(std::span<const std::uint8_t> pdf, const std::string& title, void* gtk_window,
                 PrintDone done) {
  auto* held = new PrintDone(std::move(done));
  vureri_print_pdf_start(
      pdf.data(), pdf.size(), title.c_str(), gtk_window,
      [](int result, const char* error, void* data) {
        std::unique_ptr<PrintDone> answer(static_cast<PrintDone*>(data));
        // The message is read as from an error buffer of the agreed size.
        std::vector<char> buffer(kErrorBufferSize, '\0');
        if (error != nullptr) std::snprintf(buffer.data(), buffer.size(), "%s", error);
        (*answer)(outcome_of(result, buffer));
      },
      held);
}

void abort_open_dialog() {
  vureri_print_abort();
}

}  // namespace printing
