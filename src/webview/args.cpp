#include "webview/args.h"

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

}  // namespace

Args Args::from_json(std::string command, std::string_view body) {
  Args args;
  args.command_ = std::move(command);
  std::size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return args;  // an empty body names no argument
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
