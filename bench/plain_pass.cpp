/*
 * Reads each byte once, adding it as unsigned; an empty text gives 0.
 */
#include "plain_pass.h"

namespace bench {

std::uint64_t plain_pass(std::string_view text) {
  std::uint64_t sum = 0;
  for (unsigned char c : text) sum += c;
  return sum;
}

}  // namespace bench
