// The least a C++ program costs to start and end: the C++ runtime is loaded and initialised (its
// streams too, as in `penvora`), and nothing else happens. The control benchmark runs it as the
// floor of `penvora status`.
#include <iostream>

int main() {
  std::cout.flush();
  return 0;
}
