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

using file_paths::Folder;
using file_paths::Staged;

[[nodiscard]] std::expected<void, std::string> copy_permissions(const Staged& staged,
                                                                const Folder& folder,
                                                                const std::string& name) {
  struct stat info {};
  // Following a link, as the destination's permissions are its target's. A destination that
  // cannot be inspected (usually: there is none yet) keeps the staged file's 0600.
  if (::fstatat(folder.fd(), name.c_str(), &info, 0) != 0) return {};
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

[[nodiscard]] std::string replace_failure(int code) {
  return "could not replace saved document: " + os_error::text(code);
}

// The digest of the open file's bytes, read in chunks through one buffer.
[[nodiscard]] std::expected<std::string, std::string> hash(const UniqueFd& fd) {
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

// `fingerprint` of what `fd::open_file` answered: a FIFO or device is refused at once instead of
// holding the save until some other party writes to it.
[[nodiscard]] std::expected<std::string, std::string> fingerprint_of(
    const std::expected<UniqueFd, int>& opened) {
  if (!opened) {
    if (opened.error() == ENOENT) return std::string(kMissing);
    return std::unexpected("could not inspect document: " + fd::error_text(opened.error()));
  }
  return hash(*opened);
}

}  // namespace

std::expected<std::string, std::string> fingerprint(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected("could not inspect document: " + os_error::text(EINVAL));
  }
  return fingerprint_of(fd::open_file(path, O_RDONLY));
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
  // "docs/" asks for a directory, which the saved file cannot become; the kernel's answer for the
  // move is given before anything is created or written.
  if (file_paths::ends_as_directory(path)) return std::unexpected(replace_failure(ENOTDIR));
  if (auto made = file_paths::create_directories(*dir, 0777); !made) {
    return std::unexpected("could not create save directory: " + os_error::text(made.error()));
  }
  // Every step from here on acts in this one opened folder, so a folder of the path that is
  // swapped or renamed meanwhile can neither split the save between two folders nor keep the
  // temporary file from being removed after a failure.
  auto folder = Folder::open(*dir);
  if (!folder) {
    return std::unexpected("could not stage saved document: " + os_error::text(folder.error()) +
                           " at path \"" + *dir + "\"");
  }
  const std::string name = file_paths::file_name(path).value_or(std::string());
  if (auto clear = folder->refuse_directory_at(name); !clear) {
    return std::unexpected(replace_failure(clear.error()));
  }
  // The temporary file carries the document's name, so that one a killed save left behind is
  // recognised and removed by the next save of the same document.
  file_paths::remove_stale_temp_files(*folder, name);
  auto temp = file_paths::create_temp_file(*folder, name);
  if (!temp) {
    return std::unexpected("could not stage saved document: " + os_error::text(temp.error().code) +
                           " at path \"" + temp.error().path + "\"");
  }
  Staged staged(std::move(*temp), *folder);
  PV_TRY(copy_permissions(staged, *folder, name));
  PV_TRY(write_and_sync(staged, bytes));

  if (expected) {
    // The file the move would replace, in the folder the move happens in.
    auto current = PV_TRY(fingerprint_of(fd::open_file_at(folder->fd(), name, O_RDONLY)));
    if (current != *expected) return std::unexpected(std::string(kChangedOnDisk));
  }
  if (expected && *expected == kMissing) {
    if (auto moved = staged.move_to_new(name); !moved) {
      return std::unexpected("FileConflict: destination appeared before creation: " +
                             os_error::text(moved.error()));
    }
  } else if (auto moved = staged.move_over(name); !moved) {
    return std::unexpected(replace_failure(moved.error()));
  }
  // From the rename on, the file holds the new bytes, so the save has happened whatever follows.
  // A directory the user may write but not read (mode 0300) cannot be opened for its sync; that
  // costs only durability against a power loss, and is worth a line, not a failed save.
  if (auto synced = sync(*folder); !synced) {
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
