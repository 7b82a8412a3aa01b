#pragma once
// The `app` scheme: the embedded front end, served from a table of brotli-compressed files that
// the host hands to the builder. Every request of the application's own page origin is answered
// from the table; an address that names no entry receives the start page.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wv {

// The scheme and origin of the application's own pages.
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppOrigin = "app://localhost";

struct AssetEntry {
  std::span<const std::uint8_t> compressed;  // brotli (RFC 7932), held by the caller
  std::string_view mime_type;                // empty: typed by the name's extension
};

struct AssetSource {
  // The entry stored under an absolute key ("/index.html", "/assets/x.js"), if any. Called from
  // the main thread only.
  std::function<std::optional<AssetEntry>(std::string_view key)> find;
  // The Content-Security-Policy header of HTML pages; empty sends none.
  std::string content_security_policy;
};

// Decompresses a brotli stream; "asset could not be decompressed" on a broken stream.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> brotli_decode(
    std::span<const std::uint8_t> compressed);

// The entry under `key` (a "/" is put in front when missing), decompressed; nothing when the key
// is absent or the entry does not decompress.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> lookup_asset(const AssetSource& source,
                                                                    std::string_view key);

struct AssetResponse {
  int status = 200;
  std::string mime_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// Answers one request of the `app` scheme. `uri` is the whole request address; `origin` is the
// requesting page's origin (the Access-Control-Allow-Origin value; kAppOrigin when unknown).
// The path (without origin, query and fragment, one trailing "/" removed, percent-escapes
// decoded) is looked up as given, then with ".html", then with "/index.html", and last as
// "index.html"; only when even the start page is missing the answer is status 500 with a
// plain-text body naming the error. Content type: WebAssembly and HTML by their signature, else
// the entry's type, else by extension ("js"/"mjs" text/javascript, "css" text/css, "svg"
// image/svg+xml, "json" application/json, "wasm" application/wasm, "html" text/html, and text/html
// for a name without a known extension). HTML answers carry the policy header.
[[nodiscard]] AssetResponse serve_app_asset(const AssetSource& source, std::string_view uri,
                                            std::string_view origin);

}  // namespace wv
