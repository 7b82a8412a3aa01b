#pragma once
// Unicode character properties and mappings over UTF-8 text, none of which depend on the process's
// locale. The byte-level pieces (validity, decoding one scalar, encoding) are in common/utf8.
#include <cstddef>
#include <string>
#include <string_view>

namespace unicode {

// True for the characters with the Unicode White_Space property: the ASCII tab, line feed,
// vertical tab, form feed, carriage return and space, and U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. A zero-width space is not one of them.
[[nodiscard]] bool is_white_space(char32_t scalar);

// `text` without White_Space characters at its start, at its end, or at both. An ill-formed
// UTF-8 sequence is never white space, so a trim stops at it and never cuts into it.
[[nodiscard]] std::string_view trim_start(std::string_view text);
[[nodiscard]] std::string_view trim_end(std::string_view text);
[[nodiscard]] std::string_view trim(std::string_view text);

// The length of `text` in UTF-16 code units, the unit in which script texts count: a scalar
// outside the Basic Multilingual Plane counts 2, any other 1. Each ill-formed sequence counts
// as the one U+FFFD that a lossy conversion puts in its place.
[[nodiscard]] std::size_t utf16_length(std::string_view text);

// Appends to `out`, as UTF-8, the full upper-case mapping of one scalar value: one to three
// scalars ("ß" gives "SS"), the same in every locale ("i" always gives "I", never the Turkish
// dotted capital).
void append_upper(std::string& out, char32_t scalar);

// `text` with every scalar value upper-cased by `append_upper`. Each ill-formed UTF-8 sequence
// becomes one U+FFFD, as lossy conversions do elsewhere.
[[nodiscard]] std::string upper(std::string_view text);

}  // namespace unicode
