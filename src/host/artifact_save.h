#pragma once
// Saving documents atomically under a fingerprint guard, and the fingerprints themselves.
//
// A save writes the new bytes to a synced temporary sibling and moves it over the destination in
// one rename, so a reader sees the old file or the complete new one. The caller may say what it
// believes is on disk (a fingerprint, or "missing" for no file); the save is then refused with a
// message beginning "FileConflict: " when the file changed since.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/file_paths.h"
#include "webview/scope.h"

namespace artifact_save {

// The fingerprint of a path where no file exists.
inline constexpr std::string_view kMissing = "missing";

inline constexpr std::string_view kOutsideSaveScope =
    "save path is outside the authorized file scope";
inline constexpr std::string_view kOutsideFileScope = "file is outside the authorized file scope";
inline constexpr std::string_view kChangedOnDisk =
    "FileConflict: The file changed on disk. Reload, save a copy, or explicitly overwrite.";

// The 64 lower-case hexadecimal digits of the SHA-256 digest of the file's bytes, or "missing"
// when there is no file at `path`. A FIFO, socket or device there is refused ("could not inspect
// document: not a regular file") rather than waited on.
[[nodiscard]] std::expected<std::string, std::string> fingerprint(const std::string& path);

// Replaces (or creates) the file at `path` with `bytes`. With `expected`, the file on disk must
// have that fingerprint right before the move; "missing" also makes the move refuse to replace a
// file that appeared meanwhile.
[[nodiscard]] std::expected<void, std::string> write_atomic(
    const std::string& path, std::span<const std::uint8_t> bytes,
    const std::optional<std::string>& expected);

// The step after the move that makes the rename durable: syncs the folder the save worked in, or
// answers the system error number.
using DirectorySync = file_paths::DirectorySync;

// As above, with the directory sync supplied by the caller. Once the move has happened, a failed
// sync is reported on standard error and the save still succeeds.
[[nodiscard]] std::expected<void, std::string> write_atomic(
    const std::string& path, std::span<const std::uint8_t> bytes,
    const std::optional<std::string>& expected, DirectorySync sync);

// `write_atomic` for a path that the file-system scope allows. A path with ".." is saved where
// the kernel resolves it, and only when the scope allows that place (see
// `wv::PathScope::allowed_as_reached`).
[[nodiscard]] std::expected<void, std::string> write_artifact_atomic(
    const wv::FileScope& scope, const std::string& path, std::span<const std::uint8_t> bytes,
    const std::optional<std::string>& expected);

// The scope test of `artifact_fingerprint`, done before the hashing goes to a worker: the path to
// hash, which is `path` with its ".." resolved as for a save.
[[nodiscard]] std::expected<std::string, std::string> fingerprint_target(const wv::FileScope& scope,
                                                                         const std::string& path);

}  // namespace artifact_save
