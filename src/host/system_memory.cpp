/*
 * Finds the machine's total memory by reading a meminfo file whole and scanning it line by line
 * for the first "MemTotal:" entry, whose kibibyte count becomes bytes. total_bytes fixes the path,
 * total_bytes_from reads any path, and parse_meminfo does the scanning, so the parsing can be
 * checked on plain text.
 */
#include "host/system_memory.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "common/utf8.h"

namespace system_memory {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits on runs of whitespace and drops empty pieces, so "MemTotal:   12 kB" gives three fields
// and "MemTotal:12 kB" only two.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_blank(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_blank(line[at])) ++at;
    if (at > start) out.push_back(line.substr(start, at - start));
  }
  return out;
}

// Digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Refuses before multiplying: with 1844674407370955161 read and a final digit 6, the bound
    // (2^64 - 1 - 6) / 10 is 1844674407370955160, so the text is refused instead of wrapping.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_meminfo(std::string_view text) {
  if (!utf8::valid(text)) return std::nullopt;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // A trailing carriage return is dropped so CRLF text parses like LF text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("MemTotal:")) continue;

    // Only the first such line is examined, whatever it holds.
    const auto parts = fields(line);
    if (parts.size() < 3 || parts[2] != "kB") return std::nullopt;
    const auto kib = parse_u64(parts[1]);
    if (!kib || *kib == 0) return std::nullopt;
    // 2^54 - 1 kB is the largest count whose byte total still fits in 64 bits.
    if (*kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> total_bytes_from(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return parse_meminfo(text);
}

std::optional<std::uint64_t> total_bytes() {
  return total_bytes_from("/proc/meminfo");
}

}  // namespace system_memory
