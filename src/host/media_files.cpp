#include "host/media_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/ascii.h"
#include "common/fd.h"
#include "common/file_paths.h"
#include "common/os_error.h"
#include "common/utf8.h"

namespace media_files {
namespace {

using fd::UniqueFd;

constexpr std::array<std::string_view, 8> kExtensions = {"png",  "jpg", "jpeg", "gif",
                                                         "webp", "emf", "wmf",  "svg"};

// The part after the last dot of the final name; none for a name that only begins with a dot.
std::optional<std::string> extension_of(const std::string& path) {
  const auto name = file_paths::file_name(path);
  if (!name || *name == "..") return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

bool is_media_extension(const std::optional<std::string>& extension) {
  if (!extension || !utf8::valid(*extension)) return false;
  const std::string lowered = ascii::lower(*extension);
  return std::find(kExtensions.begin(), kExtensions.end(), lowered) != kExtensions.end();
}

// Finds a canonical absolute path one component at a time, never following a link, so a path
// swapped for a link after it was canonicalised can neither lead out of the roots nor anywhere
// else. The descriptor only locates the file: it opens nothing for reading, so a FIFO or socket
// in the file's place neither blocks nor fails here, and its metadata is still readable.
UniqueFd locate_without_links(const std::string& canonical) {
  const auto parts = file_paths::components(canonical);
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir || parts.size() < 2) return dir;
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    UniqueFd next(
        ::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return {};
    dir = std::move(next);
  }
  return UniqueFd(::openat(dir.get(), parts.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// Opens for reading the very file that `located` stands for. The descriptor's entry in
// /proc/self/fd leads to that file itself, not to whatever its path names by now, so the file
// read is the file checked.
std::expected<UniqueFd, int> open_located(const UniqueFd& located) {
  return fd::open_file_now(AT_FDCWD, fd::path_of(located.get()), O_RDONLY);
}

std::string too_large(std::uint64_t size) {
  return "media file is " + std::to_string(size) + " bytes; maximum is " +
         std::to_string(kMaxMediaBytes);
}

}  // namespace

std::vector<std::string> configured_roots(const env::Environment& environment) {
  std::vector<std::optional<std::string>> candidates;
  auto home = environment.get("HOME");
  if (!home) home = environment.get("USERPROFILE");
  candidates.push_back(home);
  candidates.push_back(environment.get("TMPDIR").value_or("/tmp"));

  std::vector<std::string> roots;
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    auto root = file_paths::canonical(*candidate);
    if (!root) continue;
    if (std::find(roots.begin(), roots.end(), *root) == roots.end()) roots.push_back(*root);
  }
  return roots;
}

std::string rendered_roots(const std::vector<std::string>& roots) {
  std::string out;
  for (const auto& root : roots) {
    if (!out.empty()) out += ", ";
    out += utf8::lossy(root);
  }
  return out;
}

nlohmann::json allowed_media_roots(const env::Environment& environment) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& root : configured_roots(environment)) out.push_back(utf8::lossy(root));
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> read_allowed_media(
    const env::Environment& environment, const std::string& path,
    const std::function<void()>& before_read) {
  const auto roots = configured_roots(environment);
  const std::string roots_text = ". Allowed media roots: " + rendered_roots(roots);

  int error = 0;
  const auto canonical = file_paths::canonical(path, &error);
  if (!canonical) {
    return std::unexpected("could not resolve media path " + utf8::lossy(path) + ": " +
                           os_error::text(error) + roots_text);
  }
  const std::string shown = utf8::lossy(*canonical);
  const bool inside = std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    return file_paths::starts_with(*canonical, root);
  });
  if (!inside) return std::unexpected("forbidden media path: " + shown + roots_text);
  if (!is_media_extension(extension_of(*canonical))) {
    return std::unexpected(std::string(kUnsupportedType));
  }

  // Everything from here on starts from one located file, so the file checked is the file read.
  const UniqueFd located = locate_without_links(*canonical);
  struct stat info {};
  if (!located || ::fstat(located.get(), &info) != 0) {
    return std::unexpected("could not inspect " + shown + ": " + os_error::last());
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected("media path is not a regular file: " + shown);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kMaxMediaBytes) return std::unexpected(too_large(size));
  if (before_read) before_read();
  auto opened = open_located(located);
  if (!opened)
    return std::unexpected("could not read " + shown + ": " + fd::error_text(opened.error()));
  const UniqueFd fd = std::move(*opened);

  // Any local user may grow a file in the temporary directory after its size was tested, so the
  // read itself stops past the limit.
  auto read = fd::read_at_most(fd.get(), kMaxMediaBytes);
  if (!read)
    return std::unexpected("could not read " + shown + ": " + os_error::text(read.error()));
  if (read->more) {
    // The size now, which is at least what the read found.
    std::uint64_t grown = kMaxMediaBytes + 1;
    if (::fstat(fd.get(), &info) == 0)
      grown = std::max(grown, static_cast<std::uint64_t>(info.st_size));
    return std::unexpected(too_large(grown));
  }
  return std::move(read->bytes);
}

}  // namespace media_files
