#include "common/os_error.h"

#include <cerrno>
#include <cstring>

namespace os_error {
std::string text(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* description = strerror_r(code, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(code) + ")";
}

std::string last() {
  return text(errno);
}
}  // namespace os_error
