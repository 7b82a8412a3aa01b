/*
 * Turns URL text into a Url. `clean` trims and strips the input, then `Parser` walks it one byte
 * at a time through a state machine, feeding one `kEof` value after the last byte. Along the way
 * it fills the scheme, userinfo, host, port, path segments or opaque path, query and fragment, and
 * resolves relative input against an optional base. Hosts pass through `parse_host`, which yields
 * a bracketed IPv6 address, an opaque host for non-special schemes, or a lower-cased ASCII domain
 * that becomes dotted IPv4 when its last label is numeric. A step that must see a byte again moves
 * the pointer back and sets `restart_`. File URLs and non-ASCII domains are refused. The `Url`
 * methods at the end write the parts back out as text.
 */
#include "services/url.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/ascii.h"
#include "common/hex.h"
#include "common/percent.h"
#include "common/try.h"
#include "common/utf8.h"

namespace url {
namespace {

// Error texts returned in the `std::unexpected` branches; the parse stops at the first one.
constexpr const char* kNoBase = "relative URL without a base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kInvalidPort = "invalid port number";
constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
constexpr const char* kInvalidDomain = "invalid domain character";
constexpr const char* kInternationalDomain = "invalid international domain name";
constexpr const char* kFileScheme = "file URLs are not supported";

// Passed to `step` in place of a byte once the input is used up. It lies outside 0 to 255, so it
// never equals a character test.
constexpr int kEof = -1;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" counts as special here, even though `step` refuses file URLs as soon as the scheme is
// known.
bool is_special(std::string_view scheme) {
  return scheme == "ftp" || scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss" || scheme == "file";
}

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
char lower(int c) {
  return ascii::lower(static_cast<char>(c));
}

// The standard's percent-encode sets, each a superset of the one before it, applied to the bytes
// of the UTF-8 text: every byte outside ASCII belongs to every set.
enum class Set { c0, fragment, query, special_query, path, userinfo };

// Bytes below 0x20 or above 0x7E, including DEL and every UTF-8 lead or continuation byte, are in
// every set. The sets differ only in printable ASCII. For example '`' is in the fragment set but
// not the query set, and '#' is in the query set but not the fragment set.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::c0:
      return false;
    case Set::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::special_query:
      return in_set(c, Set::query) || c == '\'';
    case Set::path:
      return in_set(c, Set::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case Set::userinfo:
      return in_set(c, Set::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// Copies the byte, or writes it as '%' plus two upper-case hex digits. A space becomes "%20" and
// the byte 0xC3 becomes "%C3".
void append_encoded(std::string& out, unsigned char c, Set set) {
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  out += hex::kUpperDigits[c >> 4];
  out += hex::kUpperDigits[c & 15];
}

std::string encode(std::string_view text, Set set) {
  std::string out;
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

// `lower_text` must already be lower case; only `text` is folded, so "%2E" matches "%2e".
bool equals_lower(std::string_view text, std::string_view lower_text) {
  if (text.size() != lower_text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(static_cast<unsigned char>(text[i])) != lower_text[i]) return false;
  }
  return true;
}

bool single_dot(std::string_view s) {
  return s == "." || equals_lower(s, "%2e");
}
// A ".." segment in any mix of plain and percent-encoded dots, such as ".%2E" or "%2e%2E".
bool double_dot(std::string_view s) {
  return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") ||
         equals_lower(s, "%2e%2e");
}

// ---- hosts ---------------------------------------------------------------------------------

// An IPv4 number: decimal, "0x" hexadecimal or "0" octal; an empty text after the prefix is 0.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  // An empty label is never a number. A bare "0x" does give 0, because the loop then reads no
  // digits. A single "0" stays decimal, and "08" fails because 8 is not an octal digit.
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = percent::hex_digit(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Anything past 2^32 is refused later, so saturating keeps the arithmetic defined.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Always returns at least one part. Empty parts stand for adjacent or trailing dots: "a..b." gives
// "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = text.find('.', at);
    parts.push_back(
        text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
}

// Checks the last label, ignoring one trailing empty label unless it is the only one. A label of
// plain digits counts even when `ipv4_number` would refuse it. "h.09" is octal-invalid yet still
// ends in a number, so `parse_ipv4` then rejects the host instead of accepting it as a domain.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  // Drops one trailing empty label, so "1.2.3.4." parses. An empty label in the middle fails in
  // `ipv4_number`.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return std::unexpected(kInvalidIpv4);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(kInvalidIpv4);
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return std::unexpected(kInvalidIpv4);
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 255);
  }
  return out;
}

// `input` is the text between the brackets. `piece` is the next of the eight 16-bit pieces to
// fill, and `compress` is where the "::" gap belongs. The pieces are filled left to right, and the
// ones after the gap are moved to the end once parsing is done.
std::expected<std::string, std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };
  // A leading "::" must be a full pair; a single leading ':' is invalid.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::unexpected(kInvalidIpv6);
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::unexpected(kInvalidIpv6);
    // A ':' at the start of a piece means "::", because the single separator after the previous
    // piece was already consumed below. A second "::" is invalid.
    if (at(p) == ':') {
      if (compress) return std::unexpected(kInvalidIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits make one piece; a fifth digit then fails as an unexpected character.
    while (length < 4 && at(p) != kEof && percent::hex_digit(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + percent::hex_digit(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0 || piece > 6) return std::unexpected(kInvalidIpv6);
      p -= length;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::unexpected(kInvalidIpv6);
          ++p;
        }
        if (!is_digit(at(p))) return std::unexpected(kInvalidIpv6);
        while (is_digit(at(p))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = digit;
          } else if (*v4 == 0) {
            return std::unexpected(kInvalidIpv6);
          } else {
            v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return std::unexpected(kInvalidIpv6);
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::unexpected(kInvalidIpv6);
      break;
    }
    // A separating ':' must be followed by more input. Any other non-hex byte after a piece is
    // invalid.
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::unexpected(kInvalidIpv6);
    } else if (at(p) != kEof) {
      return std::unexpected(kInvalidIpv6);
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Swaps the pieces written after the gap into the last slots, leaving zeros between. In "1::2",
  // `compress` is 2 and 2 lands in `address[2]`. One swap with `address[7]` then gives
  // 1,0,0,0,0,0,0,2. Without "::", exactly eight pieces are required.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::unexpected(kInvalidIpv6);
  }

  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_length = 1;
  // Starting with `best_length` at 1 means a single zero piece is never shortened. The strict '>'
  // keeps the first of two equal runs: 1,0,0,2,0,0,0,3 becomes "1:0:0:2::3".
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The piece before the run already ended with ':', so only one more is added except at the
      // start. Pieces are written in lower-case hex without leading zeros, and zero as "0".
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::string digits;
    for (unsigned v = address[i]; digits.empty() || v != 0; v >>= 4)
      digits.insert(digits.begin(), hex::kLowerDigits[v & 15]);
    out += digits;
    if (i != 7) out += ':';
  }
  return out + "]";
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Adds C0 controls, '%' and DEL to the host-forbidden bytes for domains. `parse_host` checks this
// after percent-decoding, so a '%' left over from decoding is refused.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::unexpected(kInvalidIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host(static_cast<unsigned char>(c))) return std::unexpected(kInvalidDomain);
    }
    return encode(input, Set::c0);
  }
  const std::string decoded = percent::decode_lenient(input);
  std::string domain;
  for (char c : decoded) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return std::unexpected(kInternationalDomain);
    if (forbidden_domain(byte)) return std::unexpected(kInvalidDomain);
    domain += lower(byte);
  }
  if (domain.empty()) return std::unexpected(kEmptyHost);
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// ---- the parser ----------------------------------------------------------------------------

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The input as the parser reads it: leading and trailing C0 controls and spaces removed, every
// tab and line break removed, and ill-formed UTF-8 replaced as a UTF-16 conversion would.
std::string clean(std::string_view raw) {
  std::size_t first = 0, last = raw.size();
  while (first < last && static_cast<unsigned char>(raw[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(raw[last - 1]) <= 0x20) --last;
  std::string out;
  for (char c : raw.substr(first, last - first)) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return utf8::lossy(out);
}

// Drops the last path segment; an empty path stays empty, so ".." never climbs above the root.
void shorten(Url& url) {
  if (!url.path.empty()) url.path.pop_back();
}

// Holds the cleaned input, the optional base, the Url being built and the collected text. `run`
// drives `step` over it.
class Parser {
 public:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  // Each step gets the byte at `p_`, then `kEof` once `p_` passes the end. The loop ends after a
  // `kEof` step that did not rewind. So the end can be fed to several states in a row: host hands
  // it to `path_start`, which hands it to `path`.
  std::expected<Url, std::string> run() {
    for (p_ = 0;; ++p_) {
      const int c = p_ < in_.size() ? static_cast<unsigned char>(in_[p_]) : kEof;
      PV_TRY(step(c));
      if (p_ >= in_.size() && c == kEof && !restart_) break;
      restart_ = false;
    }
    return std::move(url_);
  }

 private:
  // Looks at the byte after the current one without consuming it; callers that match it advance
  // `p_` themselves.
  bool remaining_starts_with(char c) const { return p_ + 1 < in_.size() && in_[p_ + 1] == c; }
  // Reads the current code point again in state `next`. The pointer wraps below 0 on purpose:
  // the loop's increment brings it back.
  void reread(State next) {
    state_ = next;
    --p_;
    restart_ = true;
  }
  void start_query() {
    url_.query = "";
    state_ = State::query;
  }
  void start_fragment() {
    url_.fragment = "";
    state_ = State::fragment;
  }
  void copy_base_authority() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }
  bool special() const { return is_special(url_.scheme); }
  // A backslash separates segments only for special schemes; for others it is an ordinary path
  // byte.
  bool path_end(int c) const {
    return c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#';
  }

  // Makes one state transition for the byte `c`. An error return ends the parse.
  std::expected<void, std::string> step(int c) {
    switch (state_) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer_ += lower(c);
          state_ = State::scheme;
        } else {
          reread(State::no_scheme);
        }
        return {};
      // Collects the lower-cased scheme up to ':'. A non-special scheme followed by '/' skips that
      // slash into `path_or_authority`. Otherwise the rest becomes an opaque path: "mailto:x" has
      // the opaque path "x". A special scheme that matches the base may still be relative, as in
      // "http:foo" against an http base.
      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += lower(c);
        } else if (c == ':') {
          url_.scheme = std::move(buffer_);
          buffer_.clear();
          if (url_.scheme == "file") return std::unexpected(kFileScheme);
          if (special()) {
            state_ = base_ && base_->scheme == url_.scheme ? State::special_relative_or_authority
                                                           : State::special_authority_slashes;
          } else if (remaining_starts_with('/')) {
            state_ = State::path_or_authority;
            ++p_;
          } else {
            url_.opaque_path = "";
            state_ = State::opaque_path;
          }
        } else {
          // Not a scheme after all, as in "a/b" or "abc". `p_` is set to the largest value so the
          // loop's increment wraps it to 0, and the whole input is read again as scheme-less.
          buffer_.clear();
          state_ = State::no_scheme;
          p_ = static_cast<std::size_t>(-1);
          restart_ = true;
        }
        return {};
      case State::no_scheme:
        // A relative input needs a base. Against an opaque-path base only a fragment is allowed:
        // "#x" against "mailto:a" gives "mailto:a#x".
        if (!base_ || (base_->has_opaque_path() && c != '#')) return std::unexpected(kNoBase);
        if (base_->has_opaque_path()) {
          url_.scheme = base_->scheme;
          url_.opaque_path = base_->opaque_path;
          url_.query = base_->query;
          start_fragment();
        } else {
          if (base_->scheme == "file") return std::unexpected(kFileScheme);
          reread(State::relative);
        }
        return {};
      // "//" skips both slashes into the authority. Anything else resolves against the same-scheme
      // base.
      case State::special_relative_or_authority:
        if (c == '/' && remaining_starts_with('/')) {
          state_ = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          reread(State::relative);
        }
        return {};
      case State::path_or_authority:
        if (c == '/') {
          state_ = State::authority;
        } else {
          reread(State::path);
        }
        return {};
      case State::relative:
        url_.scheme = base_->scheme;
        if (c == '/' || (special() && c == '\\')) {
          state_ = State::relative_slash;
          return {};
        }
        copy_base_authority();
        url_.path = base_->path;
        url_.query = base_->query;
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          url_.query.reset();
          shorten(url_);
          reread(State::path);
        }
        return {};
      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state_ = State::authority;
        } else {
          copy_base_authority();
          reread(State::path);
        }
        return {};
      // Goes on to the slash-skipping state whether or not "//" follows, so "http:h" without a
      // base still takes "h" as its host.
      case State::special_authority_slashes:
        state_ = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++p_;
        } else {
          reread(state_);
        }
        return {};
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          reread(State::authority);
        }
        return {};
      case State::authority:
        if (c == '@') {
          if (at_sign_seen_) buffer_ = "%40" + buffer_;
          at_sign_seen_ = true;
          for (char b : buffer_) {
            if (b == ':' && !password_seen_) {
              password_seen_ = true;
              continue;
            }
            append_encoded(password_seen_ ? url_.password : url_.username,
                           static_cast<unsigned char>(b), Set::userinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return std::unexpected(kEmptyHost);
          p_ -= buffer_.size() + 1;
          buffer_.clear();
          state_ = State::host;
          restart_ = true;
        } else {
          buffer_ += static_cast<char>(c);
        }
        return {};
      case State::host:
        // Colons inside brackets belong to an IPv6 host, so "[::1]:8080" splits only at the last
        // colon.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return std::unexpected(kEmptyHost);
          url_.host = PV_TRY(parse_host(buffer_, special()));
          buffer_.clear();
          state_ = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          reread(state_);
          if (special() && buffer_.empty()) return std::unexpected(kEmptyHost);
          url_.host = buffer_.empty() ? std::string() : PV_TRY(parse_host(buffer_, special()));
          buffer_.clear();
          state_ = State::path_start;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        }
        return {};
      case State::port:
        if (is_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            const auto digits = buffer_.find_first_not_of('0');
            if (digits != std::string::npos && buffer_.size() - digits > 5)
              return std::unexpected(kInvalidPort);
            const unsigned long port = std::stoul(buffer_);
            if (port > 65535) return std::unexpected(kInvalidPort);
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          reread(State::path_start);
        } else {
          return std::unexpected(kInvalidPort);
        }
        return {};
      // Special schemes always enter `path`, consuming a leading slash or backslash. Non-special
      // ones may go straight to query or fragment, or at `kEof` keep an empty path.
      case State::path_start:
        if (special()) {
          state_ = State::path;
          if (c != '/' && c != '\\') {
            reread(state_);
          }
        } else if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          state_ = State::path;
          if (c != '/') {
            reread(state_);
          }
        }
        return {};
      // At a segment end, ".." removes the last segment and "." adds none. When a dot segment ends
      // the path, an empty segment keeps a trailing slash: "/a/b/.." gives segments a and "" and
      // the pathname "/a/".
      case State::path:
        if (path_end(c)) {
          const bool slash = c == '/' || (special() && c == '\\');
          if (double_dot(buffer_)) {
            shorten(url_);
            if (!slash) url_.path.emplace_back();
          } else if (single_dot(buffer_)) {
            if (!slash) url_.path.emplace_back();
          } else {
            url_.path.push_back(buffer_);
          }
          buffer_.clear();
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          }
        } else {
          append_encoded(buffer_, static_cast<unsigned char>(c), Set::path);
        }
        return {};
      case State::opaque_path:
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          // Opaque paths encode only controls and non-ASCII bytes; '/' and '\\' stay literal.
          append_encoded(*url_.opaque_path, static_cast<unsigned char>(c), Set::c0);
        }
        return {};
      case State::query:
        if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          // Special schemes also encode the apostrophe in the query.
          append_encoded(*url_.query, static_cast<unsigned char>(c),
                         special() ? Set::special_query : Set::query);
        }
        return {};
      case State::fragment:
        if (c != kEof) append_encoded(*url_.fragment, static_cast<unsigned char>(c), Set::fragment);
        return {};
    }
    return {};
  }

  std::string in_;
  const Url* base_;
  Url url_;
  State state_ = State::scheme_start;
  // Holds the scheme, authority, host, port or current path segment being collected; each state
  // clears it when it hands over.
  std::string buffer_;
  std::size_t p_ = 0;
  // Set when a step moved the pointer back so the end of the input is read again.
  bool restart_ = false;
  // Set after the first '@', so later ones are kept as "%40" and an empty host after an '@' is an
  // error.
  bool at_sign_seen_ = false;
  // Set at the first ':' of the userinfo; from then on bytes go to the password.
  bool password_seen_ = false;
  // True between '[' and ']' in host state, so colons there are not taken as the port separator.
  bool inside_brackets_ = false;
};

}  // namespace

bool Url::special() const {
  return is_special(scheme);
}

// An opaque path is returned as is. Otherwise each segment gets a leading '/': no segments give
// "", and one empty segment gives "/".
std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const auto& segment : path) out += "/" + segment;
  return out;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port ? port : default_port(scheme);
}

std::string Url::origin() const {
  if (!special() || !host) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

// Compares effective ports, so an unset port equals an explicit default one. Non-special URLs
// never share an origin, even with themselves.
bool Url::same_origin(const Url& other) const {
  return special() && other.special() && scheme == other.scheme && host == other.host &&
         port_or_default() == other.port_or_default();
}

// Userinfo is written only with a host. Without a host, a path that starts with an empty segment
// gets "/." in front. Path "", "p" then writes "foo:/.//p", which reads back as a path instead of
// as an authority.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// `base` may be null; then only absolute input parses, and relative input returns the no-base
// error.
std::expected<Url, std::string> parse(std::string_view input, const Url* base) {
  return Parser(clean(input), base).run();
}

std::expected<Url, std::string> join(const Url& base, std::string_view input) {
  return parse(input, &base);
}

}  // namespace url
