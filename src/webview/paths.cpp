/*
 * Resolves the XDG data, cache and config homes, and the application's directories under them,
 * from an injected environment; it also joins path segments for the path module. base() uses the
 * XDG variable only when its value is absolute. Otherwise it falls back to a subdirectory of HOME,
 * failing with kNoHomeDirectory when HOME is unset, empty or relative. Each app_*_dir method then
 * appends the identifier, passing any failure through unchanged.
 */
#include "webview/paths.h"

#include "webview/scope.h"

namespace wv {

std::expected<std::string, std::string> PathResolver::base(const char* variable,
                                                           const char* under_home) const {
  // A relative XDG value would make the directory depend on the working directory, which the
  // base directory specification forbids; it is ignored like an unset one.
  if (auto value = env_->get(variable); value && !value->empty() && value->front() == '/')
    return *value;
  auto home = env_->get("HOME");
  if (!home || home->empty() || home->front() != '/') return std::unexpected(kNoHomeDirectory);
  std::string out = *home;
  // HOME=/home/u gives /home/u/.local/share, and HOME=/home/u/ gives the same path without a
  // doubled slash; back() is safe because HOME was checked to be non-empty.
  if (out.back() != '/') out += '/';
  out += under_home;
  return out;
}

namespace {
std::string join(std::string base, const std::string& name) {
  if (base.back() != '/') base += '/';
  return base + name;
}
}  // namespace

std::expected<std::string, std::string> PathResolver::data_home() const {
  return base("XDG_DATA_HOME", ".local/share");
}
std::expected<std::string, std::string> PathResolver::cache_home() const {
  return base("XDG_CACHE_HOME", ".cache");
}
std::expected<std::string, std::string> PathResolver::config_home() const {
  return base("XDG_CONFIG_HOME", ".config");
}

std::expected<std::string, std::string> PathResolver::app_data_dir() const {
  auto dir = data_home();
  if (!dir) return dir;
  return join(*dir, identifier_);
}
std::expected<std::string, std::string> PathResolver::app_cache_dir() const {
  auto dir = cache_home();
  if (!dir) return dir;
  return join(*dir, identifier_);
}
std::expected<std::string, std::string> PathResolver::app_config_dir() const {
  auto dir = config_home();
  if (!dir) return dir;
  return join(*dir, identifier_);
}

// Read on every call; any non-empty value is returned as it is.
std::string PathResolver::temp_dir() const {
  if (auto value = env_->non_empty("TMPDIR")) return *value;
  return "/tmp";
}

// An absolute segment discards everything before it: /a with segments b, /c and d gives /c/d
// before normalising.
std::expected<std::string, std::string> resolve_segments(std::string_view working_directory,
                                                         std::span<const std::string> segments) {
  std::string joined(working_directory);
  for (const auto& segment : segments) {
    if (segment.empty()) continue;
    if (segment.front() == '/')
      joined = segment;
    else
      joined += "/" + segment;
  }
  return normalize_path(joined);
}

}  // namespace wv
