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

#include "common/random.h"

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
  return join_components(*resolved);
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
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

// What follows the random characters in the temporary name of `owner`'s writes in process `pid`.
std::string owner_suffix(std::string_view owner, pid_t pid) {
  if (owner.empty()) return {};
  return "." + std::to_string(pid) + "." + std::string(owner.substr(0, kOwnerNameBytes));
}

// The process id in a temporary name of `owner`, or nothing when the name is not one.
std::optional<pid_t> temp_file_process(std::string_view name, std::string_view owner) {
  const std::string_view tail = owner.substr(0, kOwnerNameBytes);
  const std::size_t fixed = kTempPrefix.size() + kTempRandomChars;
  if (name.size() < fixed + tail.size() + 3 || !name.starts_with(kTempPrefix)) return std::nullopt;
  if (!name.ends_with(tail) || name[fixed] != '.') return std::nullopt;
  const std::string_view digits = name.substr(fixed + 1, name.size() - fixed - 2 - tail.size());
  if (name[name.size() - tail.size() - 1] != '.' || digits.empty() || digits.size() > 9) {
    return std::nullopt;
  }
  pid_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

}  // namespace

std::expected<TempFile, TempFileError> create_temp_file(std::string_view dir,
                                                        std::string_view owner) {
  const std::string base = dir.empty() ? std::string(".") : std::string(dir);
  const std::string suffix = owner_suffix(owner, ::getpid());
  // Bounded redraws: a collision of six random characters a hundred times over means something
  // else is wrong, and the last error is then the honest answer.
  std::string path;
  int error = EEXIST;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = join(base, std::string(kTempPrefix) + random_alphanumeric(kTempRandomChars) + suffix);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd::UniqueFd(fd), path};
    error = errno;
    if (error != EEXIST) break;
  }
  return std::unexpected(TempFileError{error, path});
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

void remove_stale_temp_files(std::string_view dir, std::string_view owner) {
  if (owner.empty()) return;
  remove_stale_temp_files(
      dir, [owner](std::string_view name) { return temp_file_process(name, owner); });
}

void remove_stale_temp_files(std::string_view dir, const TempFileProcess& process_of) {
  const std::string base = dir.empty() ? std::string(".") : std::string(dir);
  fd::UniqueFd dir_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  // The listing reads through a descriptor of its own, which closedir closes. It is close-on-exec
  // like every other descriptor here, so a program that another thread starts meanwhile does not
  // inherit it, and it stays owned until the listing has taken it.
  fd::UniqueFd listing_fd(::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!listing_fd) return;
  DIR* listing = ::fdopendir(listing_fd.get());
  if (listing == nullptr) return;
  (void)listing_fd.release();
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    if (state_of_writer(process_of(entry->d_name)) == TempFileState::stale)
      stale.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : stale) ::unlinkat(dir_fd.get(), name.c_str(), 0);
}

Staged::~Staged() {
  if (!moved_) ::unlink(file_.path.c_str());
}

std::expected<void, int> sync_directory(const std::string& dir) {
  fd::UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, WriteError> write_atomic(const std::string& path,
                                             std::span<const std::uint8_t> bytes,
                                             const WriteOptions& options) {
  const std::string dir = parent(path).value_or(std::string());
  remove_stale_temp_files(dir, options.owner);
  auto temp = create_temp_file(dir, options.owner);
  if (!temp)
    return std::unexpected(WriteError{WriteStep::stage, temp.error().code, temp.error().path});
  Staged staged(std::move(*temp));
  auto fail = [&staged](WriteStep step, int code) {
    return std::unexpected(WriteError{step, code, staged.path()});
  };
  // The creation mode passed through the umask; setting the bits on the still empty file makes
  // them exact before any byte lands.
  if (options.mode && ::fchmod(staged.fd(), *options.mode) != 0)
    return fail(WriteStep::permissions, errno);
  if (auto written = fd::write_all(staged.fd(), bytes); !written)
    return fail(WriteStep::write, written.error());
  if (::fsync(staged.fd()) != 0) return fail(WriteStep::sync, errno);
  if (auto closed = staged.close(); !closed) return fail(WriteStep::close, closed.error());
  if (::rename(staged.path().c_str(), path.c_str()) != 0) return fail(WriteStep::rename, errno);
  staged.mark_moved();
  if (options.sync_directory) (void)sync_directory(dir);
  return {};
}

std::expected<void, WriteError> write_atomic(const std::string& path, std::string_view bytes,
                                             const WriteOptions& options) {
  return write_atomic(path,
                      std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                      options);
}

}  // namespace file_paths
