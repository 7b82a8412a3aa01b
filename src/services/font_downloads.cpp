/*
 * Fetches a font catalog whose SHA-256 is pinned, plus the font files it lists, over HTTPS, and
 * keeps both in a disk cache under the app cache directory. load_catalog and read_font take the
 * process lock, find the cache root and call manifest or font_bytes with a downloader that honors
 * the stop flag. manifest checks the manifest URL and pin, prefers a cached copy that still
 * matches the pin, and otherwise downloads, verifies and atomically writes one. It then validates
 * every catalog entry. font_bytes looks up the requested entry, serves a cached file named by its
 * digest if size and hash still match, or downloads, verifies, writes and then prunes the asset
 * directory to its budget.
 */
#include "services/font_downloads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/base64.h"
#include "common/fd.h"
#include "common/file_paths.h"
#include "common/json_text.h"
#include "common/os_error.h"
#include "common/sha256.h"
#include "common/try.h"
#include "services/service_settings.h"

namespace font_downloads {
namespace {

// The manifest copies sit directly under the cache root, while font files go in this subdirectory.
// Only that subdirectory is pruned.
constexpr const char* kFontsDir = "fonts";
constexpr const char* kAssetsDir = "assets";
// Every temporary file of the cache carries this owner and the writing process's id in its
// name, so the next write, and pruning, can tell one that a killed write left behind from one
// that another process is still writing. It must not end in ".font", or pruning would take a
// file still being written for a cached font.
constexpr std::string_view kTempOwner = "font-cache";

// Built once and shared by every download. refuse_errors turns an error status into a failure, so
// an error page is never treated as font or manifest bytes.
const http::Settings& download_settings() {
  static const http::Settings settings{
      .max_redirects = 5,
      .connect_timeout = std::chrono::seconds(15),
      .total_timeout = std::chrono::seconds(120),
      .user_agent = kUserAgent,
      .status_rule = http::StatusRule::refuse_errors,
  };
  return settings;
}

// `limit` caps the response body, and a reply over it comes back as too_large. `trust` is null for
// production downloads.
std::expected<Bytes, std::string> download_with(const std::string& address, std::size_t limit,
                                                const http::TestTrust* trust,
                                                const http::StopFlag* stop) {
  auto response = http::exchange(download_settings(), http::Request{.url = address, .stop = stop},
                                 limit, trust);
  if (!response) {
    const auto& failure = response.error();
    // Setup and read failures keep the HTTP layer's text as it is. Transfer and status failures
    // get the kDownloadFailed prefix, and an oversized body reports only kTooLarge.
    switch (failure.kind) {
      case http::Failure::Kind::setup:
      case http::Failure::Kind::read:
        return std::unexpected(failure.text);
      case http::Failure::Kind::transfer:
      case http::Failure::Kind::status:
        return std::unexpected(kDownloadFailed + failure.text);
      case http::Failure::Kind::too_large:
        return std::unexpected(kTooLarge);
    }
  }
  return Bytes(response->body.begin(), response->body.end());
}

// A pin must be exactly 64 hex digits, the length of a SHA-256 digest in hex.
bool is_hex_pin(std::string_view pin) {
  return pin.size() == 64 && std::all_of(pin.begin(), pin.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string manifest_path(const std::string& root, std::string_view pin) {
  return file_paths::join(root, "manifest-" + std::string(pin) + ".json");
}

// The name must end in ".font" after a final dot that is not its first character. "a.font" counts,
// while ".font" and "a.font.part" do not.
bool font_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "font";
}

// Validates an entry without keeping the results. The url must resolve directly inside the release
// directory, bytes must be an unsigned integer from 1 to kMaxFontBytes, and integrity must be a
// well-formed sha256 SRI value. A non-object entry fails first, as kMissingUrl.
std::expected<void, std::string> check_entry(const url::Url& base, const nlohmann::json& entry) {
  const nlohmann::json* address =
      entry.is_object() && entry.contains("url") ? &entry["url"] : nullptr;
  if (!address || !address->is_string()) return std::unexpected(kMissingUrl);
  auto resolved = PV_TRY(asset_url(base, address->get_ref<const std::string&>()));
  (void)resolved;
  const auto bytes = entry.find("bytes");
  if (bytes == entry.end() || !bytes->is_number_unsigned() || bytes->get<std::uint64_t>() < 1 ||
      bytes->get<std::uint64_t>() > kMaxFontBytes) {
    return std::unexpected(kInvalidSize);
  }
  const auto integrity = entry.find("integrity");
  if (integrity == entry.end() || !integrity->is_string())
    return std::unexpected(kMissingIntegrity);
  auto hex = PV_TRY(sri_hash(integrity->get_ref<const std::string&>()));
  (void)hex;
  return {};
}

// `download` that ends when `stop` is requested.
Downloader stopping_download(const http::StopFlag* stop) {
  // Only the pointer is captured, so the flag must outlive the returned downloader. Both callers
  // use it within their own call.
  return [stop](const std::string& address, std::size_t limit) {
    return download(address, limit, stop);
  };
}

// Errors from resolving the app cache directory pass through unchanged.
std::expected<std::string, std::string> cache_root(const wv::PathResolver& paths) {
  auto dir = PV_TRY(paths.app_cache_dir());
  return file_paths::join(dir, kFontsDir);
}

}  // namespace

std::string digest(std::span<const std::uint8_t> bytes) {
  return sha256::hex(sha256::digest(bytes));
}

std::expected<Bytes, std::string> download(const std::string& address, std::size_t limit,
                                           const http::StopFlag* stop) {
  return download_with(address, limit, nullptr, stop);
}

// The trust is moved into the closure, so the pointer given to download_with stays valid for as
// long as the downloader exists.
Downloader downloader_for_tests(http::TestTrust trust, const http::StopFlag* stop) {
  return [trust = std::move(trust), stop](const std::string& address, std::size_t limit) {
    return download_with(address, limit, &trust, stop);
  };
}

// Missing directories are created first, so the first write into a fresh cache succeeds. A path
// with no parent is rejected before anything touches the disk.
std::expected<void, std::string> write_atomic(const std::string& path,
                                              std::span<const std::uint8_t> bytes) {
  const auto dir = file_paths::parent(path);
  if (!dir) return std::unexpected(kInvalidCachePath);
  if (auto made = file_paths::create_directories(*dir, 0777); !made) {
    return std::unexpected(os_error::text(made.error()));
  }
  // The temporary file is named with kTempOwner, which is what lets prune_cache tell a write left
  // by a killed process from one still in progress.
  auto written = file_paths::write_atomic(path, bytes, {.owner = kTempOwner});
  if (written) return {};
  const auto& error = written.error();
  switch (error.step) {
    case file_paths::WriteStep::stage:
    case file_paths::WriteStep::write:
      return std::unexpected(os_error::text(error.code) + " at path \"" + error.path + "\"");
    case file_paths::WriteStep::rename:
      return std::unexpected("failed to persist temporary file: " + os_error::text(error.code));
    default:
      return std::unexpected(os_error::text(error.code));
  }
}

// Any failure returns nullopt, which callers treat as a cache miss and answer with a fresh
// download. The size is checked from stat before reading, so an oversized file is never read into
// memory.
std::optional<Bytes> read_verified(const std::string& path, std::string_view expected_digest,
                                   std::optional<std::uint64_t> expected_size,
                                   std::uint64_t max_size) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > max_size || (expected_size && size != *expected_size)) return std::nullopt;
  const auto file = fd::open_file(path, O_RDONLY);
  if (!file) return std::nullopt;
  auto content = fd::read_all_bytes(file->get());
  // Checked again after reading, because the file can change between the stat and the read.
  if (!content || content->size() > max_size) return std::nullopt;
  if (digest(*content) != expected_digest) return std::nullopt;
  // The modification time is the cache's record of use; the access time stays as it was.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(file->get(), times);
  // A failed time update is ignored: the bytes are already verified, and only their place in the
  // pruning order is affected.
  return std::move(*content);
}

std::expected<url::Url, std::string> manifest_base(std::string_view manifest_url) {
  auto parsed = PV_TRY(url::parse(manifest_url));
  if (parsed.has_opaque_path()) return std::unexpected(kInvalidReleaseUrl);
  const auto& s = parsed.path;
  const bool release_shape =
      s.size() == 4 && s[0] == "fonts" && s[1] == "releases" && s[2] != "latest";
  const bool package_shape = s.size() == 9 && s[0] == "api" && s[1] == "v4" && s[2] == "projects" &&
                             s[4] == "packages" && s[5] == "generic";
  const bool no_empty_segment =
      std::none_of(s.begin(), s.end(), [](const std::string& segment) { return segment.empty(); });
  if (!(release_shape || package_shape) || parsed.scheme != "https" || !parsed.host ||
      parsed.host->empty() || !parsed.username.empty() || !parsed.password.empty() ||
      parsed.query || parsed.fragment || !no_empty_segment) {
    return std::unexpected(kUnversionedManifest);
  }
  return url::join(parsed, ".");
}

std::expected<std::string, std::string> asset_url(const url::Url& base, std::string_view text) {
  auto resolved = PV_TRY(url::join(base, text));
  const std::string base_path = base.pathname();
  const std::string path = resolved.pathname();
  // The resolved path must extend the base path with no further '/'. With base path
  // /fonts/releases/v2/, "a.font" passes. "sub/a.font", anything that resolves outside the base,
  // and the empty string (which resolves to the base itself) are all rejected.
  const bool inside = path.starts_with(base_path) && path.size() > base_path.size() &&
                      path.find('/', base_path.size()) == std::string::npos;
  if (!resolved.same_origin(base) || !inside || resolved.query || resolved.fragment) {
    return std::unexpected(kOutsideRelease);
  }
  return resolved.href();
}

// Accepts only one "sha256-" token and returns its 32 decoded bytes as hex, the same form digest
// produces, so the two can be compared as strings.
std::expected<std::string, std::string> sri_hash(std::string_view integrity) {
  constexpr std::string_view kPrefix = "sha256-";
  if (!integrity.starts_with(kPrefix)) return std::unexpected(kNotSha256);
  auto decoded = PV_TRY(base64::decode(integrity.substr(kPrefix.size())));
  if (decoded.size() != 32) return std::unexpected(kDigestLength);
  sha256::Digest bytes;
  std::copy(decoded.begin(), decoded.end(), bytes.begin());
  return sha256::hex(bytes);
}

// The URL is checked before the pin, so a bad URL is reported even when the pin is also bad.
std::expected<nlohmann::json, std::string> manifest(const std::string& cache_root,
                                                    std::string_view manifest_url,
                                                    std::string_view pin,
                                                    const Downloader& downloader) {
  auto base = PV_TRY(manifest_base(manifest_url));
  if (!is_hex_pin(pin)) return std::unexpected(kInvalidPin);
  const std::string copy = manifest_path(cache_root, pin);
  // The cached copy is named after the pin, so a new pin never reuses an old manifest. A copy that
  // no longer hashes to the pin is downloaded again.
  auto content = read_verified(copy, pin, std::nullopt, kManifestLimit);
  if (!content) {
    auto downloaded = PV_TRY(downloader(std::string(manifest_url), kManifestLimit));
    // The downloader is passed in, so its limit is checked again here rather than trusted.
    if (downloaded.size() > kManifestLimit || digest(downloaded) != pin) {
      return std::unexpected(kManifestMismatch);
    }
    PV_TRY(write_atomic(copy, downloaded));
    content = std::move(downloaded);
  }
  // The checks below run on both a cached copy and a fresh download, so a catalog is never
  // returned without its entries being validated.
  auto value = PV_TRY(json_text::parse_text(
      std::string_view(reinterpret_cast<const char*>(content->data()), content->size())));
  const auto fonts = value.is_object() ? value.find("fonts") : value.end();
  if (fonts == value.end() || !fonts->is_array()) return std::unexpected(kNoFonts);
  // The catalog must hold from 1 to kMaxCatalog entries.
  if (fonts->empty() || fonts->size() > kMaxCatalog) return std::unexpected(kCatalogSize);
  for (const auto& entry : *fonts) PV_TRY(check_entry(base, entry));
  return value;
}

// Each call runs manifest again, so the catalog is verified against the pin before any font is
// served.
std::expected<Bytes, std::string> font_bytes(const std::string& cache_root,
                                             std::string_view manifest_url, std::string_view pin,
                                             std::string_view requested,
                                             const Downloader& downloader) {
  auto catalog = PV_TRY(manifest(cache_root, manifest_url, pin, downloader));
  auto base = PV_TRY(manifest_base(manifest_url));
  const auto fonts = catalog.find("fonts");
  if (fonts == catalog.end() || !fonts->is_array()) return std::unexpected(kMissingCatalog);
  // Matches the url text exactly as written in the catalog, not as resolved, and takes the first
  // match.
  const auto entry = std::find_if(fonts->begin(), fonts->end(), [&](const nlohmann::json& e) {
    const auto address = e.find("url");
    return address != e.end() && address->is_string() &&
           address->get_ref<const std::string&>() == requested;
  });
  if (entry == fonts->end()) return std::unexpected(kNotInCatalog);
  auto address = PV_TRY(asset_url(base, requested));
  const auto integrity = entry->find("integrity");
  if (integrity == entry->end() || !integrity->is_string()) {
    return std::unexpected(kMissingIntegrity);
  }
  auto hex = PV_TRY(sri_hash(integrity->get_ref<const std::string&>()));
  const auto size = entry->find("bytes");
  if (size == entry->end() || !size->is_number_unsigned()) return std::unexpected(kMissingSize);
  const auto bytes = size->get<std::uint64_t>();

  const std::string assets = file_paths::join(cache_root, kAssetsDir);
  // Files are named by their content hash, so catalog entries that share a hash share one cache
  // file.
  const std::string path = file_paths::join(assets, hex + ".font");
  if (auto hit = read_verified(path, hex, bytes, kMaxFontBytes)) return std::move(*hit);

  // The declared size is the download limit, so a larger body fails in the HTTP layer. The exact
  // size and hash are then checked below.
  auto data = PV_TRY(downloader(address, static_cast<std::size_t>(bytes)));
  if (data.size() != bytes || digest(data) != hex) return std::unexpected(kAssetMismatch);
  PV_TRY(write_atomic(path, data));
  // Pruning runs only after a new file is written, and it spares that file even if the cache is
  // still over budget.
  PV_TRY(prune_cache(assets, path));
  return data;
}

// Counts stale temporary files and ".font" files in `dir` and deletes them, oldest first, until
// the total size is at most kCacheBudget. Any other file is neither counted nor deleted.
std::expected<void, std::string> prune_cache(const std::string& dir, const std::string& keep) {
  struct Record {
    std::string path;
    struct timespec modified;
    std::uint64_t size;
    bool stale;  // a temporary file of a write that was killed
  };
  // The deleter closes the directory on every return path, including the early error returns.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  if (!listing) return std::unexpected(os_error::last());
  std::vector<Record> records;
  std::uint64_t total = 0;
  while (true) {
    // readdir returns null both at the end of the listing and on error, and only errno tells the
    // two apart, so errno is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(os_error::last());
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // Stats the entry through the directory's descriptor without following symlinks, so a symlink
    // is seen as a link and skipped by the regular-file test.
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(os_error::last());
    }
    if (!S_ISREG(info.st_mode)) continue;
    // A temporary file that a killed write left behind takes space like a font; one that
    // another process is still writing is its business until the rename.
    const bool stale =
        file_paths::temp_file_state(name, kTempOwner) == file_paths::TempFileState::stale;
    if (!stale && !font_extension(name)) continue;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    records.push_back(Record{file_paths::join(dir, name), info.st_mtim, size, stale});
    total += size;
  }
  // Left-overs go before any font, however recently they were written.
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    if (a.stale != b.stale) return a.stale;
    return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                  : a.modified.tv_nsec < b.modified.tv_nsec;
  });
  // Paths are compared by their components, so a differently spelled path to the kept file still
  // matches.
  const auto kept = file_paths::components(keep);
  for (const auto& record : records) {
    if (total <= kCacheBudget) break;
    if (file_paths::components(record.path) == kept) continue;
    // A failed unlink leaves the total unchanged, so the loop moves on and tries the next older
    // file.
    if (::unlink(record.path.c_str()) == 0) total -= record.size;
  }
  return {};
}

// The mutex is held until the function returns, so callers sharing this lock never read or write
// the cache at the same time.
std::expected<nlohmann::json, std::string> load_catalog(FontDownloadLock& lock,
                                                        const wv::PathResolver& paths,
                                                        const http::StopFlag* stop) {
  auto held = PV_TRY(lock.mutex.lock());
  auto root = PV_TRY(cache_root(paths));
  return manifest(root, service_settings::font_manifest_url, service_settings::font_manifest_sha256,
                  stopping_download(stop));
}

// Takes the same lock as load_catalog, so a font read and a catalog load never touch the cache
// together.
std::expected<Bytes, std::string> read_font(FontDownloadLock& lock, const wv::PathResolver& paths,
                                            std::string_view requested,
                                            const http::StopFlag* stop) {
  auto held = PV_TRY(lock.mutex.lock());
  auto root = PV_TRY(cache_root(paths));
  return font_bytes(root, service_settings::font_manifest_url,
                    service_settings::font_manifest_sha256, requested, stopping_download(stop));
}

}  // namespace font_downloads
