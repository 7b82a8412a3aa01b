/*
 * Takes an exclusive lock without waiting, or releases one; each lock lives as long as its open
 * descriptor.
 */
#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace file_lock {

std::expected<fd::UniqueFd, int> try_lock(const std::filesystem::path& path) {
  fd::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return std::unexpected(errno);
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    // An interrupting signal says nothing about the lock, so only it repeats the attempt.
    if (errno == EINTR) continue;
    return std::unexpected(errno);
  }
  return file;
}

void release(fd::UniqueFd& lock) noexcept {
  if (!lock) return;
  ::flock(lock.get(), LOCK_UN);
  lock.reset();
}

}  // namespace file_lock
