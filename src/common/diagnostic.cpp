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

std::string address(std::string_view address) {
  if (address.size() <= kShownAddressBytes) return std::string(address);
  std::size_t cut = kShownAddressBytes;
  // A UTF-8 sequence is at most four bytes long, so at most three continuation bytes stand
  // before the cut; bytes that are not UTF-8 at all are cut where the limit falls.
  const auto continuation = [&](std::size_t at) {
    return (static_cast<unsigned char>(address[at]) & 0xC0) == 0x80;
  };
  while (cut > kShownAddressBytes - 3 && continuation(cut)) --cut;
  if (continuation(cut)) cut = kShownAddressBytes;
  std::string shown(address.substr(0, cut));
  shown += " ... (cut, " + std::to_string(address.size()) + " bytes in all)";
  return shown;
}

}  // namespace diagnostic
