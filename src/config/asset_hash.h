#pragma once
// The slot function of the embedded asset table. The build-time generator and the program share
// it, so a seed chosen at build time places every key in a slot of its own and a lookup probes one
// slot and compares one key.
#include <cstdint>
#include <string_view>

namespace asset_hash {
constexpr std::uint64_t slot_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}
}  // namespace asset_hash
