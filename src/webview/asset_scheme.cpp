/*
 * Serves local files to web views through the asset scheme: an address is turned into an absolute
 * path, checked against an AssetScope, opened, and answered whole or as one byte range.
 * serve_asset_file drives the path: asset_path decodes and normalises the address, the scope
 * admits or refuses the result, and the file is opened and checked with fstat. parse_range then
 * picks the span, read_span reads it, and plain builds the text error answers. Every answer, error
 * or not, carries the same Access-Control-Allow-Origin header with kAppOrigin.
 */
#include "webview/asset_scheme.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>

#include "common/ascii.h"
#include "common/fd.h"
#include "common/os_error.h"
#include "common/percent.h"

namespace wv {

namespace {

// Picks a MIME type from the extension after the last dot of the final path segment. A dot that
// falls before the last slash, as in "/a.b/c", means the file name has no extension, so it falls
// back to application/octet-stream.
std::string mime_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  // The extension passes through ascii::lower before it is compared with the lower-case table, and
  // any name not listed falls through to octet-stream.
  const std::string ext = ascii::lower(path.substr(dot + 1));
  static const std::pair<const char*, const char*> types[] = {
      {"png", "image/png"},         {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},     {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},         {"ico", "image/x-icon"},    {"avif", "image/avif"},
      {"mp4", "video/mp4"},         {"m4v", "video/mp4"},       {"webm", "video/webm"},
      {"ogv", "video/ogg"},         {"mov", "video/quicktime"}, {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},         {"aac", "audio/aac"},       {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},         {"oga", "audio/ogg"},       {"flac", "audio/flac"},
      {"opus", "audio/opus"},       {"pdf", "application/pdf"}, {"txt", "text/plain"},
      {"json", "application/json"}, {"woff", "font/woff"},      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"}};
  for (auto [name, type] : types)
    if (ext == name) return type;
  return "application/octet-stream";
}

// Builds an error answer whose body is the message as bytes, so callers can return any failure in
// one line.
AssetResponse plain(int status, std::string text) {
  AssetResponse response;
  response.status = status;
  response.mime_type = "text/plain";
  response.body.assign(text.begin(), text.end());
  response.headers.emplace_back("Access-Control-Allow-Origin", kAppOrigin);
  return response;
}

// Caps how much an open-ended "bytes=N-" request returns. It is 4 MiB, so a 9 MiB file is answered
// in three requests.
constexpr std::uint64_t kOpenRangeChunk = 4 * 1024 * 1024;

struct ByteRange {
  std::uint64_t first, last;  // inclusive
};

// Accepts only a whole run of decimal digits. An empty string, a sign, trailing text or a value
// past uint64 each give nothing, and parse_range then serves the whole file.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads a single "bytes=first-last", "bytes=first-" or "bytes=-suffix" range. Nothing for a header
// that is not a single byte range (the whole file is served); `unsatisfiable` for a range that
// lies past the end.
struct RangeRequest {
  std::optional<ByteRange> range;
  bool unsatisfiable = false;
};

// With size 10, "bytes=-3" gives 7-9 and "bytes=8-100" is clipped to 8-9. "bytes=10-" is
// unsatisfiable, while "bytes=5-2", a list with a comma, or a unit other than bytes give no range,
// so the whole file is sent.
RangeRequest parse_range(std::string_view header, std::uint64_t size) {
  RangeRequest out;
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return out;
  std::string_view spec = header.substr(prefix.size());
  if (spec.find(',') != std::string_view::npos) return out;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return out;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {
    auto suffix = number(b);
    if (!suffix) return out;
    // A zero suffix asks for no bytes, and an empty file has none to give, so both are answered
    // 416.
    if (*suffix == 0 || size == 0) {
      out.unsatisfiable = true;
      return out;
    }
    // A suffix longer than the file is clamped to the whole file, so "bytes=-50" on 10 bytes gives
    // 0-9.
    std::uint64_t length = std::min(*suffix, size);
    out.range = ByteRange{size - length, size - 1};
    return out;
  }
  auto first = number(a);
  if (!first) return out;
  // For an empty file, last is 0, and any first value then fails the check at the end, so a range
  // is never formed.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto given = number(b);
    // A last value below first means the header is not a valid range, so it is ignored rather than
    // answered 416.
    if (!given || *given < *first) return out;
    last = std::min(*given, last);
  } else if (last - *first + 1 > kOpenRangeChunk && *first < size) {
    // A media element asks "bytes=N-" and reads on; answering one chunk at a time keeps a long
    // video from being read into memory whole.
    last = *first + kOpenRangeChunk - 1;
  }
  // This check comes after the clamping so that a first value at or past the end is refused
  // whatever last became. That is also why the chunk branch above checks that first is below size:
  // once first is past last, the subtraction wraps around.
  if (*first >= size) {
    out.unsatisfiable = true;
    return out;
  }
  out.range = ByteRange{*first, last};
  return out;
}

// Allocates the full span up front. With no Range header that span is the whole file, so only
// open-ended ranges are held to one chunk.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_span(
    int fd, std::uint64_t offset, std::uint64_t length) {
  std::vector<std::uint8_t> out(length);
  // A shorter read means the file shrank while it was read; the answer is then what is there.
  const auto done = fd::read_up_to(fd, out, offset);
  if (!done) return std::unexpected(os_error::text(done.error()));
  out.resize(*done);
  return out;
}

}  // namespace

std::expected<std::string, std::string> asset_path(std::string_view uri) {
  std::string_view rest = uri;
  auto scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected("asset address has no path");
  rest.remove_prefix(scheme_end + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected("asset address has no path");
  rest.remove_prefix(slash + 1);
  // The query and fragment are cut before decoding, so an encoded "%3F" or "%23" stays part of the
  // file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return std::unexpected("asset address has no path");
  auto decoded = percent::decode(rest);
  if (!decoded) return std::unexpected("asset address has a broken percent escape");
  // The path after the host's "/" may carry its own encoded leading "/".
  std::string path = decoded->starts_with('/') ? *decoded : "/" + *decoded;
  return normalize_path(path);
}

std::string asset_url(std::string_view path) {
  return std::string(kAssetScheme) + "://localhost/" + percent::encode(path);
}

// Each error answer is plain text with its status: 400 for a bad address, 403 for a path outside
// the scope or a file that cannot be read, 404 for a missing file or one that is not regular, and
// 500 for any other failure.
AssetResponse serve_asset_file(const AssetScope& scope, std::string_view uri,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  auto path = asset_path(uri);
  if (!path) return plain(400, path.error());
  // The test and the open use the same normalised text, so ".." cannot reach past the grant
  // between them.
  if (!scope.is_allowed(*path)) return plain(403, "asset path is outside the allowed scope");

  // Served on the main thread: a FIFO or device in the scope must not hold it.
  auto opened = fd::open_file(*path, O_RDONLY);
  if (!opened) {
    const int error = opened.error();
    if (error == ENOENT || error == ENOTDIR || error == fd::kNotRegularFile)
      return plain(404, "asset not found");
    if (error == EACCES || error == EPERM) return plain(403, "asset cannot be read");
    return plain(500, os_error::text(error));
  }
  const fd::UniqueFd file = std::move(*opened);
  struct stat info {};
  // Checks the opened descriptor itself, so the size and the regular-file test refer to the file
  // that will actually be read.
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return plain(404, "asset not found");
  std::uint64_t size = static_cast<std::uint64_t>(info.st_size);

  std::string range_header;
  for (const auto& [name, value] : headers)
    if (name.size() == 5 && strncasecmp(name.c_str(), "range", 5) == 0) range_header = value;
  RangeRequest request = parse_range(range_header, size);

  AssetResponse response;
  response.mime_type = mime_for(*path);
  response.headers.emplace_back("Access-Control-Allow-Origin", kAppOrigin);
  response.headers.emplace_back("Accept-Ranges", "bytes");
  if (request.unsatisfiable) {
    response.status = 416;
    response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return response;
  }
  std::uint64_t offset = 0, length = size;
  if (request.range) {
    offset = request.range->first;
    length = request.range->last - request.range->first + 1;
  }
  auto bytes = read_span(file.get(), offset, length);
  if (!bytes) return plain(500, bytes.error());
  if (request.range) {
    response.status = 206;
    // The end is taken from the bytes actually read, so a file that shrank during the read reports
    // the shorter span it really sent.
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                       std::to_string(offset + bytes->size() - 1) +
                                                       "/" + std::to_string(size));
  }
  response.body = std::move(*bytes);
  return response;
}

}  // namespace wv
