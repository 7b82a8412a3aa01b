/*
 * Parses minisign public keys and signatures and verifies data against them with OpenSSL's
 * Ed25519. Either input may be the text of a minisign file or Base64 of that text: file_text
 * unwraps the Base64 form, and lines_of splits the text into lines. The key or signature line is
 * then Base64-decoded and sliced into an algorithm tag, a key id, and the key or signature bytes.
 * verify compares key ids first, then checks the signature over the data (or over its BLAKE2b-512
 * digest when prehashed), then the global signature over that signature followed by the trusted
 * comment.
 */
#include "webview/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/base64.h"
#include "common/hex.h"
#include "common/try.h"

namespace wv::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits on LF and drops one trailing CR from each line. A final newline adds no empty entry, but
// blank lines in between stay as empty entries, so indexes into the result match the file's lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Returns false for any OpenSSL failure as well as for a bad signature. The null digest and engine
// are what one-shot Ed25519 verification takes.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key,
                    std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// Also fails if OpenSSL reports a digest size other than 64.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> blake2b512(
    std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> digest(64);
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
      size != 64)
    return std::unexpected("the update could not be hashed for verification");
  return digest;
}

// The text itself when it is already a minisign file, else its Base64 decoding.
[[nodiscard]] std::expected<std::string, std::string> file_text(std::string_view text) {
  // A minisign file starts with its untrusted comment. Any other text is treated as Base64 and has
  // its line breaks removed before decoding.
  if (text.starts_with(kUntrusted)) return std::string(text);
  std::string compact;
  for (char c : text)
    if (c != '\n' && c != '\r') compact += c;
  // Every Base64 failure reads the same in the key's and the signature's errors, whatever the
  // decoder found.
  auto decoded = base64::decode(compact);
  if (!decoded) return std::unexpected("invalid Base64 text");
  return std::string(decoded->begin(), decoded->end());
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  std::string whole;
  std::string_view key_line;
  // A bare key line is 56 characters, the Base64 length of the 42-byte key record, so it is taken
  // as it is rather than decoded twice.
  if (text.starts_with(kUntrusted) || text.size() == 56) {
    whole = std::string(text);
  } else {
    auto decoded = file_text(text);
    if (!decoded) return std::unexpected("the update public key is not valid: " + decoded.error());
    whole = std::move(*decoded);
  }
  auto lines = lines_of(whole);
  // The key is the first non-empty line that is not the untrusted comment. If there is none,
  // key_line stays empty, its decoding cannot be 42 bytes, and the check below fails.
  for (auto line : lines)
    if (!line.empty() && !line.starts_with(kUntrusted)) {
      key_line = line;
      break;
    }
  auto raw = base64::decode(key_line);
  // The 42 bytes are the two-byte algorithm tag Ed, an 8-byte key id and the 32-byte key.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected("the update public key is not a minisign Ed25519 key");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  auto whole = file_text(text);
  if (!whole) return std::unexpected("the update signature is not valid: " + whole.error());
  auto lines = lines_of(*whole);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected("the update signature is not a minisign signature");
  auto raw = base64::decode(lines[1]);
  // The 74 bytes are a two-byte tag, an 8-byte key id and a 64-byte signature. Tag Ed marks a
  // signature over the data itself; ED marks one over its BLAKE2b-512 digest.
  if (!raw || raw->size() != 74)
    return std::unexpected("the update signature is not a minisign signature");
  Signature signature;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    signature.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    signature.prehashed = true;
  } else {
    return std::unexpected("the update signature uses an unknown algorithm");
  }
  std::copy_n(raw->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, signature.signature.begin());
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64::decode(lines[3]);
  if (!global || global->size() != 64)
    return std::unexpected("the update signature is not a minisign signature");
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> data) {
  // Mismatched key ids fail before any cryptography, and the message shows both ids.
  if (key.key_id != signature.key_id)
    return std::unexpected("the update is signed with another key (key ID " +
                           key_id_text(signature.key_id) + ", expected " + key_id_text(key.key_id) +
                           ")");
  std::vector<std::uint8_t> digest;
  std::span<const std::uint8_t> message = data;
  // digest is declared outside this block so that message can still refer to its bytes afterwards.
  if (signature.prehashed) {
    digest = PV_TRY(blake2b512(data));
    message = digest;
  }
  if (!ed25519_verify(key.key, signature.signature, message))
    return std::unexpected("the update's signature does not verify");
  // The trusted comment is bound to the signature: the global signature covers both.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signature.global_signature, global_message))
    return std::unexpected("the update signature's trusted comment does not verify");
  return {};
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // The key id is stored little-endian and shown as one upper-case number.
  std::array<std::uint8_t, 8> shown{};
  // For example, stored bytes 01 02 03 04 05 06 07 08 print as 0807060504030201.
  std::reverse_copy(key_id.begin(), key_id.end(), shown.begin());
  return hex::encode(shown, hex::Letters::upper);
}

}  // namespace wv::minisign
