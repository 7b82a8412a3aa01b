#pragma once
// Advisory locks on files that the kernel drops when the holder ends, however it ends: a program
// that is killed never keeps the next one waiting.
#include <expected>
#include <filesystem>

#include "common/fd.h"

namespace file_lock {

// Opens `path` (created owner-only when missing, never through a symbolic link) close-on-exec and
// takes an exclusive lock on it without waiting. Fails with EWOULDBLOCK while another open file
// holds the lock, in this process or another; otherwise with the errno of the failed step.
[[nodiscard]] std::expected<fd::UniqueFd, int> try_lock(const std::filesystem::path& path);

// Releases the lock and closes the file. The release comes first, explicitly: a child forked
// while the lock was held shares the open file and would otherwise keep the lock until it ends.
void release(fd::UniqueFd& lock) noexcept;

}  // namespace file_lock
