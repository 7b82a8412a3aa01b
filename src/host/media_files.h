#pragma once
// Reading pictures from the allowed media roots (the home and temporary directories) without a
// grant in the file-system scope: the roots are the only gate.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/env.h"

namespace media_files {

// Files above this size are refused before anything is read; exactly this size is accepted.
inline constexpr std::uint64_t kMaxMediaBytes = 52428800;

inline constexpr std::string_view kUnsupportedType =
    "register-media accepts PNG, JPEG, GIF, WebP, EMF, WMF, or SVG files.";

// The canonical home directory (HOME, or USERPROFILE only when HOME is unset) and temporary
// directory (TMPDIR, else "/tmp"), in that order, without duplicates; candidates that cannot be
// canonicalised are left out.
[[nodiscard]] std::vector<std::string> configured_roots(const env::Environment& environment);

// The roots as text joined with ", ".
[[nodiscard]] std::string rendered_roots(const std::vector<std::string>& roots);

// The answer of `allowed_media_roots`: the roots as a list of text strings.
[[nodiscard]] nlohmann::json allowed_media_roots(const env::Environment& environment);

// The bytes of a picture file that lies, once canonicalised, inside one of the roots. A file
// that grows past the limit after its size was tested is refused like one that was too large
// from the start, and no more than one byte past the limit is read of it. `before_read`, when
// given, runs between the size test and the read: the moment at which another process may
// change the file. Tests change it there.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_allowed_media(
    const env::Environment& environment, const std::string& path,
    const std::function<void()>& before_read = {});

}  // namespace media_files
