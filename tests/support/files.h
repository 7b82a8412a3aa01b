#pragma once
// Whole-file reads for tests. The bytes are read in a few large reads rather than character by
// character, so a test that reads a large file many times stays quick in an unoptimised build.
#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace test_support {

// The bytes of the file at `path`; empty when it cannot be opened or read.
inline std::string read_file(const std::filesystem::path& path) {
  const fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return {};
  return fd::read_all(file.get()).value_or(std::string());
}

// `bytes` seen as text, to compare with what `read_file` returned without copying.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace test_support
