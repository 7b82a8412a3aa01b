#pragma once
// Starting programs that outlive their use to us.
#include <expected>
#include <string>
#include <vector>

namespace process {

// Starts `args[0]` (a path, or a name looked up on PATH) with `args` and the current environment
// through an intermediate process that exits at once: the program is then the system's child,
// reaped by it when it ends, and this process has no child left to wait for. Returns once the
// program has been executed; the errno of a start that failed (ENOENT for a name not on PATH).
[[nodiscard]] std::expected<void, int> spawn_detached(const std::vector<std::string>& args);

}  // namespace process
