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
  friend class ArgsStream;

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

// Reads a command's JSON body piece by piece as it arrives, so that a body of hundreds of MiB is
// never held whole: a member whose value is a byte array written the way JSON.stringify writes it
// ("[", numbers 0..255 without leading zeros, commas, "]", no white space) is decoded into its
// bytes as its text goes by; any other value is kept as text until it ends and then read as
// `Args::from_json` reads it. A body that leaves the object shape `Args::from_json` follows member
// by member is put back together as text (the byte arrays read so far written out in the form they
// came in) and read whole by `Args::from_json`, so every body reads, and fails, exactly as it would
// have read whole.
class ArgsStream {
 public:
  // `expected_length` is the body's length as its sender stated it, 0 when unknown; it bounds the
  // space set aside for a byte array, which is only address space until the bytes are written.
  ArgsStream(std::string command, std::size_t expected_length);

  // Takes the next piece of the body.
  void feed(std::string_view piece);
  // The arguments of the whole body.
  [[nodiscard]] Args finish() &&;

 private:
  enum class State : std::uint8_t {
    before_object,
    object_open,  // after `{`: a key or `}`
    before_key,   // after `,`
    key,
    before_colon,
    before_value,
    array_open,  // after the `[` of a value
    array,
    value_text,
    after_value,
    after_object,
    whole,  // left the shape: the text is collected and read whole at the end
  };
  struct Entry {
    std::string key;
    std::variant<nlohmann::json, Bytes> value;
    std::map<std::string, std::string, std::less<>> repeated;
  };

  void take(const char* p, const char* end);
  const char* scan_array(const char* p, const char* end);
  const char* take_value_text(const char* p, const char* end);
  void end_array();
  void leave_array();
  [[nodiscard]] bool end_value();
  void read_whole();

  std::string command_;
  std::size_t expected_ = 0;
  std::size_t seen_ = 0;
  const char* piece_end_ = nullptr;
  State state_ = State::before_object;
  // The body so far without its byte arrays; `markers_` says where each one stood and which
  // entry holds its bytes.
  std::string log_;
  std::vector<std::pair<std::size_t, std::size_t>> markers_;
  std::vector<Entry> entries_;
  std::string key_;
  std::size_t array_at_ = 0;
  Bytes bytes_;
  // The digits of an element whose separator is still to come in the next piece.
  std::string carry_;
  std::string value_;
  // Where a value kept as text ends, followed as the general reading's own span finder does.
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  std::string text_;
};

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
