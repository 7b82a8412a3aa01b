#include "host/artifact_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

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

// The extended attribute that holds a file's access ACL.
constexpr const char* kAccessAcl = "system.posix_acl_access";

// The access ACL of the file `located` stands for, in the kernel's form; empty when it has none
// or it cannot be read.
[[nodiscard]] std::string access_acl(const UniqueFd& located) {
  // A descriptor that only locates its file takes no xattr calls; its /proc path does.
  const std::string path = fd::path_of(located.get());
  for (;;) {
    const ssize_t size = ::getxattr(path.c_str(), kAccessAcl, nullptr, 0);
    if (size <= 0) return {};
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::getxattr(path.c_str(), kAccessAcl, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    // The ACL grew between the two calls: ask again.
    if (errno != ERANGE) return {};
  }
}

// The permission bits of the owning group's own entry (not the mask) in an ACL of the kernel's
// form: a 4-byte version, then entries of a 16-bit tag, 16-bit permissions and a 32-bit id, all
// little-endian. Nothing when the ACL has no such entry.
[[nodiscard]] std::optional<mode_t> group_entry_bits(std::string_view acl) {
  constexpr std::size_t kHeader = 4, kEntry = 8;
  constexpr unsigned kGroupObject = 0x04;
  for (std::size_t at = kHeader; at + kEntry <= acl.size(); at += kEntry) {
    auto half = [&](std::size_t i) {
      return static_cast<unsigned>(static_cast<unsigned char>(acl[i])) |
             static_cast<unsigned>(static_cast<unsigned char>(acl[i + 1])) << 8;
    };
    if (half(at) == kGroupObject) return static_cast<mode_t>(half(at + 2) & 07);
  }
  return std::nullopt;
}

// Gives the staged file the rights of the file it replaces, following a link to it. With an
// access ACL, the permission bits alone say too much: their group bits are the ACL's mask, which
// on a file without the ACL would become the owning group's own rights, and the named entries
// would be lost. So the ACL goes over too, and where the staged file's file system takes none
// (the link's target lies on another), the group bits are the group entry's, never more than the
// old file gave. Without an ACL on the old file, one that the folder's default ACL gave the
// staged file goes, so that nobody gains rights by the save.
[[nodiscard]] std::expected<void, std::string> copy_permissions(const Staged& staged,
                                                                const Folder& folder,
                                                                const std::string& name) {
  // A destination that cannot be inspected (usually: there is none yet) keeps the staged file's
  // 0600 and what the folder's default ACL gave it.
  const UniqueFd located(::openat(folder.fd(), name.c_str(), O_PATH | O_CLOEXEC));
  struct stat info {};
  if (!located || ::fstat(located.get(), &info) != 0) return {};
  mode_t mode = info.st_mode & 07777;
  if (::fchmod(staged.fd(), mode) != 0) {
    return std::unexpected("could not preserve document permissions: " + os_error::last());
  }
  const std::string acl = access_acl(located);
  if (acl.empty()) {
    (void)::fremovexattr(staged.fd(), kAccessAcl);
    return {};
  }
  if (::fsetxattr(staged.fd(), kAccessAcl, acl.data(), acl.size(), 0) == 0) return {};
  if (const auto group = group_entry_bits(acl)) {
    mode = (mode & ~static_cast<mode_t>(S_IRWXG)) | (*group << 3);
    if (::fchmod(staged.fd(), mode) != 0) {
      return std::unexpected("could not preserve document permissions: " + os_error::last());
    }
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
  file_paths::sync_after_move(*folder, sync, "artifact-save");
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
