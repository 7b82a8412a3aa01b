#pragma once
// The application's directories. GLib's own lookups accept relative XDG_* values and cache
// TMPDIR for the life of the process, so the layer resolves them itself: an XDG_* value counts
// only when it is an absolute path, otherwise the directory under HOME is used; the temporary
// directory is read at each use.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/env.h"

namespace wv {

inline constexpr const char* kNoHomeDirectory = "could not determine the home directory";

class PathResolver {
 public:
  // `identifier` is the application identifier, joined onto each base directory.
  PathResolver(const env::Environment& environment, std::string identifier)
      : env_(&environment), identifier_(std::move(identifier)) {}

  // $XDG_DATA_HOME (absolute) or $HOME/.local/share, then the identifier.
  [[nodiscard]] std::expected<std::string, std::string> app_data_dir() const;
  // $XDG_CACHE_HOME (absolute) or $HOME/.cache, then the identifier.
  [[nodiscard]] std::expected<std::string, std::string> app_cache_dir() const;
  // $XDG_CONFIG_HOME (absolute) or $HOME/.config, then the identifier.
  [[nodiscard]] std::expected<std::string, std::string> app_config_dir() const;
  // The base directories without the identifier.
  [[nodiscard]] std::expected<std::string, std::string> data_home() const;
  [[nodiscard]] std::expected<std::string, std::string> cache_home() const;
  [[nodiscard]] std::expected<std::string, std::string> config_home() const;
  // The value of TMPDIR when it is set and not empty, else "/tmp"; read at each call.
  [[nodiscard]] std::string temp_dir() const;

  [[nodiscard]] const std::string& identifier() const { return identifier_; }

 private:
  [[nodiscard]] std::expected<std::string, std::string> base(const char* variable,
                                                             const char* under_home) const;

  const env::Environment* env_;
  std::string identifier_;
};

// The path module's resolve: `segments` joined in order onto `working_directory` (which must be
// absolute), an absolute segment starting over from the root and an empty one adding nothing, and
// the result normalised without touching the file system ("." dropped, ".." taking away the
// component before it). Fails like `normalize_path` on a NUL byte or a relative working directory.
[[nodiscard]] std::expected<std::string, std::string> resolve_segments(
    std::string_view working_directory, std::span<const std::string> segments);

}  // namespace wv
