#include "common/diagnostic.h"

#include <cstdio>
#include <string>

namespace diagnostic {

void line(std::string_view module, std::string_view text) {
  std::string out;
  out.reserve(module.size() + text.size() + 3);
  out.append(module).append(": ").append(text).push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace diagnostic
