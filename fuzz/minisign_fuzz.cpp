// Minisign public keys and signatures: the first line is read as a key, the rest as a signature
// over the first line's bytes.
#include "fuzz_check.h"
#include "webview/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  auto [first, rest] = fuzz::first_line(input);
  auto key = wv::minisign::parse_public_key(first);
  auto whole_key = wv::minisign::parse_public_key(input);
  auto signature = wv::minisign::parse_signature(rest);
  auto whole_signature = wv::minisign::parse_signature(input);
  const auto message = std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size());
  if (key && signature) (void)wv::minisign::verify(*key, *signature, message);
  if (whole_key && whole_signature)
    (void)wv::minisign::verify(*whole_key, *whole_signature, message);
  return 0;
}
