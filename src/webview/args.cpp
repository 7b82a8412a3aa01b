#include "webview/args.h"

#include <sys/mman.h>

#include <algorithm>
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

using json_text::is_space;
using json_text::skip_space;

unsigned digit_of(char c) {
  return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
}

// The number of 1 to 3 digits at `p`, of which three characters can be read: its value and its
// length, or length 0 when `p` holds no digit or a zero followed by a digit. The length is chosen
// without branches, since in a document's bytes the lengths follow no pattern a branch predictor
// could learn: all three readings are computed and masks pick one.
struct ShortNumber {
  unsigned value;
  unsigned length;
};
inline ShortNumber short_number_at(const char* p) {
  const unsigned d0 = digit_of(p[0]);
  const unsigned d1 = digit_of(p[1]);
  const unsigned d2 = digit_of(p[2]);
  const unsigned two = d1 <= 9;
  const unsigned three = two & static_cast<unsigned>(d2 <= 9);
  const unsigned two_mask = 0u - two;
  const unsigned three_mask = 0u - three;
  const unsigned two_digits = d0 * 10 + d1;
  const unsigned three_digits = two_digits * 10 + d2;
  const unsigned value =
      (d0 & ~two_mask) | (two_digits & two_mask & ~three_mask) | (three_digits & three_mask);
  const bool refused = d0 > 9 || (d0 == 0 && two);
  return {value, refused ? 0u : 1 + two + three};
}

// Asks the kernel to back the space set aside for a large byte array with large pages where it
// offers them on request. A first write to a fresh page is dear (on virtual machines above all),
// and the bytes of a document written into 4 KiB pages pay it once per page: tens of thousands
// of times for tens of MiB. Only whole large pages inside the space are named, so nothing beyond
// it changes; where the kernel declines, the pages stay small.
void prefer_large_pages(const Bytes& space) {
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  if (space.capacity() < 2 * kLargePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(space.data());
  const std::uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t last = (start + space.capacity()) & ~(kLargePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// The offset just past the JSON value starting at `at`, found without reading it. The general
// reader then reads exactly that span and judges it; a span cut wrongly from broken text, or one
// that runs to the end of the text unfinished, fails there or in the structure around it.
std::size_t skip_value(std::string_view text, std::size_t at) {
  const std::size_t end = json_text::value_end(text, at);
  return end == std::string_view::npos ? text.size() : end;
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
  // A plain array has no nested brackets, so its first `]` closes it.
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const char* p = text.data() + 1;
  const char* const end = text.data() + close;
  const char* const text_end = text.data() + text.size();
  while (p < end && is_space(*p)) ++p;
  PlainByteArray out;
  out.end = close + 1;
  if (p == end) return out;
  // Every element but the last needs a comma after it, so half the text rounded up bounds the
  // count. The space is set aside, not filled: pages the bytes never reach are never touched.
  out.bytes.reserve(static_cast<std::size_t>(end - p + 1) / 2);
  prefer_large_pages(out.bytes);
  for (;;) {
    // One number: "0" or 1 to 3 digits without a leading zero, at most 255.
    unsigned value = digit_of(p[0]);
    if (value > 9) return std::nullopt;
    if (text_end - p >= 3) {
      const ShortNumber number = short_number_at(p);
      if (number.length == 0) return std::nullopt;
      value = number.value;
      p += number.length;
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
    out.bytes.push_back(static_cast<std::uint8_t>(value));
    if (*p != ',') {
      while (p < end && is_space(*p)) ++p;
      if (p == end) return out;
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

namespace {

bool is_digit(char c) {
  return digit_of(c) <= 9;
}

// One element of a byte array as JSON.stringify writes it: a number ("0", or 1 to 3 digits
// without a leading zero, at most 255) and the `,` or `]` after it.
struct Element {
  enum Status : std::uint8_t { complete, need_more, other } status;
  unsigned length = 0;  // with its separator
  unsigned value = 0;
  bool last = false;  // ended by `]`
};

// Reads an element from [p, end) with every access checked; `need_more` when all there is so far
// are the digits of a number that may still be one.
Element element_at(const char* p, const char* end) {
  unsigned digits = 0;
  unsigned value = 0;
  while (p + digits < end && digits < 4 && is_digit(p[digits]))
    value = value * 10 + digit_of(p[digits++]);
  if (digits == 0 || digits > 3 || (p[0] == '0' && digits > 1) || value > 255)
    return {Element::other};
  if (p + digits == end) return {Element::need_more};
  const char separator = p[digits];
  if (separator != ',' && separator != ']') return {Element::other};
  return {Element::complete, digits + 1, value, separator == ']'};
}

// Writes `bytes` as the text of a byte array the way the stream accepts it, the closing `]`
// left to the caller: "[" followed by each number and a comma, except after the last when
// `closed`.
void append_array_text(std::string& out, std::span<const std::uint8_t> bytes, bool closed) {
  out.push_back('[');
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned value = bytes[i];
    char* p = digits + sizeof digits;
    do {
      *--p = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    out.append(p, digits + sizeof digits);
    if (!closed || i + 1 < bytes.size()) out.push_back(',');
  }
  if (closed) out.push_back(']');
}

bool is_plain_key_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u <= 0x7e && c != '\\' && c != '"';
}

}  // namespace

ArgsStream::ArgsStream(std::string command, std::size_t expected_length)
    : command_(std::move(command)), expected_(expected_length) {}

void ArgsStream::feed(std::string_view piece) {
  seen_ += piece.size();
  piece_end_ = piece.data() + piece.size();
  take(piece.data(), piece.data() + piece.size());
}

void ArgsStream::take(const char* p, const char* end) {
  while (p < end) {
    switch (state_) {
      case State::whole:
        text_.append(p, end);
        return;
      case State::array:
        p = scan_array(p, end);
        continue;
      case State::value_text:
        p = take_value_text(p, end);
        continue;
      case State::key: {
        const char* q = p;
        while (q < end && is_plain_key_char(*q)) ++q;
        key_.append(p, q);
        log_.append(p, q);
        p = q;
        if (p == end) return;
        // A key with an escape or beyond printable ASCII is the general reader's.
        if (*p != '"') {
          read_whole();
          continue;
        }
        log_.push_back('"');
        ++p;
        state_ = State::before_colon;
        continue;
      }
      case State::array_open:
        if (*p == ']') {
          log_.push_back(']');
          ++p;
          end_array();
        } else {
          state_ = State::array;
        }
        continue;
      default:
        break;
    }
    const char c = *p;
    if (is_space(c)) {
      log_.push_back(c);
      ++p;
      continue;
    }
    State next = State::whole;
    switch (state_) {
      case State::before_object:
        if (c == '{') next = State::object_open;
        break;
      case State::object_open:
        if (c == '}') next = State::after_object;
        [[fallthrough]];
      case State::before_key:
        if (c == '"') {
          key_.clear();
          next = State::key;
        }
        break;
      case State::before_colon:
        if (c == ':') next = State::before_value;
        break;
      case State::before_value:
        if (c == '[') {
          // The array's text stays out of the log; the marker puts it back if it is needed.
          array_at_ = log_.size();
          // What is left of the body from here bounds the array's text.
          const std::size_t here = seen_ - static_cast<std::size_t>(piece_end_ - p);
          const std::size_t left = expected_ > here ? expected_ - here : 0;
          bytes_.reserve(left / 2 + 1);
          prefer_large_pages(bytes_);
          state_ = State::array_open;
          ++p;
        } else {
          value_.clear();
          depth_ = 0;
          in_string_ = false;
          escaped_ = false;
          state_ = State::value_text;
        }
        continue;
      case State::after_value:
        if (c == ',') next = State::before_key;
        if (c == '}') next = State::after_object;
        break;
      default:
        break;
    }
    if (next == State::whole) {
      read_whole();
      continue;
    }
    log_.push_back(c);
    ++p;
    state_ = next;
  }
}

const char* ArgsStream::scan_array(const char* p, const char* end) {
  if (!carry_.empty()) {
    // The element that began at the end of the last piece, completed from this one.
    char window[8];
    const std::size_t had = carry_.size();
    const std::size_t taken = std::min(static_cast<std::size_t>(end - p), sizeof window - had);
    std::memcpy(window, carry_.data(), had);
    std::memcpy(window + had, p, taken);
    const Element element = element_at(window, window + had + taken);
    if (element.status == Element::need_more) {
      carry_.append(p, taken);
      return p + taken;
    }
    if (element.status == Element::other) {
      leave_array();
      return p;
    }
    bytes_.push_back(static_cast<std::uint8_t>(element.value));
    p += element.length - had;
    carry_.clear();
    if (element.last) {
      end_array();
      return p;
    }
  }
  // Elements whose four characters are all in this piece are read by `short_number_at`; the bytes
  // collect in a small buffer that is appended
  // to the output in one copy now and then.
  std::uint8_t staged[4096];
  std::size_t count = 0;
  bool left = false;
  bool closed = false;
  while (end - p >= 4) {
    const ShortNumber number = short_number_at(p);
    const char separator = p[number.length];
    if (number.length == 0 || number.value > 255 || (separator != ',' && separator != ']')) {
      left = true;
      break;
    }
    staged[count++] = static_cast<std::uint8_t>(number.value);
    p += number.length + 1;
    if (separator == ']') {
      closed = true;
      break;
    }
    if (count == sizeof staged) {
      bytes_.insert(bytes_.end(), staged, staged + count);
      count = 0;
    }
  }
  bytes_.insert(bytes_.end(), staged, staged + count);
  if (left) {
    leave_array();
    return p;
  }
  if (closed) {
    end_array();
    return p;
  }
  while (p < end) {
    const Element element = element_at(p, end);
    if (element.status == Element::need_more) {
      carry_.assign(p, end);
      return end;
    }
    if (element.status == Element::other) {
      leave_array();
      return p;
    }
    bytes_.push_back(static_cast<std::uint8_t>(element.value));
    p += element.length;
    if (element.last) {
      end_array();
      return p;
    }
  }
  return p;
}

void ArgsStream::end_array() {
  markers_.emplace_back(array_at_, entries_.size());
  entries_.push_back(Entry{key_, std::move(bytes_), {}});
  bytes_ = Bytes();
  state_ = State::after_value;
}

// An array that is no plain byte array after all (strings, nested arrays, white space, numbers
// out of range) goes on as text from where the bytes stop; the text read so far is the bytes
// written back, since only that form reached them.
void ArgsStream::leave_array() {
  std::string prefix;
  append_array_text(prefix, bytes_, false);
  prefix += carry_;
  log_ += prefix;
  value_ = std::move(prefix);
  bytes_ = Bytes();
  carry_.clear();
  depth_ = 1;
  in_string_ = false;
  escaped_ = false;
  state_ = State::value_text;
}

// Follows the value as `skip_value` does, so that it ends where reading the body whole would
// end it.
const char* ArgsStream::take_value_text(const char* p, const char* end) {
  const char* stop = nullptr;
  for (const char* q = p; q < end && !stop; ++q) {
    const char c = *q;
    if (escaped_) {
      escaped_ = false;
    } else if (in_string_) {
      if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (depth_ == 0) stop = q + 1;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '[' || c == '{') {
      ++depth_;
    } else if (c == ']' || c == '}') {
      if (depth_ == 0) {
        stop = q;
      } else if (--depth_ == 0) {
        stop = q + 1;
      }
    } else if (depth_ == 0 && (c == ',' || is_space(c))) {
      stop = q;
    }
  }
  const char* const until = stop ? stop : end;
  value_.append(p, until);
  log_.append(p, until);
  if (stop && !end_value()) read_whole();
  return until;
}

bool ArgsStream::end_value() {
  std::map<std::string, MemberReader::Member, std::less<>> one;
  MemberReader reader(one, key_);
  if (!json::sax_parse(value_.begin(), value_.end(), &reader, json::input_format_t::json, true))
    return false;
  auto found = one.find(key_);
  if (found == one.end()) return false;
  entries_.push_back(Entry{key_, std::move(found->second), std::move(reader.repeated)});
  value_.clear();
  state_ = State::after_value;
  return true;
}

void ArgsStream::read_whole() {
  text_.reserve(std::max(expected_, seen_));
  std::size_t at = 0;
  for (const auto& [offset, index] : markers_) {
    text_.append(log_, at, offset - at);
    append_array_text(text_, std::get<Bytes>(entries_[index].value), true);
    at = offset;
  }
  text_.append(log_, at);
  if (state_ == State::array_open || state_ == State::array) {
    append_array_text(text_, bytes_, false);
    text_ += carry_;
  }
  log_ = std::string();
  markers_.clear();
  entries_.clear();
  bytes_ = Bytes();
  carry_.clear();
  value_ = std::string();
  state_ = State::whole;
}

Args ArgsStream::finish() && {
  if (state_ != State::after_object) read_whole();
  if (state_ == State::whole) return Args::from_json(std::move(command_), text_);
  Args args;
  args.command_ = std::move(command_);
  for (auto& entry : entries_) {
    // A later value of a member replaces the earlier one together with the repeats inside it.
    args.repeated_.erase(entry.key);
    args.members_.insert_or_assign(entry.key, std::move(entry.value));
    args.repeated_.merge(entry.repeated);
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
