#pragma once
// The floor of a save: a bare write, fsync and rename of the bytes in `dir`, then the sync of the
// directory that makes the rename durable, which the atomic save does as well.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace bench {

inline void bare_save(const std::string& dir, std::span<const std::uint8_t> bytes) {
  const std::string path = dir + "/document.bin";
  const std::string temp = dir + "/.tmpbare00";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0)
    std::abort();
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 || ::fsync(dir_fd) != 0 || ::close(dir_fd) != 0) std::abort();
}

}  // namespace bench
