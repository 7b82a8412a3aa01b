/*
 * Writes module-prefixed lines to standard error and shortens long addresses for display, cutting
 * with utf8::prefix_within so no UTF-8 sequence is split.
 */
#include "common/diagnostic.h"

#include <cstdio>
#include <string>

#include "common/utf8.h"

namespace diagnostic {

void line(std::string_view module, std::string_view text) {
  std::string out;
  out.reserve(module.size() + text.size() + 3);
  out.append(module).append(": ").append(text).push_back('\n');
  // The whole line goes out in one fwrite, then a flush so it shows at once.
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string address(std::string_view address) {
  if (address.size() <= kShownAddressBytes) return std::string(address);
  std::string shown(utf8::prefix_within(address, kShownAddressBytes));
  shown += " ... (cut, " + std::to_string(address.size()) + " bytes in all)";
  return shown;
}

}  // namespace diagnostic
