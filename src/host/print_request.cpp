#include "host/print_request.h"

#include <algorithm>

#include "common/base64.h"
#include "common/utf8.h"

namespace printing {

std::string title_from_header(const std::optional<std::string>& header) {
  const std::string fallback = "Document";
  // A well-formed header is at most 2048 characters; anything far beyond, or anything a header
  // may not carry as plain text, is not worth decoding.
  if (!header || header->size() > 4096) return fallback;
  bool printable = std::ranges::all_of(*header, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == 0x09 || (byte >= 0x20 && byte <= 0x7E);
  });
  if (!printable) return fallback;
  auto decoded = base64::decode(*header);
  if (!decoded) return fallback;
  std::string title(decoded->begin(), decoded->end());
  if (!utf8::valid(title)) return fallback;
  // The portal shows the title on one line.
  std::ranges::replace_if(
      title, [](char c) { return c == '\0' || c == '\n' || c == '\r'; }, ' ');
  return title;
}

std::optional<std::string> validate_pdf(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxPdfBytes) return "The print document exceeds 256 MB.";
  constexpr std::string_view magic = "%PDF-";
  if (bytes.size() < magic.size() || !std::equal(magic.begin(), magic.end(), bytes.begin()))
    return "Printing requires a PDF document.";
  return std::nullopt;
}

}  // namespace printing
