#pragma once
// Downloadable fonts: one pinned release on the maker's web host, described by a JSON manifest
// whose SHA-256 is compiled in. Every byte is verified (the manifest against the pin, each font
// against its entry's size and integrity) before it is used or cached, and the cache under the
// application cache directory keeps the manifest copy and the fonts named by their content,
// bounded to 512 MiB of fonts with the least recently used leaving first.
//
// A cached file that does not verify is a miss, never an error: it stays ignored until a verified
// download replaces it or pruning removes it, so a truncated or foreign file never reaches the
// page.
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/guarded.h"
#include "services/http.h"
#include "services/url.h"
#include "webview/paths.h"

namespace font_downloads {

inline constexpr std::size_t kManifestLimit = 1048576;
inline constexpr std::uint64_t kMaxFontBytes = 67108864;
inline constexpr std::size_t kMaxCatalog = 512;
inline constexpr std::uint64_t kCacheBudget = 536870912;
inline constexpr const char* kUserAgent = "Rerezi-Zizov/1";

inline constexpr const char* kInvalidReleaseUrl = "Invalid font release URL";
inline constexpr const char* kUnversionedManifest =
    "Fonts require a versioned public font manifest URL";
inline constexpr const char* kOutsideRelease = "Font asset must belong to the configured release";
inline constexpr const char* kNotSha256 = "Expected SHA-256 font integrity";
inline constexpr const char* kDigestLength = "Invalid font digest length";
inline constexpr const char* kInvalidPin = "Invalid pinned font manifest SHA-256";
inline constexpr const char* kManifestMismatch = "Font manifest integrity mismatch";
inline constexpr const char* kNoFonts = "Font manifest has no fonts";
inline constexpr const char* kCatalogSize = "Invalid font catalog size";
inline constexpr const char* kMissingUrl = "Missing font URL";
inline constexpr const char* kInvalidSize = "Invalid font size";
inline constexpr const char* kMissingIntegrity = "Missing font integrity";
inline constexpr const char* kMissingCatalog = "Missing font catalog";
inline constexpr const char* kNotInCatalog = "Font is not in the pinned catalog";
inline constexpr const char* kMissingSize = "Missing font size";
inline constexpr const char* kAssetMismatch = "Font asset integrity mismatch";
inline constexpr const char* kInvalidCachePath = "Invalid font cache path";
inline constexpr const char* kDownloadFailed = "Font download failed: ";
inline constexpr const char* kTooLarge = "Font response exceeds the download limit";

using Bytes = std::vector<std::uint8_t>;

// Serialises every downloadable-font operation of the process, network transfers included. It
// guards no data; a holder that failed leaves it poisoned, and every later call then fails.
struct FontDownloadLock {
  guarded::Mutex<std::monostate> mutex;
};

// A download: the URL and the byte limit in, the body or an error sentence out.
using Downloader =
    std::function<std::expected<Bytes, std::string>(const std::string& url, std::size_t limit)>;

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string digest(std::span<const std::uint8_t> bytes);

// GET over a client built for this call: https only (redirect targets too), at most 5 redirects,
// 15 s to connect, 120 s in all; a requested `stop` ends it early.
[[nodiscard]] std::expected<Bytes, std::string> download(const std::string& url, std::size_t limit,
                                                         const http::StopFlag* stop = nullptr);
// `download` against the tests' loopback server; nothing else builds one.
[[nodiscard]] Downloader downloader_for_tests(http::TestTrust trust,
                                              const http::StopFlag* stop = nullptr);

// Replaces the file at `path` through a synced temporary sibling (mode 0600) and one rename,
// creating the missing directories first. Temporary files that killed writes left in that
// directory are removed first; those of writes still under way stay.
[[nodiscard]] std::expected<void, std::string> write_atomic(const std::string& path,
                                                            std::span<const std::uint8_t> bytes);

// The file's bytes when it has the expected size (if given), is at most `max_size` long and has
// the expected digest; its modification time then becomes now, marking it used. Anything else is
// a miss, and the file is left where it is.
[[nodiscard]] std::optional<Bytes> read_verified(const std::string& path,
                                                 std::string_view expected_digest,
                                                 std::optional<std::uint64_t> expected_size,
                                                 std::uint64_t max_size);

// The release base of a manifest URL: the directory that holds it. The URL must be https on a
// host, without user, password, query or fragment, with the path "/fonts/releases/<version>/
// <file>" (version not "latest") or "/api/v4/projects/<p>/packages/generic/<pkg>/<version>/
// <file>".
[[nodiscard]] std::expected<url::Url, std::string> manifest_base(std::string_view manifest_url);

// `text` resolved against the release base; it must name a file directly in the release
// directory on the same origin, without query or fragment.
[[nodiscard]] std::expected<std::string, std::string> asset_url(const url::Url& base,
                                                                std::string_view text);

// The digest of a "sha256-<Base64>" integrity value as hexadecimal.
[[nodiscard]] std::expected<std::string, std::string> sri_hash(std::string_view integrity);

// The validated manifest: from the verified cache copy, or downloaded, checked against the pin
// and stored.
[[nodiscard]] std::expected<nlohmann::json, std::string> manifest(const std::string& cache_root,
                                                                  std::string_view manifest_url,
                                                                  std::string_view pin,
                                                                  const Downloader& downloader);

// The bytes of the catalogue font whose "url" is exactly `requested`: from the verified cache, or
// downloaded, verified, stored and followed by pruning.
[[nodiscard]] std::expected<Bytes, std::string> font_bytes(const std::string& cache_root,
                                                           std::string_view manifest_url,
                                                           std::string_view pin,
                                                           std::string_view requested,
                                                           const Downloader& downloader);

// Removes the oldest ".font" files of `dir` until at most 512 MiB remain, never `keep`.
// Temporary files that killed writes left count too, and go first.
[[nodiscard]] std::expected<void, std::string> prune_cache(const std::string& dir,
                                                           const std::string& keep);

// The two commands' work with the compiled-in release: under the lock, in the cache "fonts" of
// the application cache directory. A requested `stop` ends their downloads.
[[nodiscard]] std::expected<nlohmann::json, std::string> load_catalog(
    FontDownloadLock& lock, const wv::PathResolver& paths, const http::StopFlag* stop = nullptr);
[[nodiscard]] std::expected<Bytes, std::string> read_font(FontDownloadLock& lock,
                                                          const wv::PathResolver& paths,
                                                          std::string_view requested,
                                                          const http::StopFlag* stop = nullptr);

}  // namespace font_downloads
