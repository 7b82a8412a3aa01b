#pragma once
// A write into one file that is as slow as a test needs, whatever the machine's speed: the first
// write into the armed file puts down a small first piece, and every later one waits at the gate
// until the test opens it. A program linked with this library has its own code's calls of
// `write` pass through here (the link wraps the symbol); the platform libraries' writes do not.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace test_support::gated_write {

// How long a write waits at a gate that nobody opens: far longer than any step of a test takes,
// so it only keeps a fault from hanging the run.
inline constexpr int kRescueAfterSeconds = 120;

// Arms the gate for the existing file at `path` (the same file under any name, as long as it keeps
// its inode): its next write puts down at most `first_piece` bytes, and the writes after it wait.
void arm(const std::filesystem::path& path, std::size_t first_piece);

// Whether a write into the armed file has put down its first piece.
[[nodiscard]] bool first_piece_written();

// Lets the waiting writes go on, and every later one.
void open();

// Opens the gate once the process's standard error stream (`stderr`, through which diagnostics
// go) has carried `text`, after running `first` (when given) on the thread that wrote it; what is
// written there still reaches descriptor 2.
void open_when_stderr_shows(std::string text, std::function<void()> first = {});

}  // namespace test_support::gated_write
