#include "common/file_paths.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/diagnostic.h"
#include "common/os_error.h"
#include "common/random.h"
#include "common/sha256.h"
#include "common/utf8.h"

namespace file_paths {

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(at, end - at);
    const bool leading_dot = part == "." && at == 0;
    if (!part.empty() && (part != "." || leading_dot)) out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

namespace {

// The walk that every ".." resolution shares: names and a leading "." stay, a ".." at the root
// stays at the root, and one with no name before it (in a relative path) stays too. What a ".."
// after a name does to the components so far is `step_back`'s to decide; it answers an errno to
// stop the walk.
template <class StepBack>
[[nodiscard]] std::expected<std::vector<std::string>, int> fold_parent_references(
    std::vector<std::string> parts, StepBack step_back) {
  std::vector<std::string> out;
  for (auto& part : parts) {
    const bool name_before =
        !out.empty() && out.back() != "/" && out.back() != ".." && out.back() != ".";
    if (part == ".." && name_before) {
      if (auto stepped = step_back(out); !stepped) return std::unexpected(stepped.error());
    } else if (part == ".." && !out.empty() && out.back() == "/") {
      continue;
    } else {
      out.push_back(std::move(part));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> normal_components(std::string_view path) {
  return *fold_parent_references(components(path), [](std::vector<std::string>& out) {
    out.pop_back();
    return std::expected<void, int>();
  });
}

std::string lexically_normal(std::string_view path) {
  return join_components(normal_components(path));
}

std::string join_components(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (part == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += part;
  }
  return out;
}

std::optional<std::string> parent(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || (parts.size() == 1 && parts.front() == "/")) return std::nullopt;
  parts.pop_back();
  return join_components(parts);
}

std::optional<std::string> file_name(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  const auto& last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

bool starts_with(std::string_view path, std::string_view prefix) {
  const auto whole = components(path);
  const auto head = components(prefix);
  if (head.size() > whole.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (whole[i] != head[i]) return false;
  }
  return true;
}

bool strictly_above(std::string_view prefix, std::string_view path) {
  return components(prefix).size() < components(path).size() && starts_with(path, prefix);
}

std::optional<std::string> canonical(const std::string& path, int* error) {
  // A NUL byte would silently cut the path short at the system call.
  if (path.find('\0') != std::string::npos) {
    if (error) *error = EINVAL;
    return std::nullopt;
  }
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) {
    if (error) *error = errno;
    return std::nullopt;
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::expected<std::string, int> resolve_parent_references(const std::string& path) {
  auto parts = components(path);
  if (std::find(parts.begin(), parts.end(), "..") == parts.end()) return path;
  if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  auto resolved = fold_parent_references(
      std::move(parts), [](std::vector<std::string>& out) -> std::expected<void, int> {
        const std::string so_far = join_components(out);
        struct stat info {};
        if (::lstat(so_far.c_str(), &info) != 0) return std::unexpected(errno);
        if (S_ISLNK(info.st_mode)) {
          int error = 0;
          const auto target = canonical(so_far, &error);
          if (!target) return std::unexpected(error);
          if (!is_directory(*target)) return std::unexpected(ENOTDIR);
          out = components(*target);
          if (out.size() > 1) out.pop_back();
          return {};
        }
        if (!S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
        out.pop_back();
        return {};
      });
  if (!resolved) return std::unexpected(resolved.error());
  std::string reached = join_components(*resolved);
  if (reached.empty()) reached = ".";
  // "sub/../f/" names a directory "f", never a file of that name: the trailing separator says so
  // to every later step as it does to the kernel.
  if (ends_as_directory(path) && reached != "." && !reached.ends_with('/')) reached.push_back('/');
  return reached;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool ends_as_directory(std::string_view path) {
  if (path.empty() || path.find_first_not_of('/') == std::string_view::npos) return false;
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.empty() || last == "." || last == "..";
}

std::expected<void, int> create_directories(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  if (dir.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  int error = errno;
  if (error == ENOENT) {
    // Make the ancestors first, then try again; another process may create it meanwhile.
    if (auto up = parent(dir); up && !up->empty() && *up != dir) {
      if (auto made = create_directories(*up, mode); !made) return made;
    }
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    error = errno;
  }
  if (is_directory(dir)) return {};
  return std::unexpected(error);
}

std::string random_alphanumeric(std::size_t count) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < count) {
    std::array<std::uint8_t, 32> bytes{};
    if (!random_bytes::fill(bytes)) {
      // Without the system call, the library's own device-backed source serves the names.
      std::random_device device;
      for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
    }
    for (const std::uint8_t byte : bytes) {
      // 248 is the largest multiple of 62 below 256: rejecting the rest keeps letters uniform.
      if (byte < 248 && out.size() < count) out.push_back(kAlphabet[byte % 62]);
    }
  }
  return out;
}

namespace {

constexpr std::string_view kTempPrefix = ".tmp";
constexpr std::size_t kTempRandomChars = 6;

// The first bytes of `owner`'s name, as builds before this one carried them in its temporary
// names. The cut ends between two characters: a file system that keeps names as UTF-16 (exFAT,
// FAT, NTFS) refuses a name with half a character.
std::string_view owner_cut(std::string_view owner) {
  return utf8::prefix_within(owner, kOwnerNameBytes);
}

// The part of `owner`'s name that its temporary names carry: the cut without the spaces and dots
// it ends in, since NTFS mounted with Windows' rules (as desktops mount it) refuses a name that
// ends in one, and the document's own name may end otherwise.
std::string_view owner_tail(std::string_view owner) {
  std::string_view tail = owner_cut(owner);
  while (tail.ends_with(' ') || tail.ends_with('.')) tail.remove_suffix(1);
  return tail;
}

// How many hexadecimal digits of the SHA-256 digest of `owner`'s whole name its temporary names
// carry: enough that two names of one folder never share them by chance.
constexpr std::size_t kOwnerDigestChars = 16;

std::string owner_digest(std::string_view owner) {
  return sha256::hex(sha256::digest(owner)).substr(0, kOwnerDigestChars);
}

// What follows the random characters in the temporary name of `owner`'s writes in process `pid`.
// Where nothing is left of the cut, the name ends with the digest, not with the dot before it.
std::string owner_suffix(std::string_view owner, pid_t pid) {
  if (owner.empty()) return {};
  std::string suffix = "." + std::to_string(pid) + "-" + owner_digest(owner);
  if (const std::string_view tail = owner_tail(owner); !tail.empty())
    suffix += "." + std::string(tail);
  return suffix;
}

// The mark that a create-only move puts after the random characters of its temporary file once
// the file is whole and synced, just before it claims the final name (`Staged::claim_and_move`).
constexpr std::string_view kCompleteMark = ".complete";

// `name`, a name of `create_temp_file`, with the mark of a complete file.
std::string completed_name(std::string_view name) {
  const std::size_t fixed = kTempPrefix.size() + kTempRandomChars;
  return std::string(name.substr(0, fixed)) + std::string(kCompleteMark) +
         std::string(name.substr(std::min(fixed, name.size())));
}

// The process id that `digits` spell, or nothing when they spell none.
std::optional<pid_t> process_id(std::string_view digits) {
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  pid_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// The longest character of UTF-8, in bytes.
constexpr std::size_t kLongestCharacter = 4;

// What a temporary name of `owner` says: the process that made it, and whether its write marked
// it complete.
struct TempName {
  pid_t pid;
  bool complete;
};

// What `name` says as a temporary name of `owner`, or nothing when it is not one.
std::optional<TempName> temp_name_of(std::string_view name, std::string_view owner) {
  const std::size_t fixed = kTempPrefix.size() + kTempRandomChars;
  if (owner.empty() || !name.starts_with(kTempPrefix)) return std::nullopt;
  std::string_view rest = name.substr(std::min(fixed, name.size()));
  const bool complete = rest.starts_with(kCompleteMark);
  if (complete) rest.remove_prefix(kCompleteMark.size());
  if (!rest.starts_with('.')) return std::nullopt;
  rest.remove_prefix(1);
  const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
  const auto pid = process_id(rest.substr(0, digits));
  if (!pid) return std::nullopt;
  rest.remove_prefix(digits);
  if (rest.starts_with('-')) {
    // The digest of the whole name tells this owner's files from those of every other name that
    // begins with the same bytes. The cut after it is as this build makes it, or as the builds
    // before made it, which kept the spaces and dots it ends in.
    rest.remove_prefix(1);
    const std::string digest = owner_digest(owner);
    if (!rest.starts_with(digest)) return std::nullopt;
    rest.remove_prefix(digest.size());
    const std::string_view tail = owner_tail(owner);
    const std::string made_now = tail.empty() ? std::string() : "." + std::string(tail);
    if (rest != made_now && rest != "." + std::string(owner_cut(owner))) return std::nullopt;
    return TempName{*pid, complete};
  }
  // Names made before the digest carry only the cut, and never the mark. One is this owner's only
  // where the owner's whole name is shorter than a cut name can be, so that no longer name shares
  // it.
  if (complete || owner.size() + kLongestCharacter > kOwnerNameBytes) return std::nullopt;
  if (rest != "." + std::string(owner)) return std::nullopt;
  return TempName{*pid, false};
}

// The process id in a temporary name of `owner`, or nothing when the name is not one.
std::optional<pid_t> temp_file_process(std::string_view name, std::string_view owner) {
  const auto parts = temp_name_of(name, owner);
  if (!parts) return std::nullopt;
  return parts->pid;
}

}  // namespace

std::expected<Folder, int> Folder::open(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  fd::UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return Folder(std::move(fd), dir);
}

std::expected<void, int> Folder::refuse_directory_at(const std::string& name) const {
  struct stat info {};
  if (::fstatat(fd_.get(), name.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode))
    return std::unexpected(EISDIR);
  return {};
}

std::expected<TempFile, TempFileError> create_temp_file(const Folder& folder,
                                                        const TempNames& next_name, mode_t mode) {
  // Bounded redraws: a hundred taken names in a row mean something else is wrong, and the last
  // error is then the honest answer.
  std::string name;
  int error = EEXIST;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = next_name();
    const int fd = ::openat(folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile{fd::UniqueFd(fd), name, folder.path_of(name)};
    error = errno;
    if (error != EEXIST) break;
  }
  return std::unexpected(TempFileError{error, folder.path_of(name)});
}

std::expected<TempFile, TempFileError> create_temp_file(const Folder& folder,
                                                        std::string_view owner) {
  const std::string suffix = owner_suffix(owner, ::getpid());
  return create_temp_file(
      folder,
      [&suffix] {
        return std::string(kTempPrefix) + random_alphanumeric(kTempRandomChars) + suffix;
      },
      0600);
}

namespace {

// The state of a temporary file whose name says which process writes it (none: not ours).
TempFileState state_of_writer(std::optional<pid_t> pid) {
  if (!pid) return TempFileState::not_temp;
  // A process that still runs may be writing through its file right now; only one that is gone
  // (its id no longer names any process) has surely left it behind.
  if (*pid > 0 && ::kill(*pid, 0) != 0 && errno == ESRCH) return TempFileState::stale;
  return TempFileState::live;
}

}  // namespace

TempFileState temp_file_state(std::string_view name, std::string_view owner) {
  if (owner.empty()) return TempFileState::not_temp;
  return state_of_writer(temp_file_process(name, owner));
}

void remove_stale_temp_files(const Folder& folder, std::string_view owner) {
  if (owner.empty()) return;
  remove_stale_temp_files(
      folder, [owner](std::string_view name) { return temp_file_process(name, owner); });
}

namespace {

// The names in `folder` of the temporary files that `process_of` tells, whose processes are gone.
std::vector<std::string> stale_temp_files(const Folder& folder, const TempFileProcess& process_of) {
  // The listing reads through a descriptor of its own, opened for reading, which closedir closes.
  // It is close-on-exec like every other descriptor here, so a program that another thread starts
  // meanwhile does not inherit it, and it stays owned until the listing has taken it.
  fd::UniqueFd listing_fd(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd) return {};
  DIR* listing = ::fdopendir(listing_fd.get());
  if (listing == nullptr) return {};
  (void)listing_fd.release();
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    if (state_of_writer(process_of(entry->d_name)) == TempFileState::stale)
      stale.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  return stale;
}

void remove_names(const Folder& folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) ::unlinkat(folder.fd(), name.c_str(), 0);
}

// True when an empty regular file stands at `name` in `folder`: what a create-only move leaves
// there when it is killed between its claim and its rename (see `Staged::claim_and_move`), and
// as well a new blank document, or one its user emptied.
bool empty_file_at(const Folder& folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode) && info.st_size == 0;
}

// Syncs the directory that `dir_fd` names, whatever it was opened for.
std::expected<void, int> sync_directory_at(int dir_fd) {
  // fsync needs a descriptor opened for reading; the folder's own only names the directory.
  fd::UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

void remove_stale_temp_files(const Folder& folder, const TempFileProcess& process_of) {
  remove_names(folder, stale_temp_files(folder, process_of));
}

void settle_stale_temp_files(const Folder& folder, const std::string& owner) {
  if (owner.empty()) return;
  std::vector<std::string> complete, others;
  for (std::string& name : stale_temp_files(
           folder, [&owner](std::string_view name) { return temp_file_process(name, owner); })) {
    const auto parts = temp_name_of(name, owner);
    (parts && parts->complete ? complete : others).push_back(std::move(name));
  }
  // A file without the mark may be cut short, or hold a save that was to replace the document:
  // it is never the document's only copy, whatever the document holds now.
  remove_names(folder, others);
  if (complete.empty()) return;
  if (!empty_file_at(folder, owner)) return remove_names(folder, complete);
  // The document's only whole copy is in the marked file: it is moved over the claim, as the
  // killed write would have done. Of several, none can be told to be the one, so all stay.
  if (complete.size() == 1)
    (void)::renameat(folder.fd(), complete.front().c_str(), folder.fd(), owner.c_str());
}

Staged::~Staged() {
  if (!moved_) ::unlinkat(dir_fd_, file_.name.c_str(), 0);
}

std::expected<void, int> Staged::move_over(const std::string& name) {
  if (::renameat(dir_fd_, file_.name.c_str(), dir_fd_, name.c_str()) != 0)
    return std::unexpected(errno);
  moved_ = true;
  return {};
}

std::expected<void, int> Staged::move_to_new(const std::string& name) {
  if (::renameat2(dir_fd_, file_.name.c_str(), dir_fd_, name.c_str(), RENAME_NOREPLACE) == 0) {
    moved_ = true;
    return {};
  }
  const int error = errno;
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return std::unexpected(error);
  // A link never replaces what stands at its name. The temporary name goes with this guard.
  if (::linkat(dir_fd_, file_.name.c_str(), dir_fd_, name.c_str(), 0) == 0) return {};
  const int link_error = errno;
  if (link_error != EPERM && link_error != ENOSYS && link_error != EOPNOTSUPP)
    return std::unexpected(link_error);
  return claim_and_move(name);
}

std::expected<void, int> Staged::claim_and_move(const std::string& name) {
  // Without either, the name is claimed by an exclusive create, which fails when anything stands
  // there, and the file is renamed over the claim, which nobody else made. A reader may meet the
  // empty claim for that moment; the file it replaces did not exist before. A crash between the
  // two leaves the empty claim at the name and the whole file only under its temporary name. So
  // the file is marked complete first, and the next write of the name moves only a file so
  // marked over an empty one, which finishes the move (`settle_stale_temp_files`).
  if (auto marked = mark_complete(); !marked) return marked;
  fd::UniqueFd claim(
      ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600));
  if (!claim) return std::unexpected(errno);
  struct stat claimed {};
  const bool known = ::fstat(claim.get(), &claimed) == 0;
  claim.reset();
  if (auto moved = move_over(name); !moved) {
    // The claim goes again, unless something else has taken its place meanwhile.
    struct stat now {};
    if (known && ::fstatat(dir_fd_, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == claimed.st_dev && now.st_ino == claimed.st_ino)
      ::unlinkat(dir_fd_, name.c_str(), 0);
    return moved;
  }
  return {};
}

std::expected<void, int> Staged::mark_complete() {
  const std::string marked = completed_name(file_.name);
  if (::renameat(dir_fd_, file_.name.c_str(), dir_fd_, marked.c_str()) != 0)
    return std::unexpected(errno);
  // The file goes by the marked name from here on, and a write that fails removes it under that.
  file_.path.replace(file_.path.size() - file_.name.size(), file_.name.size(), marked);
  file_.name = marked;
  // The mark must last wherever the claim does: were the claim to outlive a power loss without
  // it, the next write would take the whole file for an unfinished one and remove it. A folder
  // that cannot be synced costs only that durability, as it does after the move, which says so.
  (void)sync_directory_at(dir_fd_);
  return {};
}

std::expected<void, int> sync_directory(const Folder& folder) {
  return sync_directory_at(folder.fd());
}

void sync_after_move(const Folder& folder, DirectorySync sync, std::string_view module) {
  if (auto synced = sync(folder); !synced) {
    diagnostic::line(module, "could not flush save directory: " + os_error::text(synced.error()));
  }
}

namespace {

std::expected<void, WriteError> write_in(const Folder& folder, const std::string& name,
                                         std::span<const std::uint8_t> bytes,
                                         const WriteOptions& options) {
  if (auto clear = folder.refuse_directory_at(name); !clear)
    return std::unexpected(WriteError{WriteStep::rename, clear.error(), folder.path_of(name)});
  if (!options.temp_names) remove_stale_temp_files(folder, options.owner);
  auto temp = options.temp_names ? create_temp_file(folder, *options.temp_names, options.temp_mode)
                                 : create_temp_file(folder, options.owner);
  if (!temp)
    return std::unexpected(WriteError{WriteStep::stage, temp.error().code, temp.error().path});
  Staged staged(std::move(*temp), folder);
  auto fail = [&staged](WriteStep step, int code) {
    return std::unexpected(WriteError{step, code, staged.path()});
  };
  if (auto written = fd::write_all(staged.fd(), bytes); !written)
    return fail(WriteStep::write, written.error());
  // The file stays as private as it was created until its content is complete; the bits are
  // set exactly, past the umask, before it is synced and takes the final name.
  if (options.mode && ::fchmod(staged.fd(), *options.mode) != 0)
    return fail(WriteStep::permissions, errno);
  if (::fsync(staged.fd()) != 0) return fail(WriteStep::sync, errno);
  if (auto closed = staged.close(); !closed) return fail(WriteStep::close, closed.error());
  if (auto moved = staged.move_over(name); !moved) return fail(WriteStep::rename, moved.error());
  if (options.sync_directory) sync_after_move(folder, &sync_directory, "file-paths");
  return {};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::expected<void, WriteError> write_atomic(const std::string& path,
                                             std::span<const std::uint8_t> bytes,
                                             const WriteOptions& options) {
  // "dir/" asks for a directory, which a file cannot become: the kernel's answer, before anything
  // is written.
  if (ends_as_directory(path)) return std::unexpected(WriteError{WriteStep::rename, ENOTDIR, path});
  const auto name = file_name(path);
  if (!name) return std::unexpected(WriteError{WriteStep::rename, ENOENT, path});
  const std::string dir = parent(path).value_or(std::string());
  auto folder = Folder::open(dir);
  if (!folder) return std::unexpected(WriteError{WriteStep::stage, folder.error(), dir});
  return write_in(*folder, *name, bytes, options);
}

std::expected<void, WriteError> write_atomic(const std::string& path, std::string_view bytes,
                                             const WriteOptions& options) {
  return write_atomic(path, as_bytes(bytes), options);
}

std::expected<void, WriteError> write_atomic(const Folder& folder, const std::string& name,
                                             std::string_view bytes, const WriteOptions& options) {
  return write_in(folder, name, as_bytes(bytes), options);
}

}  // namespace file_paths
