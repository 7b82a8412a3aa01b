/*
 * Fills the span from getrandom in a loop, moving past short reads and retrying only on EINTR; any
 * other failure returns that call's errno.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>

namespace random_bytes {

std::expected<void, int> fill(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace random_bytes
