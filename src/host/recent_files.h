#pragma once
// The list of recently opened documents, shared by every window: kept in memory after the first
// successful load, stored whole in "recent-files.json" in the application data directory, and
// broadcast to every window as "desktop:recent-files" after each call.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/guarded.h"
#include "common/json_text.h"

namespace recent_files {

inline constexpr std::string_view kEvent = "desktop:recent-files";
inline constexpr std::string_view kStoreName = "recent-files.json";
inline constexpr std::size_t kMaxEntries = 40;

// One recent document. Only `path` means anything here; the rest is the page's, kept unchanged.
struct RecentEntry {
  std::string path;
  std::string name;
  std::string format;
  std::uint64_t size = 0;
  std::string opened_at;
  bool operator==(const RecentEntry&) const = default;
};

// One change of the list.
struct RecentChange {
  enum class Kind { remember, forget };
  Kind kind = Kind::remember;
  RecentEntry entry;  // for remember
  std::string path;   // for forget
};

// The whole list, most recently remembered first, at most 40 entries with distinct paths.
// `revision` counts the changes applied since the store was created and never goes down.
struct RecentSnapshot {
  std::uint64_t revision = 0;
  std::vector<RecentEntry> files;

  void apply(const RecentChange& change);
  bool operator==(const RecentSnapshot&) const = default;
};

// The JSON form of the list, for the store file, the answer and the event alike: built member
// by member, `revision` then `files`, and each entry `path`, `name`, `format`, `size`, `openedAt`.
[[nodiscard]] nlohmann::ordered_json to_json(const RecentSnapshot& snapshot);
// The store file's text: compact, no trailing line feed.
[[nodiscard]] std::string to_text(const RecentSnapshot& snapshot);

// Reads the store file's text: one snapshot, white space around it allowed. Errors carry the
// line and column where reading stopped.
[[nodiscard]] std::expected<RecentSnapshot, json_text::Error> parse_snapshot(std::string_view text);

// Decoders of the command arguments, from values already read; the error is the reason.
[[nodiscard]] std::expected<RecentEntry, std::string> entry_from_json(const nlohmann::json& value);
[[nodiscard]] std::expected<std::vector<RecentEntry>, std::string> entries_from_json(
    const nlohmann::json& value);
[[nodiscard]] std::expected<RecentChange, std::string> change_from_json(
    const nlohmann::json& value);

// The managed state: the cached snapshot, empty until the first successful update.
class RecentFiles {
 public:
  guarded::Mutex<std::optional<RecentSnapshot>> cache;
};

// Loads the list (from the cache, else the store file, else the seed), applies `change`, writes
// the store when anything may differ from it, and answers the list. The whole operation holds
// the state's lock, so concurrent updates apply one after another.
[[nodiscard]] std::expected<RecentSnapshot, std::string> update_recent(
    const std::string& store_path, RecentFiles& state, const std::vector<RecentEntry>& seed,
    const std::optional<RecentChange>& change);

// Whether something exists at `path`, following links (a dangling link does not count).
[[nodiscard]] std::expected<bool, std::string> document_exists(const std::string& path);

}  // namespace recent_files
