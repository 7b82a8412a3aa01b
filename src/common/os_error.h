#pragma once
#include <string>

namespace os_error {
// The system's description of `code` followed by " (os error N)", the form every user-visible
// operating-system failure takes: "No such file or directory (os error 2)".
[[nodiscard]] std::string text(int code);
// `text(errno)`, read at the call.
[[nodiscard]] std::string last();
}  // namespace os_error
