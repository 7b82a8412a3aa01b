#include "webview/args.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/json_text.h"
#include "common/try.h"

namespace wv {

using nlohmann::json;

std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

namespace {

constexpr int kMaxDepth = 128;

// Builds the top-level members of one JSON object. A member whose value is an array of
// integers 0..255 is collected straight into bytes; the moment an element breaks that rule the
// bytes so far become a DOM array and reading goes on as DOM.
class MemberReader {
 public:
  using Member = std::variant<json, Bytes>;
  std::map<std::string, Member, std::less<>>& members;
  // Per top-level member: the first key that an object inside its value gave twice.
  std::map<std::string, std::string, std::less<>> repeated;
  std::string error;

  explicit MemberReader(std::map<std::string, Member, std::less<>>& out) : members(out) {}
  // Reads one bare value as if it were the member `key` of an object.
  MemberReader(std::map<std::string, Member, std::less<>>& out, std::string key)
      : members(out), depth_(1), key_(std::move(key)) {}

  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) {
    if (collecting_bytes_ && depth_ == 2 && v <= 255) {
      bytes_.push_back(static_cast<std::uint8_t>(v));
      return true;
    }
    return value(json(v));
  }
  bool number_float(json::number_float_t v, const std::string&) { return value(json(v)); }
  bool string(std::string& v) { return value(json(std::move(v))); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (!open(json::object())) return false;
    return true;
  }
  bool key(std::string& k) {
    if (depth_ == 1) {
      key_ = std::move(k);
    } else {
      pending_key_ = std::move(k);
    }
    return true;
  }
  bool end_object() {
    if (depth_ == 1) {
      depth_ = 0;
      return true;
    }
    return close();
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return fail("expected a JSON object");
    if (depth_ == 1) {
      collecting_bytes_ = true;
      bytes_.clear();
      depth_ = 2;
      return true;
    }
    return open(json::array());
  }
  bool end_array() {
    if (collecting_bytes_ && depth_ == 2) {
      collecting_bytes_ = false;
      depth_ = 1;
      members.insert_or_assign(key_, Member(std::move(bytes_)));
      bytes_ = {};
      return true;
    }
    return close();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (error.empty()) error = "the body is not valid JSON (byte " + std::to_string(position) + ")";
    return false;
  }

 private:
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  // Turns the bytes collected so far into the DOM array that reading continues in.
  void leave_bytes() {
    collecting_bytes_ = false;
    root_ = json::array();
    for (auto b : bytes_) root_.push_back(b);
    bytes_.clear();
    stack_.clear();
    stack_.push_back(&root_);
  }

  bool value(json v) {
    if (depth_ == 0) return fail("expected a JSON object");
    if (depth_ == 1) {
      repeated.erase(key_);
      members.insert_or_assign(key_, Member(std::move(v)));
      return true;
    }
    if (collecting_bytes_) leave_bytes();
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
    } else {
      note_repeat(top);
      top[pending_key_] = std::move(v);
    }
    return true;
  }

  // The value keeps the last of a repeated key; readers of records that refuse repeats learn of
  // it here, since the value itself no longer shows it.
  void note_repeat(const json& object) {
    if (object.contains(pending_key_)) repeated.try_emplace(key_, pending_key_);
  }

  bool open(json container) {
    if (depth_ >= kMaxDepth) return fail("recursion limit exceeded");
    if (depth_ == 1) {
      repeated.erase(key_);
      root_ = std::move(container);
      stack_.clear();
      stack_.push_back(&root_);
      depth_ = 2;
      return true;
    }
    if (collecting_bytes_) leave_bytes();
    json& top = *stack_.back();
    json* child;
    if (top.is_array()) {
      top.push_back(std::move(container));
      child = &top.back();
    } else {
      note_repeat(top);
      child = &(top[pending_key_] = std::move(container));
    }
    stack_.push_back(child);
    ++depth_;
    return true;
  }

  bool close() {
    stack_.pop_back();
    --depth_;
    if (depth_ == 1) {
      members.insert_or_assign(key_, Member(std::move(root_)));
      root_ = json();
    }
    return true;
  }

  int depth_ = 0;  // 1 inside the top-level object, 2 inside a member's value, ...
  std::string key_;
  std::string pending_key_;
  bool collecting_bytes_ = false;
  Bytes bytes_;
  json root_;
  std::vector<json*> stack_;
};

json bytes_to_json(const Bytes& bytes) {
  json out = json::array();
  for (auto b : bytes) out.push_back(b);
  return out;
}

std::string describe(const json& value) {
  return json_text::Cursor::describe(value);
}

std::string invalid_type(const json& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}
std::string invalid_value(const json& found, std::string_view expected) {
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

// An unsigned integer within `max`, or the reason it is not one.
[[nodiscard]] std::expected<std::uint64_t, std::string> unsigned_within(const json& v,
                                                                        std::uint64_t max,
                                                                        std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value(v, name));
    return n;
  }
  if (v.is_number_integer()) return std::unexpected(invalid_value(v, name));
  return std::unexpected(invalid_type(v, name));
}

constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

unsigned digit_of(char c) {
  return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
}

// The number of bytes equal to `c` in [p, end), eight at a time: a byte of the word XORed with
// `c` is zero exactly where `c` was, and adding 0x7f to its low seven bits sets its high bit
// whenever any of its bits is set, without carrying into the next byte.
std::size_t count_byte(const char* p, const char* end, char c) {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  const std::uint64_t pattern = 0x0101010101010101ULL * static_cast<unsigned char>(c);
  std::size_t count = 0;
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    word ^= pattern;
    const std::uint64_t nonzero = ((word & kLow7) + kLow7) | word;
    count += static_cast<std::size_t>(std::popcount(~nonzero & ~kLow7));
  }
  for (; p < end; ++p) count += *p == c;
  return count;
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// The offset just past the JSON value starting at `at`, found without reading it: strings end at
// their unescaped quote, arrays and objects at the bracket that balances theirs, anything else at
// the next separator. The general reader then reads exactly that span and judges it; a span cut
// wrongly from broken text fails there or in the structure around it.
std::size_t skip_value(std::string_view text, std::size_t at) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || is_space(c))) {
      return i;
    }
  }
  return text.size();
}

// Reads one JSON object member by member: a member whose value is a plain byte array goes through
// the byte scanner, any other value through the general reader over that value's text alone. A
// body this cannot follow (not an object, a key with escapes or beyond printable ASCII, a value
// the general reader refuses) answers false, and the caller reads the whole body the general
// way, so errors keep their wording and byte positions.
bool read_members_fast(std::string_view body,
                       std::map<std::string, MemberReader::Member, std::less<>>& members,
                       std::map<std::string, std::string, std::less<>>& repeated) {
  std::size_t at = skip_space(body, 0);
  if (at == body.size() || body[at] != '{') return false;
  at = skip_space(body, at + 1);
  if (at < body.size() && body[at] == '}') return skip_space(body, at + 1) == body.size();
  for (;;) {
    if (at == body.size() || body[at] != '"') return false;
    const std::size_t key_start = ++at;
    while (at < body.size() && body[at] != '"') {
      const auto c = static_cast<unsigned char>(body[at]);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++at;
    }
    if (at == body.size()) return false;
    std::string key(body.substr(key_start, at - key_start));
    at = skip_space(body, at + 1);
    if (at == body.size() || body[at] != ':') return false;
    at = skip_space(body, at + 1);
    if (at == body.size()) return false;
    std::optional<PlainByteArray> plain;
    if (body[at] == '[') plain = scan_plain_byte_array(body.substr(at));
    // A later value of a member replaces the earlier one together with the repeats inside it.
    repeated.erase(key);
    if (plain) {
      at += plain->end;
      members.insert_or_assign(std::move(key), MemberReader::Member(std::move(plain->bytes)));
    } else {
      const std::size_t end = skip_value(body, at);
      std::string_view value = body.substr(at, end - at);
      MemberReader reader(members, std::move(key));
      if (!json::sax_parse(value.begin(), value.end(), &reader, json::input_format_t::json, true))
        return false;
      repeated.merge(reader.repeated);
      at = end;
    }
    at = skip_space(body, at);
    if (at == body.size()) return false;
    if (body[at] == '}') return skip_space(body, at + 1) == body.size();
    if (body[at] != ',') return false;
    at = skip_space(body, at + 1);
  }
}

}  // namespace

std::optional<PlainByteArray> scan_plain_byte_array(std::string_view text) {
  if (text.empty() || text.front() != '[') return std::nullopt;
  // A plain array has no nested brackets, so its first `]` closes it; counting the commas before
  // it sizes the output once instead of regrowing it through tens of MiB.
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const char* p = text.data() + 1;
  const char* const end = text.data() + close;
  const char* const text_end = text.data() + text.size();
  while (p < end && is_space(*p)) ++p;
  PlainByteArray out;
  out.end = close + 1;
  if (p == end) return out;
  // Every further element needs its comma, so the count bounds what the loop writes; an array
  // that turns out not to be plain is given up before it could write past it.
  const std::size_t count = count_byte(p, end, ',') + 1;
  out.bytes.resize(count);
  std::uint8_t* next = out.bytes.data();
  for (;;) {
    // One number: "0" or 1 to 3 digits without a leading zero, at most 255. Its length is
    // chosen without branches where three characters can be read, since in a document's bytes
    // the lengths follow no pattern a branch predictor could learn: all three readings are
    // computed and masks pick one.
    unsigned value = digit_of(p[0]);
    if (value > 9) return std::nullopt;
    if (text_end - p >= 3) {
      const unsigned d1 = digit_of(p[1]);
      const unsigned d2 = digit_of(p[2]);
      const unsigned two = d1 <= 9;
      const unsigned three = two & static_cast<unsigned>(d2 <= 9);
      if (value == 0 && two) return std::nullopt;
      const unsigned two_mask = 0u - two;
      const unsigned three_mask = 0u - three;
      const unsigned one_digit = value;
      const unsigned two_digits = value * 10 + d1;
      const unsigned three_digits = two_digits * 10 + d2;
      value = (one_digit & ~two_mask) | (two_digits & two_mask & ~three_mask) |
              (three_digits & three_mask);
      p += 1 + two + three;
    } else {
      ++p;
      if (value != 0) {
        for (int more = 0; more < 2 && p < end; ++more) {
          const unsigned digit = digit_of(*p);
          if (digit > 9) break;
          value = value * 10 + digit;
          ++p;
        }
      }
    }
    if (value > 255) return std::nullopt;
    *next++ = static_cast<std::uint8_t>(value);
    if (*p != ',') {
      while (p < end && is_space(*p)) ++p;
      if (p == end) {
        out.bytes.resize(static_cast<std::size_t>(next - out.bytes.data()));
        return out;
      }
      if (*p != ',') return std::nullopt;  // a fourth digit, a fraction, an exponent, a letter
    }
    ++p;
    while (p < end && is_space(*p)) ++p;
    if (p == end) return std::nullopt;  // a trailing comma
  }
}

Args Args::from_json(std::string command, std::string_view body) {
  Args args;
  args.command_ = std::move(command);
  std::size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return args;  // an empty body names no argument
  if (read_members_fast(body, args.members_, args.repeated_)) return args;
  args.members_.clear();
  args.repeated_.clear();
  MemberReader reader(args.members_);
  bool ok = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, true);
  if (!ok) {
    args.members_.clear();
    args.read_error_ = reader.error.empty() ? "the body is not a JSON object" : reader.error;
  } else {
    args.repeated_ = std::move(reader.repeated);
  }
  return args;
}

Args Args::from_bytes(std::string command) {
  Args args;
  args.command_ = std::move(command);
  args.bytes_payload_ = true;
  return args;
}

std::optional<std::string> Args::repeated_key(std::string_view key) const {
  auto found = repeated_.find(key);
  if (found == repeated_.end()) return std::nullopt;
  return found->second;
}

std::string Args::invalid(std::string_view key, const std::string& reason) const {
  return argument_error(command_, key, reason);
}

std::expected<const Args::Member*, std::string> Args::find(std::string_view key,
                                                           bool required) const {
  if (read_error_)
    return std::unexpected("invalid args for command `" + command_ + "`: " + *read_error_);
  if (bytes_payload_)
    return std::unexpected(invalid(key, "expected a value for key " + std::string(key) +
                                            " but the call used a bytes payload"));
  auto found = members_.find(key);
  if (found == members_.end()) {
    if (required) return std::unexpected(invalid(key, "missing required key " + std::string(key)));
    return nullptr;
  }
  return &found->second;
}

namespace {
// A member as a DOM value (bytes become an array of numbers).
json as_json(const std::variant<json, Bytes>& member) {
  if (auto* bytes = std::get_if<Bytes>(&member)) return bytes_to_json(*bytes);
  return std::get<json>(member);
}
const json* dom(const std::variant<json, Bytes>& member) {
  return std::get_if<json>(&member);
}
const json kSequence = json::array();
// What a bytes member looks like in "invalid type" texts.
const json& shown(const std::variant<json, Bytes>& member) {
  const json* v = dom(member);
  return v ? *v : kSequence;
}
}  // namespace

template <>
std::expected<std::string, std::string> Args::get(std::string_view key) const {
  auto member = PV_TRY(find(key, true));
  const json* v = dom(*member);
  if (!v || !v->is_string())
    return std::unexpected(invalid(key, invalid_type(shown(*member), "a string")));
  return v->get<std::string>();
}

template <>
std::expected<std::optional<std::string>, std::string> Args::get(std::string_view key) const {
  auto member = PV_TRY(find(key, false));
  if (!member) return std::optional<std::string>();
  const json* v = dom(*member);
  if (v && v->is_null()) return std::optional<std::string>();
  if (!v || !v->is_string())
    return std::unexpected(invalid(key, invalid_type(shown(*member), "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

template <>
std::expected<bool, std::string> Args::get(std::string_view key) const {
  auto member = PV_TRY(find(key, true));
  const json* v = dom(*member);
  if (!v || !v->is_boolean())
    return std::unexpected(invalid(key, invalid_type(shown(*member), "a boolean")));
  return v->get<bool>();
}

template <>
std::expected<std::optional<bool>, std::string> Args::get(std::string_view key) const {
  auto member = PV_TRY(find(key, false));
  if (!member) return std::optional<bool>();
  const json* v = dom(*member);
  if (v && v->is_null()) return std::optional<bool>();
  if (!v || !v->is_boolean())
    return std::unexpected(invalid(key, invalid_type(shown(*member), "a boolean")));
  return std::optional<bool>(v->get<bool>());
}

template <>
std::expected<std::uint32_t, std::string> Args::get(std::string_view key) const {
  auto member = PV_TRY(find(key, true));
  auto n = unsigned_within(shown(*member), std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(invalid(key, n.error()));
  return static_cast<std::uint32_t>(*n);
}

template <>
std::expected<std::uint64_t, std::string> Args::get(std::string_view key) const {
  auto member = PV_TRY(find(key, true));
  auto n = unsigned_within(shown(*member), std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!n) return std::unexpected(invalid(key, n.error()));
  return *n;
}

template <>
std::expected<std::int32_t, std::string> Args::get(std::string_view key) const {
  auto member = PV_TRY(find(key, true));
  const json* v = dom(*member);
  if (!v || !v->is_number())
    return std::unexpected(invalid(key, invalid_type(shown(*member), "i32")));
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(kMax))
      return std::unexpected(invalid(key, invalid_value(*v, "i32")));
    return static_cast<std::int32_t>(v->get<std::uint64_t>());
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n < kMin || n > kMax) return std::unexpected(invalid(key, invalid_value(*v, "i32")));
    return static_cast<std::int32_t>(n);
  }
  // Converting a double that does not fit is undefined, so the range is checked first.
  const double whole = std::trunc(v->get<double>());
  if (!(whole >= static_cast<double>(kMin) && whole <= static_cast<double>(kMax)))
    return std::unexpected(invalid(key, invalid_value(*v, "i32")));
  return static_cast<std::int32_t>(whole);
}

template <>
std::expected<double, std::string> Args::get(std::string_view key) const {
  auto member = PV_TRY(find(key, true));
  const json* v = dom(*member);
  if (!v || !v->is_number())
    return std::unexpected(invalid(key, invalid_type(shown(*member), "f64")));
  return v->get<double>();
}

template <>
std::expected<Bytes, std::string> Args::get(std::string_view key) const {
  auto member = PV_TRY(find(key, true));
  if (auto* bytes = std::get_if<Bytes>(member)) return *bytes;
  const json& v = std::get<json>(*member);
  if (!v.is_array()) return std::unexpected(invalid(key, invalid_type(v, "a sequence")));
  Bytes out;
  out.reserve(v.size());
  for (const auto& element : v) {
    auto n = unsigned_within(element, 255, "u8");
    if (!n) return std::unexpected(invalid(key, n.error()));
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

template <>
std::expected<std::span<const std::uint8_t>, std::string> Args::get(std::string_view key) const {
  auto member = PV_TRY(find(key, true));
  if (auto* bytes = std::get_if<Bytes>(member)) return std::span<const std::uint8_t>(*bytes);
  // The reader keeps every array of integers 0..255 as bytes, so a member held as a DOM value is
  // never a byte array: reading it the copying way yields its error.
  PV_TRY(get<Bytes>(key));
  return std::unexpected(invalid(key, invalid_type(shown(*member), "a sequence")));
}

template <>
std::expected<std::vector<std::string>, std::string> Args::get(std::string_view key) const {
  auto member = PV_TRY(find(key, true));
  json v = as_json(*member);
  if (!v.is_array()) return std::unexpected(invalid(key, invalid_type(v, "a sequence")));
  std::vector<std::string> out;
  for (const auto& element : v) {
    if (!element.is_string())
      return std::unexpected(invalid(key, invalid_type(element, "a string")));
    out.push_back(element.get<std::string>());
  }
  return out;
}

template <>
std::expected<json, std::string> Args::get(std::string_view key) const {
  auto member = PV_TRY(find(key, true));
  return as_json(*member);
}

template <>
std::expected<std::optional<json>, std::string> Args::get(std::string_view key) const {
  auto member = PV_TRY(find(key, false));
  if (!member) return std::optional<json>();
  json v = as_json(*member);
  if (v.is_null()) return std::optional<json>();
  return std::optional<json>(std::move(v));
}

std::expected<Bytes, std::string> parse_byte_array(std::string_view text) {
  const std::size_t start = skip_space(text, 0);
  if (auto plain = scan_plain_byte_array(text.substr(start));
      plain && skip_space(text, start + plain->end) == text.size())
    return std::move(plain->bytes);
  std::map<std::string, std::variant<json, Bytes>, std::less<>> members;
  MemberReader reader(members, "b");
  if (!json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true))
    return std::unexpected(reader.error.empty() ? "expected a sequence" : reader.error);
  auto& member = members["b"];
  if (auto* bytes = std::get_if<Bytes>(&member)) return std::move(*bytes);
  const json& v = std::get<json>(member);
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  Bytes out;
  for (const auto& element : v) {
    auto n = PV_TRY(unsigned_within(element, 255, "u8"));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace wv
