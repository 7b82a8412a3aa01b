#pragma once
#include <string>
#include <string_view>

namespace utf8 {
// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
[[nodiscard]] bool valid(std::string_view bytes);
// Length of the longest well-formed UTF-8 prefix of `bytes`.
[[nodiscard]] std::size_t valid_prefix(std::string_view bytes);
// The longest start of `bytes` of at most `limit` bytes that ends between two characters: a
// well-formed sequence is kept whole or left out whole, and an ill-formed one counts as the units
// that `decode` reads. For names cut to a length that must stay valid on file systems that store
// names as UTF-16 and refuse ill-formed ones.
[[nodiscard]] std::string_view prefix_within(std::string_view bytes, std::size_t limit);
// `bytes` with every ill-formed sequence replaced by U+FFFD, as lossy conversions do elsewhere:
// each maximal ill-formed subpart becomes one replacement character.
[[nodiscard]] std::string lossy(std::string_view bytes);
// One scalar value read from the start of a text, and how many bytes it took. An ill-formed
// sequence reads as U+FFFD and takes its maximal ill-formed subpart, the same unit that `lossy`
// replaces.
struct Decoded {
  char32_t scalar = 0;
  std::size_t length = 0;
  bool well_formed = false;
};
// Reads the scalar value that starts `bytes`, which must not be empty.
[[nodiscard]] Decoded decode(std::string_view bytes);
// Appends the UTF-8 encoding of `code_point` (which must be a scalar value) to `out`.
void append(std::string& out, char32_t code_point);
}  // namespace utf8
