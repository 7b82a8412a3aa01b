#pragma once
// Diagnostics: single English lines on standard error, each prefixed with the name of the module
// that writes it ("cli-control: not listening (...)").
#include <cstddef>
#include <string>
#include <string_view>

namespace diagnostic {

// Writes "<module>: <text>" and a line break to standard error in one write, so lines written by
// different threads never interleave.
void line(std::string_view module, std::string_view text);

// The most bytes of an address that a diagnostic line shows.
inline constexpr std::size_t kShownAddressBytes = 200;

// `address` as a diagnostic line shows it. Addresses come from pages and peers and may be of any
// length, so a longer one is cut after at most kShownAddressBytes bytes, before the UTF-8
// sequence that would cross that limit, and followed by " ... (cut, N bytes in all)".
[[nodiscard]] std::string address(std::string_view address);

}  // namespace diagnostic
