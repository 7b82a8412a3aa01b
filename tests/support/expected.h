#pragma once
// Checks on refusals: the error text of a result, so that a failed check prints the text that
// came (or that none came) rather than the result's bytes.
#include <expected>
#include <string>

namespace test_support {

// The error of `result`, or "(no error)" when it holds a value.
template <class T>
[[nodiscard]] std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string("(no error)") : result.error();
}

}  // namespace test_support
