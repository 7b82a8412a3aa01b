#pragma once
// The strict JSON reader and the writers.
//
// Reading builds `nlohmann::json` values from exactly one JSON text: standard JSON only (no
// comments, no trailing commas, no byte-order mark unless the caller strips it with `strip_bom`),
// white space around the value allowed. Errors carry the line and column at which the reader
// stopped and read like "expected value at line 1 column 5". Nesting deeper than the configured
// limit is refused with "recursion limit exceeded" instead of exhausting the stack.
//
// Records with fixed members (the control protocol's, for instance) are decoded with `Cursor` and
// `json_record`, which read member by member and word their refusals the same way.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace json_text {

struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // "<message> at line L column C".
  [[nodiscard]] std::string text() const;
};

enum class Duplicates {
  keep_last,  // a repeated key keeps its last value
  refuse,     // a repeated key is an error: "duplicate key `k`"
};

// The refusal of nesting past the limit.
inline constexpr std::string_view kTooDeep = "recursion limit exceeded";
// The refusal of a number that JSON's grammar allows but that is too large for a double.
inline constexpr std::string_view kOutOfRange = "number out of range";

// The text of each number as its source wrote it, by the number's place in the value read: its
// JSON pointer (RFC 6901), "" for a number that is the whole text.
using NumberTexts = std::map<std::string, std::string>;

// `key` as one reference token of a JSON pointer: "~" written as "~0" and "/" as "~1".
[[nodiscard]] std::string pointer_token(std::string_view key);

struct Options {
  // Arrays and objects may nest this many levels; one more is "recursion limit exceeded".
  int max_depth = 127;
  Duplicates duplicates = Duplicates::keep_last;
  // When set, each number read is also recorded here with its text, so that a file rewritten
  // from the value can give every number back as it was written (an integer wider than 64 bits,
  // `1.10`, `1e5`). The value read is the same either way.
  NumberTexts* number_texts = nullptr;
};

// U+FEFF, which a text may begin with as a byte-order mark.
inline constexpr char32_t kByteOrderMark = 0xFEFF;

// Parses `text` as exactly one JSON value.
[[nodiscard]] std::expected<nlohmann::json, Error> parse(std::string_view text,
                                                         const Options& options = {});
// `parse`, with the error as its full text.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_text(std::string_view text,
                                                                    const Options& options = {});

// `text` without a leading UTF-8 byte-order mark. Only callers that accept one call this.
[[nodiscard]] std::string_view strip_bom(std::string_view text);

// JSON's white space: space, tab, line feed and carriage return.
[[nodiscard]] constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The offset of the first byte at or after `at` that is not white space, or `text.size()`.
[[nodiscard]] std::size_t skip_space(std::string_view text, std::size_t at);

// Delimiting without reading: callers that pick members out of a large text find where a value
// ends, then read or judge only that span. Nothing is checked, and brackets are counted rather
// than descended into, so nesting of any depth costs no stack.

// The end of the value that begins at `at`: strings end at their unescaped quotation mark, arrays
// and objects at the bracket that balances theirs, numbers and the literals `true`, `false` and
// `null` at the first byte that cannot continue them (as the reader takes them: "01" goes on to
// its second digit, "1x" ends before the letter), anything else at the next separator, bracket or
// quotation mark, and every value at the end of the text. npos when a string or a bracket is still
// open at the end of the text.
[[nodiscard]] std::size_t value_end(std::string_view text, std::size_t at);

// `value_end` for a value whose text arrives in pieces: what it has seen is carried from one piece
// to the next, so a value of any length is delimited while only the piece at hand is held.
class ValueDelimiter {
 public:
  // Takes the next piece of the value's text; the first piece begins with the value's first byte.
  // Answers the offset in `piece` at which the value ends, by `value_end`'s rule, or npos when it
  // goes on past the piece.
  [[nodiscard]] std::size_t feed(std::string_view piece);
  // Whether the value would be complete if its text ended here: no string or bracket is open.
  [[nodiscard]] bool closed() const { return depth_ == 0 && !in_string_; }

 private:
  // What a value that is neither a string nor in brackets has read so far: the parts of a number
  // ("-", "1", "1.", "1.5", "1e", "1e+", "1e5"), a literal, or anything else.
  enum class Scalar : std::uint8_t {
    none,
    minus,
    whole,
    point,
    fraction,
    exponent,
    exponent_sign,
    exponent_digits,
    literal,
    other,
  };
  // Takes the first byte of a value that is neither a string nor an array nor an object.
  void begin_scalar(char c);
  // Whether `c` continues the scalar read so far, taking it if it does.
  [[nodiscard]] bool continues_scalar(char c);

  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;  // the byte before was a reverse solidus that escapes the next one
  Scalar scalar_ = Scalar::none;
  std::string_view literal_;  // the literal begun, and how much of it has been read
  std::size_t literal_read_ = 0;
};

// Picks chosen members out of an object whose text arrives in pieces, holding only the keys and
// the chosen values: members are delimited by `ValueDelimiter`, not read, so the rest of the text
// may be of any length and need not be readable.
class MemberPicker {
 public:
  // The values of the members named in `wanted` are kept as their text. A key, or a wanted value,
  // longer than `max_bytes` makes the members untellable.
  MemberPicker(std::vector<std::string> wanted, std::size_t max_bytes);

  void feed(std::string_view piece);
  // Once the text has ended: the text of each wanted member present, the last one of a key given
  // twice (as the reader keeps it). Nothing when the text is not an object, or when a key or a
  // wanted value is longer than the limit.
  //
  // Before the object and between its tokens, white space of any Unicode kind and byte-order
  // marks are passed over as JSON's own white space is. The members are told apart up to the
  // object's closing brace; what follows it is not looked at. A trailing comma before the brace, a
  // member without a value and a missing comma before the next key are passed over as such; any
  // other break of the grammar, like the end of the text, ends the members told apart before it. A
  // key that cannot be read is passed over with its value, and a wanted member whose value is
  // missing, or is cut off by the end or the break, is not present, whatever the same key held
  // before. A number or a literal that a character other than white space or the grammar's own
  // punctuation follows at once (12x, 0x10, 1.2.3, truex) is no value of its own: the text of its
  // member runs on to that character, so that it reads as no JSON value, and the members end there
  // as at any other break.
  [[nodiscard]] std::optional<std::map<std::string, std::string>> members() const;
  // Whether a key of the wanted member `key` was seen where `members` looks, whatever became of
  // its value: a value cut off still names its member.
  [[nodiscard]] bool named(std::string_view key) const;

 private:
  enum class Stage { object, first_key, key, in_key, colon, value, in_value, after_value, done };
  // Ends the key or the value that the delimiter has just finished.
  void finish_token();
  // Takes a byte that is not ASCII between tokens into `pending_`, passing the character over
  // once it is complete and white space or a byte-order mark.
  void gather(char c);
  // Takes the character in `pending_`, which is no white space, where a token was due.
  void take_pending();
  // Adds `bytes`, which follow the wanted value just delimited at once, to its text when that value
  // is a number or a literal that they show to have run on.
  void glue(std::string_view bytes);
  // Takes the start of `rest` into the key or the value being delimited: the bytes taken, or npos
  // once the key or the wanted value is longer than the limit.
  [[nodiscard]] std::size_t take_token(std::string_view rest);

  std::vector<std::string> wanted_;
  std::size_t max_bytes_;
  std::optional<Stage> stage_ = Stage::object;  // nothing once the members cannot be told apart
  ValueDelimiter delimiter_;
  std::string key_;
  bool keep_ = false;  // whether the value being delimited is a wanted one
  std::string held_;   // the text of the key, or of the wanted value, being delimited
  std::map<std::string, std::string> members_;
  std::set<std::string> named_;  // the wanted keys seen
  // The bytes of a character between tokens that the next bytes may still complete, or of one
  // that is no white space, kept while it is judged.
  std::string pending_;
  bool broken_ = false;  // the grammar broke where `stage_` stands: nothing more is read
  // The wanted value just delimited is a number or a literal, and no byte has followed it yet.
  bool scalar_ended_ = false;
};

// A pull reader over one JSON text. Positions follow one rule: an error about a byte that has
// not been consumed yet points at that byte; an error about what was already read points at the
// last byte read.
class Cursor {
 public:
  explicit Cursor(std::string_view text, Options options = {}) : text_(text), options_(options) {}

  // Skips white space; returns the next byte without consuming it, or -1 at the end.
  int peek();
  void advance() { ++pos_; }
  [[nodiscard]] std::size_t offset() const { return pos_; }
  [[nodiscard]] std::string_view text() const { return text_; }

  // An error pointing at the next (unconsumed) byte.
  [[nodiscard]] Error peek_error(std::string message) const;
  // An error pointing at the last byte read.
  [[nodiscard]] Error error(std::string message) const;

  // Consumes `[` or `{` one level deeper, refusing a level past the limit.
  [[nodiscard]] std::expected<void, Error> enter();
  void leave() { --depth_; }

  // Reads a string token (the cursor must be at its opening quote) with escapes resolved.
  [[nodiscard]] std::expected<std::string, Error> read_string();
  // Reads any value into a DOM.
  [[nodiscard]] std::expected<nlohmann::json, Error> read_value();
  // Reads any value and keeps nothing; it must still be well-formed.
  [[nodiscard]] std::expected<void, Error> skip_value();
  // After the value: only white space may follow.
  [[nodiscard]] std::expected<void, Error> expect_end();

  // Object and array walking. `first` starts true and is kept by the caller between calls.
  // `next_key` returns the next key (consuming it and the colon after it is left to
  // `expect_colon`), or nothing when the object ends (its `}` consumed).
  [[nodiscard]] std::expected<std::optional<std::string>, Error> next_key(bool& first);
  [[nodiscard]] std::expected<void, Error> expect_colon();
  // True when another element follows (the cursor then stands at it); false when the array ends
  // (its `]` consumed).
  [[nodiscard]] std::expected<bool, Error> next_element(bool& first);

  // How a value is named in "invalid type" messages: `boolean `true``, `integer `5``,
  // `floating point `1.5``, `string "x"`, `null`, `sequence`, `map`.
  [[nodiscard]] static std::string describe(const nlohmann::json& value);

 private:
  [[nodiscard]] std::expected<nlohmann::json, Error> read_number();
  [[nodiscard]] std::expected<void, Error> read_literal(std::string_view rest);
  Error error_at(std::size_t end_offset, std::string message) const;

  std::string_view text_;
  Options options_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // The JSON pointer of the value being read, kept while numbers are recorded.
  std::string pointer_;
};

}  // namespace json_text

namespace json_write {
// Compact JSON text: no white space; only the quotation mark, the reverse solidus and control
// characters are escaped; invalid UTF-8 in strings is replaced rather than thrown on.
[[nodiscard]] std::string compact(const nlohmann::json& value);
[[nodiscard]] std::string compact(const nlohmann::ordered_json& value);
// Indented JSON text (`indent` spaces a level), no trailing newline; a negative indent writes
// compact text.
[[nodiscard]] std::string pretty(const nlohmann::json& value, int indent = 2);
[[nodiscard]] std::string pretty(const nlohmann::ordered_json& value, int indent = 2);
// `pretty` of a value read with `Options::number_texts`: a number that stands where it was read,
// of the kind (integer, unsigned, float) and with exactly the value it was read as, is written as
// its recorded text; the rest as `pretty` writes it.
[[nodiscard]] std::string pretty_with_numbers(const nlohmann::json& value,
                                              const json_text::NumberTexts& numbers,
                                              int indent = 2);
// A record whose members are written in the order they are added (handshake, request, response,
// envelope, status). Nested values keep their own sorted order.
[[nodiscard]] nlohmann::ordered_json ordered(const nlohmann::json& value);
}  // namespace json_write
