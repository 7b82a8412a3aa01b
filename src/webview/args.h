#pragma once
// Decoding a command's named arguments from its JSON body. The body is read once: every
// top-level member whose value is an array of integers 0..255 is kept as bytes (documents of tens
// of MiB arrive that way) and never becomes a DOM; other members become nlohmann::json values.
// Plain byte arrays are decoded by a dedicated scanner straight into their bytes, everything else
// by a SAX handler over the general JSON reader. A member given twice keeps its last value; members
// no parameter names are ignored.
//
// How each type reads a member (missing key / null):
//   std::string, bool, std::uint32_t, std::uint64_t, double, Bytes, std::vector<std::string>,
//   nlohmann::json (null is the value null), records (through `Args::record`): error / error,
//   except nlohmann::json, for which null is a value;
//   std::optional<std::string>, std::optional<bool>, std::optional<nlohmann::json>: absent /
//   absent.
// std::int32_t takes any JSON number, its fraction dropped (window coordinates are computed in
// floating point by the page); one outside the range of i32 is an invalid value.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/try.h"

namespace wv {

using Bytes = std::vector<std::uint8_t>;

// The framework's argument errors. Each names the command and the key:
//   "invalid args `<key>` for command `<command>`: missing required key <key>"
//   "invalid args `<key>` for command `<command>`: invalid type: <found>, expected <wanted>"
//   "invalid args `<key>` for command `<command>`: invalid value: <found>, expected <wanted>"
//   "invalid args `<key>` for command `<command>`: expected a value for key <key> but the call
//    used a bytes payload"
//   "invalid args for command `<command>`: <reading error>"  (a body that is not a JSON object)
[[nodiscard]] std::string argument_error(std::string_view command, std::string_view key,
                                         std::string_view reason);

class Args {
 public:
  // A JSON body. Reading errors (invalid JSON, not an object, nesting past 128 levels) surface
  // at the first `get`.
  static Args from_json(std::string command, std::string_view body);
  // A raw (bytes) body: every named argument fails with the bytes-payload error.
  static Args from_bytes(std::string command);

  template <class T>
  [[nodiscard]] std::expected<T, std::string> get(std::string_view key) const;

  // A record: the member must be present and not null; `decode` turns it into T or answers the
  // reason, which is wrapped into the argument error.
  template <class T>
  [[nodiscard]] std::expected<T, std::string> record(
      std::string_view key,
      const std::function<std::expected<T, std::string>(const nlohmann::json&)>& decode) const {
    auto value = PV_TRY(get<nlohmann::json>(key));
    if (value.is_null())
      return std::unexpected(
          argument_error(command_, key, "invalid type: null, expected a record"));
    auto decoded = decode(value);
    if (!decoded) return std::unexpected(argument_error(command_, key, decoded.error()));
    return decoded;
  }

  // The first key that an object inside the member `key` gave twice, if any. The member's value
  // keeps the last of them; record readers that refuse a repeated field ask here.
  [[nodiscard]] std::optional<std::string> repeated_key(std::string_view key) const;

  [[nodiscard]] const std::string& command() const { return command_; }

 private:
  // A member as read: bytes when it was an array of integers 0..255, otherwise a DOM.
  using Member = std::variant<nlohmann::json, Bytes>;

  std::string command_;
  bool bytes_payload_ = false;
  std::optional<std::string> read_error_;
  std::map<std::string, Member, std::less<>> members_;
  std::map<std::string, std::string, std::less<>> repeated_;

  // The member under `key`, or the argument error for a missing key (when `required`), a bytes
  // payload or an unreadable body.
  [[nodiscard]] std::expected<const Member*, std::string> find(std::string_view key,
                                                               bool required) const;
  std::string invalid(std::string_view key, const std::string& reason) const;
};

template <>
[[nodiscard]] std::expected<std::string, std::string> Args::get(std::string_view) const;
template <>
[[nodiscard]] std::expected<std::optional<std::string>, std::string> Args::get(
    std::string_view) const;
template <>
[[nodiscard]] std::expected<bool, std::string> Args::get(std::string_view) const;
template <>
[[nodiscard]] std::expected<std::optional<bool>, std::string> Args::get(std::string_view) const;
template <>
[[nodiscard]] std::expected<std::uint32_t, std::string> Args::get(std::string_view) const;
template <>
[[nodiscard]] std::expected<std::uint64_t, std::string> Args::get(std::string_view) const;
template <>
[[nodiscard]] std::expected<std::int32_t, std::string> Args::get(std::string_view) const;
template <>
[[nodiscard]] std::expected<double, std::string> Args::get(std::string_view) const;
template <>
[[nodiscard]] std::expected<Bytes, std::string> Args::get(std::string_view) const;
// The bytes without a copy, valid while the Args live; the same errors as Bytes.
template <>
[[nodiscard]] std::expected<std::span<const std::uint8_t>, std::string> Args::get(
    std::string_view) const;
template <>
[[nodiscard]] std::expected<std::vector<std::string>, std::string> Args::get(
    std::string_view) const;
template <>
[[nodiscard]] std::expected<nlohmann::json, std::string> Args::get(std::string_view) const;
template <>
[[nodiscard]] std::expected<std::optional<nlohmann::json>, std::string> Args::get(
    std::string_view) const;

// A plain byte array read without the general JSON reader: `[`, numbers 0..255 written as JSON
// writes them ("0" or digits without a leading zero), commas, JSON white space, `]`. Answers the
// bytes and the offset just past `]`, or nothing for any other text, which then goes to the
// general reader (nested arrays, signs, fractions, exponents, values past 255, broken text).
struct PlainByteArray {
  Bytes bytes;
  std::size_t end = 0;
};
[[nodiscard]] std::optional<PlainByteArray> scan_plain_byte_array(std::string_view text);

// Reads a whole JSON array of integers 0..255 into bytes with the SAX reader (used for bodies and
// by code that holds such an array as text). Errors: the reading error, or
// "invalid value: <found>, expected u8" / "invalid type: <found>, expected u8".
[[nodiscard]] std::expected<Bytes, std::string> parse_byte_array(std::string_view text);

}  // namespace wv
