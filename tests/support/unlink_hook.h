#pragma once
// A step a test takes at the exact moment a program removes one file, whatever the machine's
// speed: the first `unlink` of the armed path runs the step, then removes the file. A program
// linked with this library has its own code's calls of `unlink` pass through here (the link wraps
// the symbol); the platform libraries' calls do not.
#include <functional>
#include <string>

namespace test_support::unlink_hook {

// Arms the hook for `path`, exactly as the program will name it.
void arm(std::string path, std::function<void()> step);

// Whether the armed step has run.
[[nodiscard]] bool ran();

}  // namespace test_support::unlink_hook
