#pragma once
// The installed-font catalogue: the font files below the usual font directories, read once per
// process with the font file reader, and the bytes of any listed face on request. The page lists
// the faces once and matches the names its documents ask for against them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/guarded.h"
#include "services/sfnt.h"

namespace system_fonts {

inline constexpr std::string_view kUnavailable = "the installed font catalogue is unavailable";

// Directories below a root are entered down to this depth (the root itself is depth 0).
inline constexpr int kMaxDepth = 6;
// At most this many font files are collected over all roots together.
inline constexpr std::size_t kMaxFiles = 8192;

// One installed face as the page sees it.
struct SystemFontFace {
  std::uint32_t id = 0;
  std::string family;
  std::vector<std::string> family_aliases;
  std::string full_name;
  std::string postscript_name;
  std::string style;
  std::uint16_t weight = 400;
  bool italic = false;
  sfnt::OutlineKind outlines = sfnt::OutlineKind::Unknown;

  bool operator==(const SystemFontFace&) const = default;
};

// The face as a JSON object whose keys follow the order of the fields.
[[nodiscard]] nlohmann::ordered_json to_json(const SystemFontFace& face);
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<SystemFontFace>& faces);

// One row of the catalogue: the file, the face as listed and its position in the file.
struct CatalogEntry {
  std::string path;
  SystemFontFace face;
  std::size_t index = 0;
};

// "/usr/share/fonts", "/usr/local/share/fonts", then ".local/share/fonts" and ".fonts" in the
// home directory (HOME, else USERPROFILE); without a home directory only the first two.
[[nodiscard]] std::vector<std::string> font_roots(const env::Environment& environment);

// Appends to `files` the font files below `dir` (at `depth` below its root), never following a
// symbolic link, within the depth and file limits.
void collect_font_files(const std::string& dir, int depth, std::vector<std::string>& files);

// Sorts `paths` component by component (each compared as bytes, so "/a/b" comes before "/a.b")
// and drops every path equal, component by component, to the one before it.
void sort_paths(std::vector<std::string>& paths);

// A fresh catalogue of the fonts below the existing `roots` (links to directories followed).
[[nodiscard]] std::vector<CatalogEntry> build_catalog(const std::vector<std::string>& roots);

// The catalogue, built on first use and kept for the life of the object. A build that found no
// face leaves it empty, so the next listing scans again.
class Catalog {
 public:
  using Roots = std::function<std::vector<std::string>()>;
  explicit Catalog(Roots roots) : roots_(std::move(roots)) {}

  // Every face in catalogue order, building the catalogue first when it is empty.
  [[nodiscard]] std::expected<std::vector<SystemFontFace>, std::string> list();
  // The bytes of a standalone font file holding face `id`: the file itself for a single font,
  // the face cut out for a face of a collection.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read(std::uint32_t id);

 private:
  Roots roots_;
  guarded::Mutex<std::vector<CatalogEntry>> entries_;
};

// The process-wide catalogue over `font_roots` of the process's environment.
[[nodiscard]] Catalog& process_catalog();

}  // namespace system_fonts
