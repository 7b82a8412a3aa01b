#pragma once
// SHA-256 digests, streamed, written as lower-case hexadecimal text.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace sha256 {

using Digest = std::array<std::uint8_t, 32>;

// An incremental digest: feed it any number of chunks, then take the result once.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed so far. The hasher is spent afterwards.
  [[nodiscard]] Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

[[nodiscard]] Digest digest(std::span<const std::uint8_t> bytes);
[[nodiscard]] Digest digest(std::string_view bytes);
// Two lower-case hexadecimal digits per byte, in digest order.
[[nodiscard]] std::string hex(const Digest& digest);

}  // namespace sha256
