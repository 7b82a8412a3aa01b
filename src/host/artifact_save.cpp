#include "host/artifact_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/diagnostic.h"
#include "common/fd.h"
#include "common/file_paths.h"
#include "common/os_error.h"
#include "common/sha256.h"
#include "common/try.h"

namespace artifact_save {
namespace {

using fd::UniqueFd;

constexpr std::size_t kChunkSize = 65536;

using file_paths::Staged;

[[nodiscard]] std::expected<void, std::string> copy_permissions(const Staged& staged,
                                                                const std::string& path) {
  struct stat info {};
  // Following a link, as the destination's permissions are its target's. A destination that
  // cannot be inspected (usually: there is none yet) keeps the staged file's 0600.
  if (::stat(path.c_str(), &info) != 0) return {};
  if (::fchmod(staged.fd(), info.st_mode & 07777) != 0) {
    return std::unexpected("could not preserve document permissions: " + os_error::last());
  }
  return {};
}

[[nodiscard]] std::expected<void, std::string> write_and_sync(const Staged& staged,
                                                              std::span<const std::uint8_t> bytes) {
  if (auto written = fd::write_all(staged.fd(), bytes); !written) {
    return std::unexpected("could not flush saved document: " + os_error::text(written.error()) +
                           " at path \"" + staged.path() + "\"");
  }
  if (::fsync(staged.fd()) != 0) {
    return std::unexpected("could not flush saved document: " + os_error::last());
  }
  return {};
}

// Moves the staged file to `path` only when nothing is there: an atomic no-replace rename where
// the file system offers one, else a hard link under the final name and removal of the staged one.
[[nodiscard]] std::expected<void, std::string> move_create_only(Staged& staged,
                                                                const std::string& path) {
  if (::renameat2(AT_FDCWD, staged.path().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    staged.mark_moved();
    return {};
  }
  const int error = errno;
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) {
    return std::unexpected("FileConflict: destination appeared before creation: " +
                           os_error::text(error));
  }
  if (::link(staged.path().c_str(), path.c_str()) != 0) {
    return std::unexpected("FileConflict: destination appeared before creation: " +
                           os_error::last());
  }
  // The destination now holds the bytes; the staged name goes with the Staged guard.
  return {};
}

[[nodiscard]] std::expected<void, std::string> move_replace(Staged& staged,
                                                            const std::string& path) {
  if (::rename(staged.path().c_str(), path.c_str()) != 0) {
    return std::unexpected("could not replace saved document: " + os_error::last());
  }
  staged.mark_moved();
  return {};
}

}  // namespace

std::expected<std::string, std::string> fingerprint(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected("could not inspect document: " + os_error::text(EINVAL));
  }
  auto opened = fd::open_file(path, O_RDONLY);
  if (!opened) {
    if (opened.error() == ENOENT) return std::string(kMissing);
    return std::unexpected("could not inspect document: " + fd::error_text(opened.error()));
  }
  const UniqueFd fd = std::move(*opened);
  sha256::Hasher hasher;
  std::vector<std::uint8_t> buffer(kChunkSize);
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(os_error::last());
    if (got == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
  }
  return sha256::hex(hasher.finish());
}

std::expected<void, std::string> write_atomic(const std::string& path,
                                              std::span<const std::uint8_t> bytes,
                                              const std::optional<std::string>& expected) {
  return write_atomic(path, bytes, expected, &file_paths::sync_directory);
}

std::expected<void, std::string> write_atomic(const std::string& path,
                                              std::span<const std::uint8_t> bytes,
                                              const std::optional<std::string>& expected,
                                              DirectorySync sync) {
  const auto dir = file_paths::parent(path);
  if (!dir) return std::unexpected("save path has no parent");
  if (auto made = file_paths::create_directories(*dir, 0777); !made) {
    return std::unexpected("could not create save directory: " + os_error::text(made.error()));
  }
  // The temporary file carries the document's name, so that one a killed save left behind is
  // recognised and removed by the next save of the same document.
  const std::string owner = file_paths::file_name(path).value_or(std::string());
  file_paths::remove_stale_temp_files(*dir, owner);
  auto temp = file_paths::create_temp_file(*dir, owner);
  if (!temp) {
    return std::unexpected("could not stage saved document: " + os_error::text(temp.error().code) +
                           " at path \"" + temp.error().path + "\"");
  }
  Staged staged(std::move(*temp));
  PV_TRY(copy_permissions(staged, path));
  PV_TRY(write_and_sync(staged, bytes));

  if (expected) {
    auto current = PV_TRY(fingerprint(path));
    if (current != *expected) return std::unexpected(std::string(kChangedOnDisk));
  }
  if (expected && *expected == kMissing) {
    PV_TRY(move_create_only(staged, path));
  } else {
    PV_TRY(move_replace(staged, path));
  }
  // From the rename on, the file holds the new bytes, so the save has happened whatever follows.
  // A directory the user may write but not read (mode 0300) cannot be opened for its sync; that
  // costs only durability against a power loss, and is worth a line, not a failed save.
  if (auto synced = sync(*dir); !synced) {
    diagnostic::line("artifact-save",
                     "could not flush save directory: " + os_error::text(synced.error()));
  }
  return {};
}

std::expected<void, std::string> write_artifact_atomic(const wv::FileScope& scope,
                                                       const std::string& path,
                                                       std::span<const std::uint8_t> bytes,
                                                       const std::optional<std::string>& expected) {
  const auto target = scope.allowed_as_reached(path);
  if (!target) return std::unexpected(std::string(kOutsideSaveScope));
  return write_atomic(*target, bytes, expected);
}

std::expected<std::string, std::string> fingerprint_target(const wv::FileScope& scope,
                                                           const std::string& path) {
  auto target = scope.allowed_as_reached(path);
  if (!target) return std::unexpected(std::string(kOutsideFileScope));
  return std::move(*target);
}

}  // namespace artifact_save
