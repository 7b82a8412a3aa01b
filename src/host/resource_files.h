#pragma once
// Private temporary files that hold content which exists only in the page, so AI tools can be
// handed a real file path. They all live in one directory under the temporary directory, which
// the program empties when it starts and when it exits.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/env.h"

namespace resource_files {

inline constexpr std::string_view kDirectoryName = "sylvantic-office-resources";
inline constexpr std::uint64_t kMaxResourceBytes = 52428800;

// The temporary directory (TMPDIR when set and not empty, else "/tmp") joined with the directory
// name.
[[nodiscard]] std::string resource_directory(const env::Environment& environment);

// Writes `bytes` to a new file named with 32 random hexadecimal digits, a dot and `extension`,
// and answers its path.
[[nodiscard]] std::expected<std::string, std::string> materialize_ai_resource(
    const env::Environment& environment, std::span<const std::uint8_t> bytes,
    std::string_view extension);

// Deletes one file directly inside the resource directory; a file that is gone already counts as
// released.
[[nodiscard]] std::expected<void, std::string> release_ai_resource(
    const env::Environment& environment, const std::string& path);

// Removes the resource directory with everything in it. Reports nothing; called at start-up
// before the first window exists, and at exit.
void cleanup(const env::Environment& environment);
// `cleanup` with the process's own environment: the start-up and exit hook.
void cleanup();

}  // namespace resource_files
