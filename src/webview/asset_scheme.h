#pragma once
// The `asset` scheme: local files that the asset scope admits, served to every web view. A page
// addresses a file as "asset://localhost/" followed by its absolute path, percent-encoded (the
// leading "/" may be encoded too). Outside the scope the answer is 403, a missing file 404, and a
// "Range: bytes=..." request gets that part of the file (206), so media elements can seek.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webview/builder.h"

namespace wv {

inline constexpr const char* kAssetScheme = "asset";

// The absolute path an address of the scheme names, percent-decoded and normalised; the error
// when it names none ("asset address has no path", a bad escape, a relative path).
[[nodiscard]] std::expected<std::string, std::string> asset_path(std::string_view uri);

// The address of the scheme that names the absolute `path`: every byte of the path other than a
// letter, a digit and "-._~" is percent-encoded, the leading "/" included.
[[nodiscard]] std::string asset_url(std::string_view path);

// Answers one request. `headers` are the request's headers (only Range is read).
[[nodiscard]] AssetResponse serve_asset_file(
    const AssetScope& scope, std::string_view uri,
    const std::vector<std::pair<std::string, std::string>>& headers);

// Registers the scheme on the builder, served from the application's asset scope.
void install_asset_scheme(Builder& builder);

}  // namespace wv
