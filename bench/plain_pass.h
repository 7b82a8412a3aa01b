#pragma once
#include <cstdint>
#include <string_view>

namespace bench {

// The floor of any decoder: one pass over `text` that reads every byte once and sums them. It is
// compiled at -O2 (see CMakeLists.txt) like the code it is set against, not at the light
// optimisation of the benchmark programs themselves.
[[nodiscard]] std::uint64_t plain_pass(std::string_view text);

}  // namespace bench
