#pragma once
// Whole-file reads for tests. The bytes are read in a few large reads rather than character by
// character, so a test that reads a large file many times stays quick in an unoptimised build.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace test_support {

// The bytes of the file at `path`; empty when it cannot be opened.
inline std::string read_file(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  for (;;) {
    const std::size_t used = text.size();
    text.resize(used + 64 * 1024);
    const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
    if (got <= 0) {
      text.resize(used);
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    text.resize(used + static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// `bytes` seen as text, to compare with what `read_file` returned without copying.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace test_support
