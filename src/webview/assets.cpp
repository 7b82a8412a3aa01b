/*
 * Serves the embedded front end of the app scheme. brotli_decode inflates one stored entry, and
 * lookup_asset puts a leading slash on a key and decodes what the source's find returns.
 * serve_app_asset turns a request address into a path, tries several keys in turn, and picks a
 * content type for the first entry that decodes. The type comes from the decoded bytes' signature
 * first, then from the entry's stored type, then from the name's extension. The helpers in the
 * unnamed namespace are used only by serve_app_asset.
 */
#include "webview/assets.h"

#include <brotli/decode.h>

#include "common/ascii.h"
#include "common/percent.h"

namespace wv {

std::expected<std::vector<std::uint8_t>, std::string> brotli_decode(
    std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::unexpected("asset could not be decompressed");
  std::vector<std::uint8_t> out;
  // The output grows from the compressed size, as most entries compress a few times over.
  out.resize(std::max<std::size_t>(compressed.size(), 64));
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::size_t produced = 0;
  BrotliDecoderResult result;
  for (;;) {
    // next_out is rebuilt from the produced offset on every round because the resize below can
    // move the buffer.
    std::size_t available_out = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    produced = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // Doubling keeps the rounds few. A 10-byte input starts with 64 bytes of room, and a
      // 200-byte result needs 64, then 128, then 256 before the decoder stops with 200 produced.
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  BrotliDecoderDestroyInstance(state);
  // A stream that ends early stops with a needs-more-input result and fails here. Input left over
  // after a complete stream also fails.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0)
    return std::unexpected("asset could not be decompressed");
  out.resize(produced);
  return out;
}

std::optional<std::vector<std::uint8_t>> lookup_asset(const AssetSource& source,
                                                      std::string_view key) {
  if (!source.find) return std::nullopt;
  std::string full = key.starts_with('/') ? std::string(key) : "/" + std::string(key);
  auto entry = source.find(full);
  if (!entry) return std::nullopt;
  auto bytes = brotli_decode(entry->compressed);
  // A corrupt entry counts as absent, so serve_app_asset moves on to its next candidate.
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

namespace {

// The request path: no scheme and host, nothing from "?" or "#" on, one trailing "/" removed,
// percent-escapes decoded.
std::string request_path(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end != std::string_view::npos) {
    uri.remove_prefix(scheme_end + 3);
    auto slash = uri.find_first_of("/?#");
    uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  }
  uri = uri.substr(0, uri.find_first_of("?#"));
  // Only one slash is removed: "/docs/" becomes "/docs", and "/" becomes empty, which the caller
  // maps to the start page.
  if (uri.ends_with('/')) uri.remove_suffix(1);
  return percent::decode_lenient(uri);
}

std::string_view extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last segment is searched, so dots in folder names are ignored. "/assets/LICENSE_x"
  // has no extension, and ".hidden" gives "hidden".
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

std::string type_by_extension(std::string_view path) {
  auto ext = extension_of(path);
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "wasm") return "application/wasm";
  if (ext == "png") return "image/png";
  if (ext == "html" || ext == "htm") return "text/html";
  return "text/html";
}

bool starts_with_ci(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return ascii::starts_with_ignoring_case(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), prefix);
}

// A type recognised from the first bytes, if any.
std::optional<std::string> sniff(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t wasm[] = {0x00, 0x61, 0x73, 0x6d};
  if (bytes.size() >= 4 && std::equal(std::begin(wasm), std::end(wasm), bytes.begin()))
    return "application/wasm";
  // A UTF-8 byte order mark and then leading whitespace are skipped. The HTML prefixes are
  // compared without regard to case, so "<!DOCTYPE html" also matches.
  std::size_t skip = 0;
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) skip = 3;
  while (skip < bytes.size() &&
         (bytes[skip] == ' ' || bytes[skip] == '\t' || bytes[skip] == '\r' || bytes[skip] == '\n'))
    ++skip;
  auto rest = bytes.subspan(skip);
  if (starts_with_ci(rest, "<!doctype html") || starts_with_ci(rest, "<html")) return "text/html";
  return std::nullopt;
}

}  // namespace

AssetResponse serve_app_asset(const AssetSource& source, std::string_view uri,
                              std::string_view origin) {
  std::string path = request_path(uri);
  if (path.empty() || path == "/") path = "/index.html";
  // The keys are tried in this order: "/docs" hits "/docs/index.html" and "/guide" hits
  // "/guide.html". The last key gives the start page to any unknown address and to one whose entry
  // fails to decode.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
  AssetResponse response;
  // This header is added before the lookup, so the 500 answer carries it too.
  response.headers.emplace_back("Access-Control-Allow-Origin",
                                origin.empty() ? std::string(kAppOrigin) : std::string(origin));
  for (const auto& key : candidates) {
    auto bytes = lookup_asset(source, key);
    if (!bytes) continue;
    std::string type;
    if (auto sniffed = sniff(*bytes)) {
      type = *sniffed;
    } else if (auto entry = source.find(key); entry && !entry->mime_type.empty()) {
      type = entry->mime_type;
    } else {
      type = type_by_extension(key);
    }
    // The policy also goes on pages typed text/html only by the extension fallback, such as a name
    // with no known extension.
    if (type == "text/html" && !source.content_security_policy.empty())
      response.headers.emplace_back("Content-Security-Policy", source.content_security_policy);
    response.mime_type = type;
    response.body = std::move(*bytes);
    return response;
  }
  response.status = 500;
  response.mime_type = "text/plain";
  std::string text = "the start page /index.html is missing from the embedded assets";
  response.body.assign(text.begin(), text.end());
  return response;
}

}  // namespace wv
