#pragma once
// What a print request carries: the document, which must be a PDF, and its title, as the page
// names it in a request header. They are read apart from the print dialog, so that code which
// only reads requests needs nothing of the desktop.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace printing {

inline constexpr std::size_t kMaxPdfBytes = 268'435'456;
inline constexpr std::string_view kTitleHeader = "x-office-print-title";

// The title from the header's value: "Document" when it is absent or unusable; never fails.
[[nodiscard]] std::string title_from_header(const std::optional<std::string>& header);

// Nothing when `bytes` may be printed, else the sentence that refuses them.
[[nodiscard]] std::optional<std::string> validate_pdf(std::span<const std::uint8_t> bytes);

}  // namespace printing
