#include "common/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "common/percent.h"
#include "common/try.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace json_text {
namespace {

// The refusal of a \u escape of a surrogate that is not one half of a pair.
constexpr std::string_view kLoneSurrogate = "lone surrogate in \\u escape";

// Whether a well-formed JSON number lies strictly between -1 and 1. For a number too far from
// zero to be a double this tells underflow from overflow, whether the smallness comes from the
// exponent, from zeros after the point, or from both.
bool below_one(std::string_view number) {
  if (number.starts_with('-')) number.remove_prefix(1);
  const std::size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  // The power of ten of the first significant digit (the units digit has power 0). JSON allows
  // no leading zeros, so a whole part other than "0" starts with its first significant digit.
  std::int64_t power = 0;
  if (whole != "0") {
    power = static_cast<std::int64_t>(whole.size()) - 1;
  } else {
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    const std::size_t significant = fraction.find_first_not_of('0');
    if (significant == std::string_view::npos) return true;  // zero
    power = -static_cast<std::int64_t>(significant) - 1;
  }
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool down = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    // Beyond this the sign alone decides, as no text holds that many digits.
    constexpr std::int64_t kLimit = std::int64_t{1} << 53;
    std::int64_t exponent = 0;
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), kLimit);
    power += down ? -exponent : exponent;
  }
  return power < 0;
}

}  // namespace

std::string Error::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string_view strip_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

Error Cursor::error_at(std::size_t end, std::string message) const {
  // `end` is the offset just past the byte the error points at.
  end = std::min(end, text_.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error{std::move(message), line, end - line_start};
}

Error Cursor::peek_error(std::string message) const {
  return error_at(std::min(pos_ + 1, text_.size()), std::move(message));
}

Error Cursor::error(std::string message) const {
  return error_at(pos_, std::move(message));
}

int Cursor::peek() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (!is_space(c)) return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

std::expected<void, Error> Cursor::enter() {
  if (depth_ + 1 > options_.max_depth) return std::unexpected(peek_error(std::string(kTooDeep)));
  ++depth_;
  ++pos_;
  return {};
}

std::expected<void, Error> Cursor::expect_end() {
  if (peek() != -1) return std::unexpected(peek_error("trailing characters"));
  return {};
}

std::expected<void, Error> Cursor::read_literal(std::string_view rest) {
  for (char c : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_] != c) return std::unexpected(peek_error("expected ident"));
    ++pos_;
  }
  return {};
}

std::expected<std::string, Error> Cursor::read_string() {
  ++pos_;  // opening quote
  std::string out;
  std::size_t run_start = pos_;
  auto flush = [&](std::size_t end) -> std::expected<void, Error> {
    const std::string_view run = text_.substr(run_start, end - run_start);
    const std::size_t good = utf8::valid_prefix(run);
    if (good != run.size()) {
      pos_ = run_start + good;
      return std::unexpected(peek_error("invalid unicode code point"));
    }
    out.append(run);
    return {};
  };
  auto read_hex4 = [&]() -> std::expected<char32_t, Error> {
    char32_t value = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
      const int h = percent::hex_digit(text_[pos_]);
      if (h < 0) return std::unexpected(peek_error("invalid escape"));
      value = value * 16 + static_cast<char32_t>(h);
      ++pos_;
    }
    return value;
  };
  while (true) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      PV_TRY(flush(pos_));
      ++pos_;
      return out;
    }
    if (c < 0x20) {
      return std::unexpected(
          peek_error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    PV_TRY(flush(pos_));
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char e = text_[pos_];
    ++pos_;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto first = PV_TRY(read_hex4());
        char32_t cp = first;
        // A surrogate escape stands for no character unless a high one is directly followed by
        // a low one; the error points at the last digit of the escape that stands alone.
        const std::size_t first_end = pos_;
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return std::unexpected(error(std::string(kLoneSurrogate)));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
            return std::unexpected(error(std::string(kLoneSurrogate)));
          }
          pos_ += 2;
          auto second = PV_TRY(read_hex4());
          if (second < 0xDC00 || second > 0xDFFF)
            return std::unexpected(error_at(first_end, std::string(kLoneSurrogate)));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (second - 0xDC00);
        }
        utf8::append(out, cp);
        break;
      }
      default:
        --pos_;
        return std::unexpected(peek_error("invalid escape"));
    }
    run_start = pos_;
  }
}

std::expected<nlohmann::json, Error> Cursor::read_number() {
  const std::size_t start = pos_;
  auto digit = [&](std::size_t i) {
    return i < text_.size() && text_[i] >= '0' && text_[i] <= '9';
  };
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
  if (!digit(pos_)) return std::unexpected(peek_error("invalid number"));
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit(pos_)) return std::unexpected(peek_error("invalid number"));
  } else {
    while (digit(pos_)) ++pos_;
  }
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!digit(pos_)) return std::unexpected(peek_error("invalid number"));
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!digit(pos_)) return std::unexpected(peek_error("invalid number"));
    while (digit(pos_)) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (options_.number_texts)
    options_.number_texts->insert_or_assign(pointer_, std::string(first, last));
  if (integral) {
    if (negative) {
      std::int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) return nlohmann::json(v);
    } else {
      std::uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) return nlohmann::json(v);
    }
  }
  double d = 0;
  const auto result = std::from_chars(first, last, d);
  if (result.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero, however it is written; only overflow is refused.
    if (!below_one(std::string_view(first, static_cast<std::size_t>(last - first)))) {
      return std::unexpected(error(std::string(kOutOfRange)));
    }
    d = negative ? -0.0 : 0.0;
  } else if (result.ec != std::errc() || !std::isfinite(d)) {
    return std::unexpected(error(std::string(kOutOfRange)));
  }
  return nlohmann::json(d);
}

std::expected<std::optional<std::string>, Error> Cursor::next_key(bool& first) {
  int c = peek();
  if (c == '}') {
    if (!first) {
      // Reached only right after a value; a `}` right after a comma is caught below.
    }
    ++pos_;
    return std::optional<std::string>();
  }
  if (!first) {
    if (c == -1) return std::unexpected(error("EOF while parsing an object"));
    if (c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++pos_;
    c = peek();
    if (c == '}') return std::unexpected(peek_error("trailing comma"));
  }
  if (c == -1) return std::unexpected(error("EOF while parsing a value"));
  if (c != '"') return std::unexpected(peek_error("key must be a string"));
  first = false;
  auto key = PV_TRY(read_string());
  return std::optional<std::string>(std::move(key));
}

std::expected<void, Error> Cursor::expect_colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c == -1) return std::unexpected(error("EOF while parsing an object"));
  return std::unexpected(peek_error("expected `:`"));
}

std::expected<bool, Error> Cursor::next_element(bool& first) {
  int c = peek();
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (c == -1) return std::unexpected(error("EOF while parsing a list"));
  if (!first) {
    if (c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
    ++pos_;
    c = peek();
    if (c == ']') return std::unexpected(peek_error("trailing comma"));
    if (c == -1) return std::unexpected(error("EOF while parsing a value"));
  }
  first = false;
  return true;
}

std::expected<nlohmann::json, Error> Cursor::read_value() {
  const int c = peek();
  switch (c) {
    case -1:
      return std::unexpected(error("EOF while parsing a value"));
    case 'n':
      ++pos_;
      PV_TRY(read_literal("ull"));
      return nlohmann::json(nullptr);
    case 't':
      ++pos_;
      PV_TRY(read_literal("rue"));
      return nlohmann::json(true);
    case 'f':
      ++pos_;
      PV_TRY(read_literal("alse"));
      return nlohmann::json(false);
    case '"': {
      auto s = PV_TRY(read_string());
      return nlohmann::json(std::move(s));
    }
    case '[': {
      PV_TRY(enter());
      nlohmann::json array = nlohmann::json::array();
      bool first = true;
      while (true) {
        auto more = PV_TRY(next_element(first));
        if (!more) break;
        const std::size_t parent = pointer_.size();
        if (options_.number_texts) pointer_.append("/").append(std::to_string(array.size()));
        auto element = PV_TRY(read_value());
        pointer_.resize(parent);
        array.push_back(std::move(element));
      }
      leave();
      return array;
    }
    case '{': {
      PV_TRY(enter());
      nlohmann::json object = nlohmann::json::object();
      bool first = true;
      while (true) {
        auto key = PV_TRY(next_key(first));
        if (!key) break;
        if (options_.duplicates == Duplicates::refuse && object.contains(*key)) {
          return std::unexpected(error("duplicate key `" + *key + "`"));
        }
        PV_TRY(expect_colon());
        const std::size_t parent = pointer_.size();
        if (options_.number_texts) pointer_.append("/").append(pointer_token(*key));
        auto value = PV_TRY(read_value());
        pointer_.resize(parent);
        object[std::move(*key)] = std::move(value);
      }
      leave();
      return object;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return read_number();
      return std::unexpected(peek_error("expected value"));
  }
}

std::expected<void, Error> Cursor::skip_value() {
  PV_TRY(read_value());
  return {};
}

std::string Cursor::describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::expected<nlohmann::json, Error> parse(std::string_view text, const Options& options) {
  Cursor cursor(text, options);
  auto value = cursor.read_value();
  if (!value) return value;
  PV_TRY(cursor.expect_end());
  return value;
}

std::expected<nlohmann::json, std::string> parse_text(std::string_view text,
                                                      const Options& options) {
  auto value = parse(text, options);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

std::size_t value_end(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  ValueDelimiter delimiter;
  const std::size_t end = delimiter.feed(text.substr(at));
  if (end != std::string_view::npos) return at + end;
  return delimiter.closed() ? text.size() : std::string_view::npos;
}

std::size_t ValueDelimiter::feed(std::string_view piece) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (depth_ == 0) return i + 1;
      }
    } else if (depth_ > 0) {
      if (c == '"') {
        in_string_ = true;
      } else if (c == '[' || c == '{') {
        ++depth_;
      } else if ((c == ']' || c == '}') && --depth_ == 0) {
        return i + 1;
      }
    } else if (scalar_ != Scalar::none) {
      // A scalar that ends at a byte it cannot take leaves that byte to what follows it: white
      // space of any kind, or the next member's key where a comma is missing.
      if (!continues_scalar(c)) return i;
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '[' || c == '{') {
      ++depth_;
    } else if (c == ']' || c == '}' || c == ',' || is_space(c)) {
      return i;
    } else {
      begin_scalar(c);
    }
  }
  return std::string_view::npos;
}

void ValueDelimiter::begin_scalar(char c) {
  static constexpr std::string_view kLiterals[] = {"true", "false", "null"};
  if (c == '-') {
    scalar_ = Scalar::minus;
  } else if (c >= '0' && c <= '9') {
    scalar_ = Scalar::whole;
  } else {
    scalar_ = Scalar::other;
    for (const std::string_view literal : kLiterals) {
      if (literal.front() != c) continue;
      scalar_ = Scalar::literal;
      literal_ = literal;
      literal_read_ = 1;
    }
  }
}

bool ValueDelimiter::continues_scalar(char c) {
  const bool digit = c >= '0' && c <= '9';
  const bool exponent = c == 'e' || c == 'E';
  Scalar next = Scalar::none;
  switch (scalar_) {
    case Scalar::minus:
      if (digit) next = Scalar::whole;
      break;
    case Scalar::whole:
      // Digits go on after a leading zero too: the reader refuses "01" as one number.
      if (digit) next = Scalar::whole;
      if (c == '.') next = Scalar::point;
      if (exponent) next = Scalar::exponent;
      break;
    case Scalar::point:
    case Scalar::fraction:
      if (digit) next = Scalar::fraction;
      if (exponent && scalar_ == Scalar::fraction) next = Scalar::exponent;
      break;
    case Scalar::exponent:
      if (c == '+' || c == '-') next = Scalar::exponent_sign;
      [[fallthrough]];
    case Scalar::exponent_sign:
    case Scalar::exponent_digits:
      if (digit) next = Scalar::exponent_digits;
      break;
    case Scalar::literal:
      if (literal_read_ < literal_.size() && literal_[literal_read_] == c) {
        ++literal_read_;
        return true;
      }
      return false;
    case Scalar::other:
      return c != ',' && c != '"' && c != '[' && c != '{' && c != ']' && c != '}' && !is_space(c);
    case Scalar::none:
      break;
  }
  if (next == Scalar::none) return false;
  scalar_ = next;
  return true;
}

MemberPicker::MemberPicker(std::vector<std::string> wanted, std::size_t max_bytes)
    : wanted_(std::move(wanted)), max_bytes_(max_bytes) {}

void MemberPicker::feed(std::string_view piece) {
  std::size_t at = 0;
  while (at < piece.size() && stage_ && *stage_ != Stage::done && !broken_) {
    if (*stage_ == Stage::in_key || *stage_ == Stage::in_value) {
      const std::size_t taken = take_token(piece.substr(at));
      if (taken == std::string_view::npos) return;
      at += taken;
      continue;
    }
    const char c = piece[at];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      gather(c);
      ++at;
      continue;
    }
    if (!pending_.empty()) {
      // An ASCII byte completes no character: what was gathered stands where a token was due, and
      // this byte is looked at after it.
      take_pending();
      continue;
    }
    if (unicode::is_white_space(byte)) {
      scalar_ended_ = false;
      ++at;
      continue;
    }
    switch (*stage_) {
      case Stage::object:
        if (c != '{') {
          stage_.reset();
          return;
        }
        stage_ = Stage::first_key;
        ++at;
        break;
      case Stage::first_key:
      case Stage::key:
        if (c == '}') {
          // After a comma this is a trailing comma, which ends the object all the same.
          stage_ = Stage::done;
        } else if (c == '"') {
          // The delimiter takes the key from its opening quotation mark on.
          delimiter_ = {};
          held_.clear();
          stage_ = Stage::in_key;
          continue;
        } else {
          broken_ = true;
          break;
        }
        ++at;
        break;
      case Stage::colon:
        if (c != ':') {
          broken_ = true;
          break;
        }
        stage_ = Stage::value;
        ++at;
        break;
      case Stage::value:
        if (c == ']') {
          broken_ = true;
          break;
        }
        // A value starts at this byte. A member whose value is missing has none, whatever the same
        // key held before, and the members after it are told apart as usual.
        if (c == ',' || c == '}') {
          if (keep_) members_.erase(key_);
          stage_ = Stage::after_value;
          break;
        }
        delimiter_ = {};
        held_.clear();
        stage_ = Stage::in_value;
        break;
      case Stage::after_value:
        if (c != '"' && c != ',' && c != '}' && c != ']' && c != ':' && c != '[' && c != '{')
          glue(std::string_view(&c, 1));
        scalar_ended_ = false;
        if (c == '"') {
          // A missing comma: the next member's key follows at once.
          stage_ = Stage::key;
          break;
        }
        if (c == ',') {
          stage_ = Stage::key;
        } else if (c == '}') {
          stage_ = Stage::done;
        } else {
          broken_ = true;
        }
        ++at;
        break;
      default:
        break;
    }
  }
}

std::size_t MemberPicker::take_token(std::string_view rest) {
  const std::size_t end = delimiter_.feed(rest);
  const std::size_t taken = end == std::string_view::npos ? rest.size() : end;
  if (*stage_ == Stage::in_key || keep_) {
    if (held_.size() + taken > max_bytes_) {
      stage_.reset();
      return std::string_view::npos;
    }
    held_.append(rest.substr(0, taken));
  }
  if (end != std::string_view::npos) finish_token();
  return taken;
}

void MemberPicker::gather(char c) {
  // A character is gathered byte by byte, as pieces may cut it anywhere.
  pending_ += c;
  const utf8::Decoded read = utf8::decode(pending_);
  if (read.length == pending_.size()) {
    if (read.well_formed &&
        (unicode::is_white_space(read.scalar) || read.scalar == kByteOrderMark)) {
      pending_.clear();
      scalar_ended_ = false;
      return;
    }
    if (!read.well_formed && pending_.size() < 4) return;  // the next bytes may complete it
  }
  take_pending();
}

void MemberPicker::take_pending() {
  const std::string bytes = std::exchange(pending_, {});
  switch (*stage_) {
    case Stage::object:
      stage_.reset();
      break;
    case Stage::value:
      // A value begins with this character. Its bytes are not ASCII, so none of them ends it.
      delimiter_ = {};
      held_.clear();
      stage_ = Stage::in_value;
      (void)take_token(bytes);
      break;
    case Stage::after_value:
      glue(bytes);
      broken_ = true;
      break;
    default:
      broken_ = true;
      break;
  }
}

void MemberPicker::glue(std::string_view bytes) {
  if (std::exchange(scalar_ended_, false)) members_.at(key_) += bytes;
}

void MemberPicker::finish_token() {
  if (*stage_ == Stage::in_key) {
    // A key the reader would refuse (a lone surrogate, a bad escape, a raw control character) is
    // still delimited by its quotation marks, so the members after it can be told apart; it names
    // no wanted member.
    auto key = parse(held_);
    keep_ = key && key->is_string() &&
            std::find(wanted_.begin(), wanted_.end(), key->get<std::string>()) != wanted_.end();
    if (keep_) {
      key_ = key->get<std::string>();
      named_.insert(key_);
    }
    stage_ = Stage::colon;
    return;
  }
  // Whether the next byte may still show that a wanted value ran on: strings, arrays and objects
  // end with a byte of their own, numbers and literals only where something else begins.
  const char first = held_.empty() ? '"' : held_.front();
  scalar_ended_ = keep_ && first != '"' && first != '[' && first != '{';
  if (keep_) members_.insert_or_assign(key_, std::move(held_));
  held_.clear();
  stage_ = Stage::after_value;
}

bool MemberPicker::named(std::string_view key) const {
  return stage_ && *stage_ != Stage::object && named_.contains(std::string(key));
}

std::optional<std::map<std::string, std::string>> MemberPicker::members() const {
  if (!stage_ || *stage_ == Stage::object) return std::nullopt;
  std::map<std::string, std::string> members = members_;
  // A text that ends inside the object, or that breaks its grammar there, keeps the members told
  // apart before that point. The member being read there is the last of its key: it stands when
  // its value ends with the text (a number or a literal), and otherwise leaves its key without a
  // value that can be told.
  const bool open_member =
      *stage_ == Stage::colon || *stage_ == Stage::value || *stage_ == Stage::in_value;
  if (open_member && keep_) {
    if (*stage_ == Stage::in_value && delimiter_.closed())
      members.insert_or_assign(key_, held_);
    else
      members.erase(key_);
  }
  return members;
}

std::string pointer_token(std::string_view key) {
  std::string token;
  token.reserve(key.size());
  for (const char c : key) {
    if (c == '~')
      token += "~0";
    else if (c == '/')
      token += "~1";
    else
      token += c;
  }
  return token;
}

}  // namespace json_text

namespace json_write {
namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
}

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, kReplace);
}
std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, kReplace);
}
std::string pretty(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, kReplace);
}
std::string pretty(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, kReplace);
}

namespace {

// Whether two numbers are the same number of the same kind. The library's own comparison takes an
// integer and a float as equal when they meet as doubles, so `1.0` would stand for the integer 1
// and `9007199254740992.0` for 9007199254740993; and it takes -0.0 for 0.0.
bool same_number(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::number_integer:
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default:
      return false;
  }
}

void write_with_numbers(std::string& out, const nlohmann::json& value,
                        const json_text::NumberTexts& numbers, std::string& pointer, int indent,
                        int depth) {
  // The layout is that of the library's own writer, so that a value without recorded numbers
  // comes out byte for byte as `pretty` writes it: indented, or compact for a negative indent.
  const bool object = value.is_object();
  if (object || value.is_array()) {
    if (value.empty()) {
      out += object ? "{}" : "[]";
      return;
    }
    const bool indented = indent >= 0;
    const auto new_line = [&](int level) {
      if (!indented) return;
      out += '\n';
      out.append(static_cast<std::size_t>(indent * level), ' ');
    };
    out += object ? '{' : '[';
    std::size_t index = 0;
    for (auto member = value.begin(); member != value.end(); ++member, ++index) {
      if (index > 0) out += ',';
      new_line(depth + 1);
      const std::size_t parent = pointer.size();
      pointer += '/';
      if (object) {
        out += compact(nlohmann::json(member.key()));
        out += indented ? ": " : ":";
        pointer += json_text::pointer_token(member.key());
      } else {
        pointer += std::to_string(index);
      }
      write_with_numbers(out, *member, numbers, pointer, indent, depth + 1);
      pointer.resize(parent);
    }
    new_line(depth);
    out += object ? '}' : ']';
    return;
  }
  if (value.is_number()) {
    // A number put there after the reading, or changed since, has no text of its own.
    const auto text = numbers.find(pointer);
    if (text != numbers.end()) {
      const auto read = json_text::parse(text->second);
      if (read && same_number(*read, value)) {
        out += text->second;
        return;
      }
    }
  }
  out += compact(value);
}

}  // namespace

std::string pretty_with_numbers(const nlohmann::json& value, const json_text::NumberTexts& numbers,
                                int indent) {
  std::string out;
  std::string pointer;
  write_with_numbers(out, value, numbers, pointer, indent, 0);
  return out;
}

nlohmann::ordered_json ordered(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      for (const auto& [k, v] : value.items()) out[k] = ordered(v);
      return out;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& v : value) out.push_back(ordered(v));
      return out;
    }
    case nlohmann::json::value_t::null:
      return nullptr;
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_float:
      return value.get<double>();
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::binary:
      return nlohmann::ordered_json::binary(value.get_binary());
    default:
      return nullptr;
  }
}
}  // namespace json_write
