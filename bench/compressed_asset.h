#pragma once
// Pages of the benchmarks that run a window of the webview layer are served from its asset table,
// which holds brotli streams.
#include <brotli/encode.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace bench {

inline std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

}  // namespace bench
