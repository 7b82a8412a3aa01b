#pragma once
// Decoding of records with a fixed set of members from JSON text, by one set of rules:
// keys not listed are skipped (their values must still be well-formed), a key given twice is
// refused ("duplicate field `k`"), the first missing required member in declaration order is
// reported ("missing field `k`"), a value of the wrong type is refused ("invalid type: ...,
// expected a string"), and the record may also come as an array of its members in declaration
// order (at least `min_array` of them; fewer give "invalid length N, expected struct X with M
// elements", more give "trailing characters"). A null optional member counts as absent.
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "common/json_text.h"

namespace json_record {

enum class Kind { boolean, string, u32, any, record };

struct Spec;

struct Member {
  std::string_view name;
  Kind kind;
  bool required;
  const Spec* record = nullptr;  // for Kind::record
};

struct Spec {
  std::string_view name;  // "Response": messages say "struct Response"
  std::span<const Member> members;
  // The fewest members the array form may hold; 0 means all of them.
  std::size_t min_array = 0;
};

// Decodes the whole of `text` as one record. The result is an object holding the members that
// were given and not null; nested records are objects of the same kind.
[[nodiscard]] std::expected<nlohmann::json, json_text::Error> decode(
    std::string_view text, const Spec& spec, const json_text::Options& options = {});

// Decodes one record at the cursor (used for nested records and by callers with their own
// framing).
[[nodiscard]] std::expected<nlohmann::json, json_text::Error> decode_at(json_text::Cursor& cursor,
                                                                        const Spec& spec);

}  // namespace json_record
