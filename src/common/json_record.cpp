/*
 * Checks JSON text against a Spec while reading it through a json_text::Cursor, building an object
 * of the members found. decode_at chooses by the next byte: an object is matched key by key
 * against the Spec's members, an array by position, and anything else is read only to be refused
 * as the wrong type. read_member sends each member to read_scalar for type checks or back into
 * decode_at for a nested record. decode wraps decode_at and refuses anything left after the
 * record.
 */
#include "common/json_record.h"

#include <vector>

#include "common/try.h"

namespace json_record {
namespace {
using json_text::Cursor;
using json_text::Error;

[[nodiscard]] std::expected<nlohmann::json, Error> read_member(Cursor& cursor,
                                                               const Member& member);

// The whole value is read before its type is checked, so a wrong value is consumed and the error
// points just past it.
[[nodiscard]] std::expected<nlohmann::json, Error> read_scalar(Cursor& cursor,
                                                               const Member& member) {
  auto value = cursor.read_value();
  if (!value) return value;
  const auto& v = *value;
  if (v.is_null() && !member.required) return v;
  switch (member.kind) {
    case Kind::any:
      return value;
    case Kind::boolean:
      if (v.is_boolean()) return value;
      return std::unexpected(
          cursor.error("invalid type: " + Cursor::describe(v) + ", expected a boolean"));
    case Kind::string:
      if (v.is_string()) return value;
      return std::unexpected(
          cursor.error("invalid type: " + Cursor::describe(v) + ", expected a string"));
    case Kind::u32:
      // Only unsigned integers up to 4294967295 pass: 4294967296 and -1 are integers and get
      // "invalid value", while 1.0 is a float and gets "invalid type".
      if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull) return value;
      if (v.is_number_integer()) {
        return std::unexpected(
            cursor.error("invalid value: integer `" + v.dump() + "`, expected u32"));
      }
      return std::unexpected(
          cursor.error("invalid type: " + Cursor::describe(v) + ", expected u32"));
    case Kind::record:
      break;
  }
  return value;
}

[[nodiscard]] std::expected<nlohmann::json, Error> read_member(Cursor& cursor,
                                                               const Member& member) {
  if (member.kind != Kind::record) return read_scalar(cursor, member);
  // An optional record given as null goes through read_scalar so it comes back null and is left
  // out, not refused by decode_at.
  if (!member.required && cursor.peek() == 'n') return read_scalar(cursor, member);
  return decode_at(cursor, *member.record);
}
}  // namespace

std::expected<nlohmann::json, Error> decode_at(Cursor& cursor, const Spec& spec) {
  const int c = cursor.peek();
  const std::string type_name = "struct " + std::string(spec.name);
  nlohmann::json out = nlohmann::json::object();
  if (c == '{') {
    PV_TRY(cursor.enter());
    std::vector<bool> seen(spec.members.size(), false);
    bool first = true;
    while (true) {
      auto key = PV_TRY(cursor.next_key(first));
      if (!key) break;
      std::size_t index = spec.members.size();
      for (std::size_t i = 0; i < spec.members.size(); ++i) {
        if (spec.members[i].name == *key) index = i;
      }
      // Checked before the colon, so the error points just after the repeated key; unknown keys
      // may repeat, as they are only skipped.
      if (index < spec.members.size() && seen[index]) {
        return std::unexpected(cursor.error("duplicate field `" + *key + "`"));
      }
      PV_TRY(cursor.expect_colon());
      if (index == spec.members.size()) {
        PV_TRY(cursor.skip_value());
        continue;
      }
      seen[index] = true;
      auto value = PV_TRY(read_member(cursor, spec.members[index]));
      // A null optional value still marks the member seen but adds nothing, so null and absence
      // give the same object.
      if (!value.is_null()) out[std::string(spec.members[index].name)] = std::move(value);
    }
    cursor.leave();
    // Checked only after the closing brace, in declaration order, so just the first missing
    // required member is reported.
    for (std::size_t i = 0; i < spec.members.size(); ++i) {
      if (spec.members[i].required && !seen[i]) {
        return std::unexpected(
            cursor.error("missing field `" + std::string(spec.members[i].name) + "`"));
      }
    }
    return out;
  }
  if (c == '[') {
    PV_TRY(cursor.enter());
    // With three members and min_array 2, "[a,b]" is accepted and "[a]" gives "invalid length 1".
    const std::size_t needed = spec.min_array ? spec.min_array : spec.members.size();
    bool first = true;
    for (std::size_t i = 0; i < spec.members.size(); ++i) {
      auto more = PV_TRY(cursor.next_element(first));
      if (!more) {
        if (i < needed) {
          return std::unexpected(cursor.error("invalid length " + std::to_string(i) +
                                              ", expected " + type_name + " with " +
                                              std::to_string(spec.members.size()) + " elements"));
        }
        cursor.leave();
        return out;
      }
      auto value = PV_TRY(read_member(cursor, spec.members[i]));
      if (!value.is_null()) out[std::string(spec.members[i].name)] = std::move(value);
    }
    const int end = cursor.peek();
    if (end == ']') {
      cursor.advance();
      cursor.leave();
      return out;
    }
    if (end == -1) return std::unexpected(cursor.error("EOF while parsing a list"));
    return std::unexpected(cursor.peek_error("trailing characters"));
  }
  if (c == -1) return std::unexpected(cursor.error("EOF while parsing a value"));
  // The value is read only to describe it: 5 gives "invalid type: integer `5`, expected struct X".
  auto value = PV_TRY(cursor.read_value());
  return std::unexpected(
      cursor.error("invalid type: " + Cursor::describe(value) + ", expected " + type_name));
}

std::expected<nlohmann::json, Error> decode(std::string_view text, const Spec& spec,
                                            const json_text::Options& options) {
  Cursor cursor(text, options);
  auto record = PV_TRY(decode_at(cursor, spec));
  PV_TRY(cursor.expect_end());
  return record;
}

}  // namespace json_record
