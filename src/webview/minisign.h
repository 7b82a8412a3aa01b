#pragma once
// Verification of minisign signatures (Ed25519, through OpenSSL): the legacy form that signs the
// data itself and the pre-hashed form that signs its BLAKE2b-512 digest, each with the global
// signature over the trusted comment. An update package is installed only after both verify.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wv::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A public key: the text of a minisign public-key file (comment line, then key line), the key
// line alone, or the Base64 text of the whole file (the configured form).
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// A signature: the text of a .minisig file, or the Base64 text of it.
[[nodiscard]] std::expected<Signature, std::string> parse_signature(std::string_view text);

// Both signatures must verify with `key`, whose identifier must be the signature's.
[[nodiscard]] std::expected<void, std::string> verify(const PublicKey& key,
                                                      const Signature& signature,
                                                      std::span<const std::uint8_t> data);

// The key identifier as minisign prints it (16 upper-case hexadecimal digits, last byte first).
[[nodiscard]] std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace wv::minisign
