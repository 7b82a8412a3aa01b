#pragma once
// What the kernel says a process or a thread is doing, for tests that wait until code under test
// sleeps on something (an empty pipe, a full one) before they act, rather than for a while.
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

namespace test_support {

// The state letter in the /proc stat file at `stat_path` ('S' while it sleeps waiting for
// something), or 0 when there is no such file.
inline char state_in(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold any byte, so the letter is found after the last one.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The state letter of process `pid`.
inline char process_state(pid_t pid) {
  return state_in("/proc/" + std::to_string(pid) + "/stat");
}

// The state letter of thread `tid` of this process.
inline char thread_state(pid_t tid) {
  return state_in("/proc/self/task/" + std::to_string(tid) + "/stat");
}

}  // namespace test_support
