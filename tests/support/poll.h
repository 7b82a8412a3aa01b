#pragma once
// Polling for the end-to-end tests and the benchmarks: a condition is checked again and again until
// it holds or a limit passes. The limit only keeps a hung program from blocking the run; it is
// never a speed requirement.
#include <chrono>
#include <functional>

namespace test_support {

// How long one step of a test may wait before the test reports it as hung.
inline constexpr std::chrono::milliseconds kStepLimit{60'000};

// The bound of a step whose point is promptness, taken from the same run: `times` the time the
// same step took unloaded, measured first in the same test, plus a fixed `margin`. A busy machine
// slows the measured step too and so widens the bound, while a step that waits out a time-out far
// above the usual time still fails, which a step limit alone would let pass.
[[nodiscard]] inline std::chrono::milliseconds prompt_bound(
    std::chrono::steady_clock::duration baseline, int times, std::chrono::milliseconds margin) {
  return std::chrono::ceil<std::chrono::milliseconds>(baseline * times) + margin;
}

// Checks `condition` every `interval` until it holds (true) or `limit` has passed (false). The
// condition is checked once more at the limit, so a slow last step still counts.
[[nodiscard]] bool wait_for(const std::function<bool()>& condition,
                            std::chrono::milliseconds limit = kStepLimit,
                            std::chrono::milliseconds interval = std::chrono::milliseconds(25));

}  // namespace test_support
