#pragma once
// Unicode character mappings that never depend on the process's locale.
#include <string>
#include <string_view>

namespace unicode {

// Appends to `out`, as UTF-8, the full upper-case mapping of one scalar value: one to three
// scalars ("ß" gives "SS"), the same in every locale ("i" always gives "I", never the Turkish
// dotted capital).
void append_upper(std::string& out, char32_t scalar);

// `text` with every scalar value upper-cased by `append_upper`. Each ill-formed UTF-8 sequence
// becomes one U+FFFD, as lossy conversions do elsewhere.
[[nodiscard]] std::string upper(std::string_view text);

}  // namespace unicode
