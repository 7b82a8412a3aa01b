#pragma once
// ASCII-only case handling for names that are compared without regard to the case of ASCII
// letters while every other byte must match exactly (file extensions, font family names).
#include <algorithm>
#include <string>
#include <string_view>

namespace ascii {

[[nodiscard]] inline char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with its ASCII letters lower-cased; every other byte stays as it is.
[[nodiscard]] inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// True when `a` and `b` are equal once their ASCII letters are lower-cased.
[[nodiscard]] inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// True when `text` begins with `prefix`, ASCII letters compared without case.
[[nodiscard]] inline bool starts_with_ignoring_case(std::string_view text,
                                                    std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace ascii
