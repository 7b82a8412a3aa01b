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

// An ACL in the kernel's form is a 4-byte version, then entries of a 16-bit tag, 16-bit
// permissions and a 32-bit id, all little-endian.
constexpr std::size_t kAclHeader = 4, kAclEntry = 8;
constexpr unsigned kAclGroupObject = 0x04, kAclOther = 0x20;

// The 16-bit field at `at` of an ACL in the kernel's form.
[[nodiscard]] unsigned acl_field(std::string_view acl, std::size_t at) {
  return static_cast<unsigned>(static_cast<unsigned char>(acl[at])) |
         static_cast<unsigned>(static_cast<unsigned char>(acl[at + 1])) << 8;
}

// Where the entry tagged `tag` begins in an ACL in the kernel's form; nothing when it has none.
[[nodiscard]] std::optional<std::size_t> acl_entry(std::string_view acl, unsigned tag) {
  for (std::size_t at = kAclHeader; at + kAclEntry <= acl.size(); at += kAclEntry) {
    if (acl_field(acl, at) == tag) return at;
  }
  return std::nullopt;
}

// The permission bits of the owning group's own entry (not the mask) in an ACL of the kernel's
// form; nothing when the ACL has no such entry.
[[nodiscard]] std::optional<mode_t> group_entry_bits(std::string_view acl) {
  const auto at = acl_entry(acl, kAclGroupObject);
  if (!at) return std::nullopt;
  return static_cast<mode_t>(acl_field(acl, *at + 2) & 07);
}

// The ACL `acl` (in the kernel's form) with the owning group's own entry given no more than the
// entry for everybody else.
[[nodiscard]] std::string group_entry_limited_to_others(std::string acl) {
  const auto group = acl_entry(acl, kAclGroupObject);
  if (!group) return acl;
  const auto other = acl_entry(acl, kAclOther);
  const unsigned others = other ? acl_field(acl, *other + 2) & 07 : 0;
  acl[*group + 2] = static_cast<char>(acl_field(acl, *group + 2) & others);
  return acl;
}

// Whether a refusal to set the staged file's permission bits says that its file system keeps no
// modes: FAT served by fusefat answers ENOSYS, others EOPNOTSUPP, and some EPERM even to the
// owner of the file they have just created. The save then goes on with the bits the file system
// gives its files.
[[nodiscard]] bool modes_unsupported(int error) {
  return error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

[[nodiscard]] std::expected<void, std::string> set_mode(const Staged& staged, mode_t mode) {
  if (::fchmod(staged.fd(), mode) == 0 || modes_unsupported(errno)) return {};
  return std::unexpected("could not preserve document permissions: " + os_error::last());
}

// Which of the old file's owner and group the staged file now has.
struct Ownership {
  bool owner = false;
  bool group = false;
};

// Gives the staged file the old file's group where this process may (it belongs to the group, or
// may change owners), then its owner where it may (it may change owners). A refusal only leaves
// the file with the user and group it was created with; what it ends up with is read back, since
// some file systems accept a change and keep their own ids.
[[nodiscard]] Ownership take_ownership(const Staged& staged, const struct stat& old) {
  struct stat now {};
  if (::fstat(staged.fd(), &now) != 0) return {};
  if (now.st_gid != old.st_gid) (void)::fchown(staged.fd(), static_cast<uid_t>(-1), old.st_gid);
  if (now.st_uid != old.st_uid) (void)::fchown(staged.fd(), old.st_uid, static_cast<gid_t>(-1));
  if (::fstat(staged.fd(), &now) != 0) return {};
  return {now.st_uid == old.st_uid, now.st_gid == old.st_gid};
}

// Gives the staged file the owner, group and rights of the file it replaces, following a link to
// it. Where the group cannot be kept, the saved file's group (the saver's) may do no more than
// everybody could with the old file, so that no group gains what another one had. Set-user-ID
// and set-group-ID bits only go over with both owner and group, as the kernel drops them on a
// change of owner: a file that runs as its owner must not come to run as the saver.
//
// With an access ACL, the permission bits alone say too much: their group bits are the ACL's
// mask, which on a file without the ACL would become the owning group's own rights, and the named
// entries would be lost. So the ACL goes over too, and where the staged file's file system takes
// none (the link's target lies on another), the group bits are the group entry's, never more than
// the old file gave. Without an ACL on the old file, one that the folder's default ACL gave the
// staged file goes, so that nobody gains rights by the save.
[[nodiscard]] std::expected<void, std::string> copy_permissions(const Staged& staged,
                                                                const Folder& folder,
                                                                const std::string& name) {
  // A destination that cannot be inspected (usually: there is none yet) keeps the staged file's
  // 0600 and what the folder's default ACL gave it.
  const UniqueFd located(::openat(folder.fd(), name.c_str(), O_PATH | O_CLOEXEC));
  struct stat info {};
  if (!located || ::fstat(located.get(), &info) != 0) return {};
  const Ownership kept = take_ownership(staged, info);
  mode_t mode = info.st_mode & 07777;
  if (!kept.group) mode &= static_cast<mode_t>(~S_IRWXG) | ((mode & S_IRWXO) << 3);
  if (!kept.owner || !kept.group) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  PV_TRY(set_mode(staged, mode));
  std::string acl = access_acl(located);
  if (acl.empty()) {
    (void)::fremovexattr(staged.fd(), kAccessAcl);
    return {};
  }
  if (!kept.group) acl = group_entry_limited_to_others(std::move(acl));
  if (::fsetxattr(staged.fd(), kAccessAcl, acl.data(), acl.size(), 0) == 0) return {};
  if (const auto group = group_entry_bits(acl)) {
    PV_TRY(set_mode(staged, (mode & ~static_cast<mode_t>(S_IRWXG)) | (*group << 3)));
  }
  return {};
}

[[nodiscard]] std::expected<void, std::string> write_content(const Staged& staged,
                                                             std::span<const std::uint8_t> bytes) {
  if (auto written = fd::write_all(staged.fd(), bytes); !written) {
    return std::unexpected("could not flush saved document: " + os_error::text(written.error()) +
                           " at path \"" + staged.path() + "\"");
  }
  return {};
}

[[nodiscard]] std::expected<void, std::string> sync_content(const Staged& staged) {
  if (::fsync(staged.fd()) != 0) {
    return std::unexpected("could not flush saved document: " + os_error::last());
  }
  return {};
}

[[nodiscard]] std::string replace_failure(int code) {
  return "could not replace saved document: " + os_error::text(code);
}

// True when a link stands at `name` in `folder` that leads to nothing.
[[nodiscard]] bool dangling_link_at(const Folder& folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISLNK(info.st_mode) && ::fstatat(folder.fd(), name.c_str(), &info, 0) != 0 &&
         errno == ENOENT;
}

// The move of a save that may only create its file. A link at the name that leads to nothing is
// no file: the fingerprint follows it and answers "missing", so the move replaces it, as a save
// replaces any link at its name, and a save under the fingerprint the page has just fetched
// succeeds. A folder that keeps the link (a sticky one where it is another user's, an append-only
// one) fails that replace as it fails any save's. Only a file at the name (the kernel says so, or
// a look afterwards finds one) is a conflict; a name the file system refuses fails as any save
// does.
[[nodiscard]] std::expected<void, std::string> create_only(Staged& staged, const Folder& folder,
                                                           const std::string& name) {
  auto moved = staged.move_to_new(name);
  if (moved) return {};
  if (moved.error() == EEXIST && dangling_link_at(folder, name)) {
    if (auto replaced = staged.move_over(name); !replaced)
      return std::unexpected(replace_failure(replaced.error()));
    return {};
  }
  struct stat info {};
  if (moved.error() == EEXIST ||
      ::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::unexpected("FileConflict: destination appeared before creation: " +
                           os_error::text(moved.error()));
  }
  return std::unexpected(replace_failure(moved.error()));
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
  // Before the save looks at the name, it settles what killed saves of this document left. Where
  // an empty file stands at the name beside the one file that a create-only save marked complete
  // before it claimed the name with that empty file, the marked file is moved over it: the killed
  // move is finished, so the document is whole at its name again and the guard below meets it as
  // a change made outside the page. Every other leftover is removed, never moved over the
  // document, so that none takes space a nearly full disk needs for this save; an empty document
  // beside them stays as it is and is saved over as any other.
  file_paths::settle_stale_temp_files(*folder, name);
  auto temp = file_paths::create_temp_file(*folder, name);
  if (!temp) {
    return std::unexpected("could not stage saved document: " + os_error::text(temp.error().code) +
                           " at path \"" + temp.error().path + "\"");
  }
  Staged staged(std::move(*temp), *folder);
  PV_TRY(write_content(staged, bytes));
  // The rights come after the bytes, since a write by a process that lacks root's right to keep
  // them takes the set-ID bits away, and before the sync, which makes them durable with the bytes.
  PV_TRY(copy_permissions(staged, *folder, name));
  PV_TRY(sync_content(staged));

  if (expected) {
    // The file the move would replace, in the folder the move happens in.
    // This runs on the thread that serves the windows, which must not wait the seconds another
    // program may take to give up a lease on the file: such a file is refused at once.
    auto current = PV_TRY(fingerprint_of(fd::open_file_now(folder->fd(), name, O_RDONLY)));
    if (current != *expected) return std::unexpected(std::string(kChangedOnDisk));
  }
  if (expected && *expected == kMissing) {
    PV_TRY(create_only(staged, *folder, name));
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
