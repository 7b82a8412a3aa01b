#include "host/resource_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"
#include "common/file_paths.h"
#include "common/hex.h"
#include "common/os_error.h"
#include "common/random.h"
#include "common/try.h"
#include "common/utf8.h"

namespace resource_files {
namespace {

using fd::UniqueFd;

constexpr std::string_view kDirectoryError = "could not create temporary resource directory: ";

bool valid_extension(std::string_view extension) {
  if (extension.empty() || extension.size() > 10) return false;
  for (char c : extension) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit) return false;
  }
  return true;
}

// The shared temporary directory is writable by everyone, so the resource directory is only
// trusted when it is a real directory (not a link) that this user owns. Otherwise, the errno
// that describes why not.
[[nodiscard]] std::expected<UniqueFd, int> open_owned_directory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno == ELOOP ? ENOTDIR : errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
  if (info.st_uid != ::geteuid()) return std::unexpected(EPERM);
  return fd;
}

// Creates the resource directory owner-only (its missing ancestors with the usual 0777) and
// opens it once it has passed the ownership test.
[[nodiscard]] std::expected<UniqueFd, std::string> prepare_directory(const std::string& dir) {
  if (auto up = file_paths::parent(dir); up) {
    if (auto made = file_paths::create_directories(*up, 0777); !made) {
      return std::unexpected(std::string(kDirectoryError) + os_error::text(made.error()));
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(std::string(kDirectoryError) + os_error::last());
  }
  auto fd = open_owned_directory(dir);
  if (!fd) return std::unexpected(std::string(kDirectoryError) + os_error::text(fd.error()));
  return std::move(*fd);
}

[[nodiscard]] std::expected<std::string, std::string> random_hex_name() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto filled = random_bytes::fill(bytes); !filled)
    return std::unexpected("could not generate resource identity: " +
                           os_error::text(filled.error()));
  return hex::encode(bytes);
}

// Empties and removes the directory open as `dir_fd`, never following a link inside it.
void remove_tree_at(int dir_fd) {
  UniqueFd listing(::dup(dir_fd));
  if (!listing) return;
  DIR* stream = ::fdopendir(listing.get());
  if (!stream) return;
  // The directory stream owns the descriptor from here on and closes it with itself.
  listing.release();
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) continue;
    UniqueFd child(
        ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) continue;
    remove_tree_at(child.get());
    ::unlinkat(dir_fd, entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(stream);
}

}  // namespace

std::string resource_directory(const env::Environment& environment) {
  // An empty TMPDIR would put the directory under whatever the working directory happens to be,
  // and hand the page relative paths; it counts as unset.
  return file_paths::join(environment.non_empty("TMPDIR").value_or("/tmp"), kDirectoryName);
}

std::expected<std::string, std::string> materialize_ai_resource(const env::Environment& environment,
                                                                std::span<const std::uint8_t> bytes,
                                                                std::string_view extension) {
  if (bytes.size() > kMaxResourceBytes) {
    return std::unexpected("temporary resource exceeds the 50 MiB Host limit");
  }
  if (!valid_extension(extension)) return std::unexpected("invalid resource extension");

  const std::string dir = resource_directory(environment);
  auto dir_fd = PV_TRY(prepare_directory(dir));
  auto identity = PV_TRY(random_hex_name());
  const std::string name = identity + "." + std::string(extension);
  const std::string path = file_paths::join(dir, name);

  // Created through the checked directory's descriptor, so the file lands where it was checked.
  UniqueFd fd(::openat(dir_fd.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected("could not create temporary resource: " + os_error::last());
  if (auto written = fd::write_all(fd.get(), bytes); !written) {
    return std::unexpected("could not write temporary resource: " +
                           os_error::text(written.error()));
  }
  if (::fsync(fd.get()) != 0) {
    return std::unexpected("could not flush temporary resource: " + os_error::last());
  }
  return utf8::lossy(path);
}

std::expected<void, std::string> release_ai_resource(const env::Environment& environment,
                                                     const std::string& path) {
  const std::string dir = resource_directory(environment);
  const auto name = file_paths::file_name(path);
  const auto parent = file_paths::parent(path);
  if (!name || !parent || file_paths::components(*parent) != file_paths::components(dir) ||
      path.find('\0') != std::string::npos) {
    return std::unexpected("temporary resource path is outside the controlled directory");
  }
  // Deleting through the checked directory keeps a planted link from redirecting the deletion.
  auto dir_fd = open_owned_directory(dir);
  if (!dir_fd) {
    if (dir_fd.error() == ENOENT) return {};
    return std::unexpected("could not release temporary resource: " +
                           os_error::text(dir_fd.error()));
  }
  if (::unlinkat(dir_fd->get(), name->c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected("could not release temporary resource: " + os_error::last());
  }
  return {};
}

void cleanup(const env::Environment& environment) {
  const std::string dir = resource_directory(environment);
  // Only a directory this user owns is ours to empty; anything else planted under the name stays.
  auto dir_fd = open_owned_directory(dir);
  if (!dir_fd) return;
  remove_tree_at(dir_fd->get());
  dir_fd->reset();
  ::rmdir(dir.c_str());
}

void cleanup() {
  cleanup(env::process());
}

}  // namespace resource_files
