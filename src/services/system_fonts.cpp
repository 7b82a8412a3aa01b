/*
 * Builds and serves a catalogue of installed font faces. font_roots picks the system and home font
 * directories, collect_font_files walks them within a depth and file-count bound, sort_paths
 * orders the paths and drops duplicates, and build_catalog reads each file's faces, skipping
 * hidden faces and repeated PostScript names and numbering the rest by position. Catalog::list
 * builds the catalogue under its lock when it is empty. Catalog::read looks an id up under the
 * lock, then reads the file outside it, cutting one face out of a collection when the file is one.
 */
#include "services/system_fonts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include "common/ascii.h"
#include "common/fd.h"
#include "common/file_paths.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "webview/scope.h"

namespace system_fonts {
namespace {

// Kept in lower case, since an extension is lowered before it is looked up here.
constexpr std::array<std::string_view, 4> kFontExtensions = {"ttf", "otf", "ttc", "otc"};

// The extension of a file name (after its last ".", a leading "." not counting) when it names a
// font file, compared without regard to the case of ASCII letters.
bool is_font_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  // dot == 0 rejects names like ".ttf", which have no extension; "font." fails on the empty
  // extension below.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  // An extension that is not valid UTF-8 is refused before it is lowered.
  if (extension.empty() || !utf8::valid(extension)) return false;
  return std::ranges::find(kFontExtensions, ascii::lower(extension)) != kFontExtensions.end();
}

SystemFontFace listed_face(std::uint32_t id, sfnt::FaceNames names) {
  return {id,
          std::move(names.family),
          std::move(names.family_aliases),
          std::move(names.full_name),
          std::move(names.postscript_name),
          std::move(names.style),
          names.weight,
          names.italic,
          names.outlines};
}

// A collection starts with the tag "ttcf", and its header is 12 bytes, hence at least 12 bytes.
bool begins_with_ttcf(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() > 11 && bytes[0] == 't' && bytes[1] == 't' && bytes[2] == 'c' &&
         bytes[3] == 'f';
}

}  // namespace

nlohmann::ordered_json to_json(const SystemFontFace& face) {
  nlohmann::ordered_json out;
  out["id"] = face.id;
  out["family"] = face.family;
  out["familyAliases"] = face.family_aliases;
  out["fullName"] = face.full_name;
  out["postscriptName"] = face.postscript_name;
  out["style"] = face.style;
  out["weight"] = face.weight;
  out["italic"] = face.italic;
  out["outlines"] = sfnt::outline_text(face.outlines);
  return out;
}

nlohmann::ordered_json to_json(const std::vector<SystemFontFace>& faces) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const SystemFontFace& face : faces) out.push_back(to_json(face));
  return out;
}

std::vector<std::string> font_roots(const env::Environment& environment) {
  std::vector<std::string> roots = {"/usr/share/fonts", "/usr/local/share/fonts"};
  // An empty HOME would make the home roots relative to the working directory; it counts as
  // unset.
  auto home = environment.non_empty("HOME");
  // HOME, when set and non-empty, takes precedence over USERPROFILE.
  if (!home) home = environment.non_empty("USERPROFILE");
  if (home) {
    roots.push_back(file_paths::join(*home, ".local/share/fonts"));
    roots.push_back(file_paths::join(*home, ".fonts"));
  }
  return roots;
}

void collect_font_files(const std::string& dir, int depth, std::vector<std::string>& files) {
  // A root is depth 0, so subdirectories are followed at most kMaxDepth levels down; once
  // kMaxFiles paths are gathered every call returns at once, including the recursive ones.
  if (depth > kMaxDepth || files.size() >= kMaxFiles) return;
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  // The stream owns the descriptor from here on and closes it.
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(dir_fd), &::closedir);
  // When fdopendir fails the stream never took the descriptor, so it is closed here.
  if (!stream) {
    ::close(dir_fd);
    return;
  }
  while (const dirent* entry = ::readdir(stream.get())) {
    // Checked on each entry too, since a recursive call can fill the list in the middle of this
    // directory.
    if (files.size() >= kMaxFiles) return;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW reports a symlink as a link, neither a regular file nor a directory, so
    // links are skipped and cannot lead the walk into a loop.
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode)) {
      if (is_font_file_name(name)) files.push_back(file_paths::join(dir, name));
    } else if (S_ISDIR(info.st_mode)) {
      collect_font_files(file_paths::join(dir, name), depth + 1, files);
    }
  }
}

void sort_paths(std::vector<std::string>& paths) {
  std::vector<std::pair<std::vector<std::string>, std::string>> keyed;
  keyed.reserve(paths.size());
  for (std::string& path : paths) keyed.emplace_back(wv::path_components(path), std::move(path));
  // The stable sort keeps equal keys in collection order, so unique keeps the earliest-collected
  // path for each distinct component list.
  std::ranges::stable_sort(keyed, {}, &decltype(keyed)::value_type::first);
  const auto [first, last] = std::ranges::unique(keyed, {}, &decltype(keyed)::value_type::first);
  keyed.erase(first, last);
  paths.clear();
  for (auto& [parts, path] : keyed) paths.push_back(std::move(path));
}

std::vector<CatalogEntry> build_catalog(const std::vector<std::string>& roots) {
  std::vector<std::string> files;
  for (const std::string& root : roots) {
    if (file_paths::is_directory(root)) collect_font_files(root, 0, files);
  }
  sort_paths(files);

  std::vector<CatalogEntry> entries;
  std::unordered_set<std::string> postscript_names;
  for (const std::string& path : files) {
    const auto file = fd::open_file(path, O_RDONLY);
    if (!file) continue;
    for (sfnt::Face& face : sfnt::read_faces(file->get())) {
      // Faces whose family begins with "." are the system's hidden faces.
      if (face.names.family.starts_with('.')) continue;
      // The first face with a given PostScript name wins; since files are read in sorted order,
      // which one wins does not depend on directory listing order.
      if (!postscript_names.insert(face.names.postscript_name).second) continue;
      // Ids are positions in entries, so they run 0, 1, 2… without gaps.
      const auto id = static_cast<std::uint32_t>(entries.size());
      entries.push_back({path, listed_face(id, std::move(face.names)), face.index});
    }
  }
  return entries;
}

std::expected<std::vector<SystemFontFace>, std::string> Catalog::list() {
  auto entries = entries_.lock();
  if (!entries) return std::unexpected(std::string(kUnavailable));
  auto& held = **entries;
  // The lock stays held through the build, so a second caller waits for it and then finds the
  // finished catalogue instead of scanning again.
  if (held.empty()) held = build_catalog(roots_());
  std::vector<SystemFontFace> faces;
  faces.reserve(held.size());
  // Callers get copies; the entries and their paths stay behind the lock.
  for (const CatalogEntry& entry : held) faces.push_back(entry.face);
  return faces;
}

std::expected<std::vector<std::uint8_t>, std::string> Catalog::read(std::uint32_t id) {
  std::string path;
  std::size_t index = 0;
  {
    // Only the lookup happens under the lock: reading the file must never hold up a build.
    auto entries = entries_.lock();
    if (!entries) return std::unexpected(std::string(kUnavailable));
    const auto& held = **entries;
    const auto found =
        std::ranges::find_if(held, [id](const CatalogEntry& e) { return e.face.id == id; });
    if (found == held.end()) {
      return std::unexpected("font " + std::to_string(id) +
                             " is not in the installed font catalogue");
    }
    path = found->path;
    index = found->index;
  }

  const auto read_failed = [&](int error) {
    return std::unexpected("could not read " + utf8::lossy(path) + ": " + fd::error_text(error));
  };
  // A FIFO or device put in a font's place is refused rather than waited on or read without end.
  const auto file = fd::open_file(path, O_RDONLY);
  if (!file) return read_failed(file.error());
  auto bytes = fd::read_all_bytes(file->get());
  if (!bytes) return read_failed(bytes.error());
  // A non-collection file is returned whole; a collection is cut down to the face index stored at
  // build time.
  if (!begins_with_ttcf(*bytes)) return std::move(*bytes);
  auto face = sfnt::extract_collection_face(*bytes, index);
  if (!face) {
    return std::unexpected("could not take face " + std::to_string(index) + " out of " +
                           utf8::lossy(path));
  }
  return std::move(*face);
}

Catalog& process_catalog() {
  // Built on first call; the roots are read from the process environment only when a build
  // actually runs.
  static Catalog catalog([] { return font_roots(env::process()); });
  return catalog;
}

}  // namespace system_fonts
