#pragma once
// Printing a document that the page has already exported to PDF: which requests are admitted,
// how the title header is read, the rule that only one print dialog is open at a time, and how
// the portal shim's outcome becomes the command's answer.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/print_request.h"

namespace printing {

inline constexpr std::string_view kSubmitted = "submitted";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kAlreadyOpen = "A print dialog is already open.";
// The size of the error buffer handed to the portal shim.
inline constexpr std::size_t kErrorBufferSize = 2048;

// True while a print request is between its admission and the end of its print job.
extern std::atomic<bool> PRINTING;

// Proof that this request holds `PRINTING`; dropping it lets the next request in.
class PrintGuard {
 public:
  // A guard when no other print is in progress, else nothing.
  [[nodiscard]] static std::optional<PrintGuard> acquire();
  PrintGuard(PrintGuard&& other) noexcept : held_(other.held_) { other.held_ = false; }
  PrintGuard& operator=(PrintGuard&&) = delete;
  PrintGuard(const PrintGuard&) = delete;
  PrintGuard& operator=(const PrintGuard&) = delete;
  ~PrintGuard();

 private:
  PrintGuard() = default;
  bool held_ = true;
};

// The checks a print request passes before its title is read: the caller must be a document
// window and the body raw PDF bytes.
[[nodiscard]] std::expected<void, std::string> check_request(std::string_view window_label,
                                                             bool raw_body,
                                                             std::span<const std::uint8_t> body);

// The answer for the portal shim's result and its error buffer.
[[nodiscard]] std::expected<std::string, std::string> outcome_of(int result,
                                                                 std::span<const char> buffer);

// The answer of one print: the success word or the error sentence.
using PrintDone = std::function<void(std::expected<std::string, std::string>)>;

// Shows the print dialog for `pdf` over `gtk_window` (may be null) and returns at once; `done`
// receives the answer on the main thread once the dialog, and the hand-over after it, have ended.
// `pdf` must stay valid until then. Main thread.
void start_print(std::span<const std::uint8_t> pdf, const std::string& title, void* gtk_window,
                 PrintDone done);

// Ends an open print dialog so that a quitting program can leave: its `done` is answered before
// this returns. Main thread.
void abort_open_dialog();

}  // namespace printing
