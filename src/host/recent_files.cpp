/*
 * Keeps the recent-files list, a revision and entries newest first, in a JSON store file, with a
 * snapshot cached in RecentFiles. The store is parsed member by member through a Cursor, while
 * command arguments already parsed into JSON go through the *_from_json functions, which produce
 * the same error texts. update_recent starts from the cache, else the file, else the seed, applies
 * at most one change, and writes the file whenever the list may have changed.
 */
#include "host/recent_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "common/fd.h"
#include "common/file_paths.h"
#include "common/os_error.h"
#include "common/try.h"

namespace recent_files {
namespace {

using json_text::Cursor;
using json_text::Error;

// ---- reading the store file, member by member so errors point at the offending value -------

std::string wrong_type(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + Cursor::describe(found) + ", expected " + std::string(expected);
}

// Accepts an unsigned number, or a signed one that is not negative; -3 gives `invalid value:
// integer `-3`, expected u64`, and floats or strings give the type error.
[[nodiscard]] std::expected<std::uint64_t, std::string> as_u64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    if (value.get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::unexpected("invalid value: integer `" + value.dump() + "`, expected u64");
  }
  return std::unexpected(wrong_type(value, "u64"));
}

[[nodiscard]] std::expected<std::string, Error> read_string_member(Cursor& cursor) {
  auto value = PV_TRY(cursor.read_value());
  if (!value.is_string()) return std::unexpected(cursor.error(wrong_type(value, "a string")));
  return value.get<std::string>();
}

[[nodiscard]] std::expected<std::uint64_t, Error> read_u64_member(Cursor& cursor) {
  auto value = PV_TRY(cursor.read_value());
  auto number = as_u64(value);
  if (!number) return std::unexpected(cursor.error(number.error()));
  return *number;
}

// Walks one object, handing each known member to `read` and skipping the others; a known member
// given twice, and a missing one, are refused.
template <std::size_t N, class Read>
[[nodiscard]] std::expected<void, Error> read_object(Cursor& cursor, std::string_view type,
                                                     const std::array<std::string_view, N>& names,
                                                     Read read) {
  // -1 from peek means the text has ended; any value other than an object is read whole so the
  // type error can describe it.
  const int c = cursor.peek();
  if (c == -1) return std::unexpected(cursor.error("EOF while parsing a value"));
  if (c != '{') {
    auto value = PV_TRY(cursor.read_value());
    return std::unexpected(cursor.error(wrong_type(value, "struct " + std::string(type))));
  }
  PV_TRY(cursor.enter());
  std::array<bool, N> seen{};
  bool first = true;
  while (true) {
    auto key = PV_TRY(cursor.next_key(first));
    if (!key) break;
    const auto found = std::find(names.begin(), names.end(), *key);
    // For an unknown key the index equals N, and it is used only after the found check, so `seen`
    // is never indexed out of range.
    const auto index = static_cast<std::size_t>(found - names.begin());
    if (found != names.end() && seen[index]) {
      // The duplicate is refused before its colon and value are read.
      return std::unexpected(cursor.error("duplicate field `" + *key + "`"));
    }
    PV_TRY(cursor.expect_colon());
    if (found == names.end()) {
      // Unknown members are skipped whole, so the store may carry members this reader ignores.
      PV_TRY(cursor.skip_value());
      continue;
    }
    seen[index] = true;
    PV_TRY(read(cursor, index));
  }
  // Missing members are checked only once the object is closed, and the first one in `names` order
  // is reported.
  cursor.leave();
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i])
      return std::unexpected(cursor.error("missing field `" + std::string(names[i]) + "`"));
  }
  return {};
}

// This order fixes the indexes read_entry maps to fields: changing it means changing both the
// index 3 test and the `fields` table.
constexpr std::array<std::string_view, 5> kEntryMembers = {"path", "name", "format", "size",
                                                           "openedAt"};

[[nodiscard]] std::expected<RecentEntry, Error> read_entry(Cursor& cursor) {
  RecentEntry entry;
  PV_TRY(read_object(cursor, "RecentEntry", kEntryMembers,
                     [&](Cursor& at, std::size_t index) -> std::expected<void, Error> {
                       // Index 3 is `size`, the only number; the other four are strings placed
                       // through `fields`, whose null slot 3 is never reached.
                       if (index == 3) {
                         entry.size = PV_TRY(read_u64_member(at));
                         return {};
                       }
                       auto text = PV_TRY(read_string_member(at));
                       std::string* fields[] = {&entry.path, &entry.name, &entry.format, nullptr,
                                                &entry.opened_at};
                       *fields[index] = std::move(text);
                       return {};
                     }));
  return entry;
}

[[nodiscard]] std::expected<std::vector<RecentEntry>, Error> read_entries(Cursor& cursor) {
  // Any value but an array is read and refused as not a sequence; an empty array gives no entries.
  if (cursor.peek() != '[') {
    auto value = PV_TRY(cursor.read_value());
    return std::unexpected(cursor.error(wrong_type(value, "a sequence")));
  }
  PV_TRY(cursor.enter());
  std::vector<RecentEntry> out;
  bool first = true;
  while (true) {
    auto more = PV_TRY(cursor.next_element(first));
    if (!more) break;
    auto entry = PV_TRY(read_entry(cursor));
    out.push_back(std::move(entry));
  }
  cursor.leave();
  return out;
}

// ---- the same records from values the command arguments already hold -----------------------

[[nodiscard]] std::expected<std::string, std::string> string_field(const nlohmann::json& object,
                                                                   std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!found->is_string()) return std::unexpected(wrong_type(*found, "a string"));
  return found->get<std::string>();
}

// ---- writing the store ------------------------------------------------------------------------

[[nodiscard]] std::expected<void, std::string> write_store(const std::string& store_path,
                                                           const RecentSnapshot& snapshot) {
  const auto dir = file_paths::parent(store_path);
  // A store path without a parent, or with an empty one, is refused before anything is created.
  if (!dir || dir->empty()) return std::unexpected("Invalid recent files path");
  if (auto made = file_paths::create_directories(*dir, 0777); !made) {
    return std::unexpected(os_error::text(made.error()));
  }
  // Named after the store, so that a temporary file a killed write left behind is removed by the
  // next write.
  const std::string owner = file_paths::file_name(store_path).value_or(std::string());
  // The list is rewritten at every change of it, and a rename that a power loss undoes costs
  // only its latest change: the directory sync is spared.
  if (auto written = file_paths::write_atomic(store_path, to_text(snapshot),
                                              {.owner = owner, .sync_directory = false});
      !written) {
    return std::unexpected(os_error::text(written.error().code));
  }
  return {};
}

// Reads the store file: the snapshot, nothing when there is no file, or the error text.
[[nodiscard]] std::expected<std::optional<RecentSnapshot>, std::string> load_store(
    const std::string& store_path) {
  // A missing file is no error: it yields an empty optional, which update_recent takes as the cue
  // to build from the seed.
  const auto file = fd::open_file(store_path, O_RDONLY);
  if (!file) {
    if (file.error() == ENOENT) return std::optional<RecentSnapshot>();
    return std::unexpected(fd::error_text(file.error()));
  }
  const auto text = fd::read_all(file->get());
  if (!text) return std::unexpected(os_error::text(text.error()));
  auto snapshot = parse_snapshot(*text);
  // A store that exists but does not parse is an error rather than an empty list, so update_recent
  // fails instead of overwriting it.
  if (!snapshot) return std::unexpected(snapshot.error().text());
  return std::optional<RecentSnapshot>(std::move(*snapshot));
}

void bump(std::uint64_t& revision) {
  // A revision at its maximum stays there rather than wrapping to zero, which the page would
  // take for an older list than the one it has.
  if (revision < std::numeric_limits<std::uint64_t>::max()) ++revision;
}

}  // namespace

// Every entry with that path is removed, and the revision is bumped even when none matched.
void RecentSnapshot::apply(const RecentChange& change) {
  if (change.kind == RecentChange::Kind::forget) {
    std::erase_if(files, [&](const RecentEntry& e) { return e.path == change.path; });
    bump(revision);
    return;
  }
  // A remember with an empty path changes nothing, not even the revision.
  if (change.entry.path.empty()) return;
  // Any older entry for the path is dropped and the new one goes in front, so the path appears
  // once: with [a, b, c], remembering b gives [b, a, c]. Past kMaxEntries the oldest entries are
  // cut.
  std::erase_if(files, [&](const RecentEntry& e) { return e.path == change.entry.path; });
  files.insert(files.begin(), change.entry);
  if (files.size() > kMaxEntries) files.resize(kMaxEntries);
  bump(revision);
}

// ordered_json keeps the members in this order: revision, then files, each entry in the order the
// reader names them.
nlohmann::ordered_json to_json(const RecentSnapshot& snapshot) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& entry : snapshot.files) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["path"] = entry.path;
    item["name"] = entry.name;
    item["format"] = entry.format;
    item["size"] = entry.size;
    item["openedAt"] = entry.opened_at;
    files.push_back(std::move(item));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["revision"] = snapshot.revision;
  out["files"] = std::move(files);
  return out;
}

std::string to_text(const RecentSnapshot& snapshot) {
  return json_write::compact(to_json(snapshot));
}

std::expected<RecentSnapshot, Error> parse_snapshot(std::string_view text) {
  Cursor cursor(text);
  RecentSnapshot snapshot;
  constexpr std::array<std::string_view, 2> kMembers = {"revision", "files"};
  PV_TRY(read_object(cursor, "RecentSnapshot", kMembers,
                     [&](Cursor& at, std::size_t index) -> std::expected<void, Error> {
                       if (index == 0) {
                         snapshot.revision = PV_TRY(read_u64_member(at));
                       } else {
                         snapshot.files = PV_TRY(read_entries(at));
                       }
                       return {};
                     }));
  PV_TRY(cursor.expect_end());
  return snapshot;
}

// Members are checked in the order path, name, format, size, openedAt, so the first problem in
// that order is reported; unknown members are ignored.
std::expected<RecentEntry, std::string> entry_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(wrong_type(value, "struct RecentEntry"));
  RecentEntry entry;
  auto path = PV_TRY(string_field(value, "path"));
  auto name = PV_TRY(string_field(value, "name"));
  auto format = PV_TRY(string_field(value, "format"));
  const auto size = value.find("size");
  if (size == value.end()) return std::unexpected("missing field `size`");
  auto bytes = PV_TRY(as_u64(*size));
  auto opened_at = PV_TRY(string_field(value, "openedAt"));
  return RecentEntry{std::move(path), std::move(name), std::move(format), bytes,
                     std::move(opened_at)};
}

std::expected<std::vector<RecentEntry>, std::string> entries_from_json(
    const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(wrong_type(value, "a sequence"));
  std::vector<RecentEntry> out;
  for (const auto& item : value) {
    auto entry = PV_TRY(entry_from_json(item));
    out.push_back(std::move(entry));
  }
  return out;
}

// `kind` is the tag: a remember needs `entry` and a forget needs `path`, and the other variant's
// member is ignored.
std::expected<RecentChange, std::string> change_from_json(const nlohmann::json& value) {
  if (!value.is_object())
    return std::unexpected(wrong_type(value, "internally tagged enum RecentChange"));
  const auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected("missing field `kind`");
  if (!kind->is_string()) return std::unexpected(wrong_type(*kind, "a string"));
  RecentChange change;
  if (*kind == "remember") {
    const auto entry = value.find("entry");
    if (entry == value.end()) return std::unexpected("missing field `entry`");
    auto decoded = PV_TRY(entry_from_json(*entry));
    change.kind = RecentChange::Kind::remember;
    change.entry = std::move(decoded);
    return change;
  }
  if (*kind == "forget") {
    auto path = PV_TRY(string_field(value, "path"));
    change.kind = RecentChange::Kind::forget;
    change.path = std::move(path);
    return change;
  }
  return std::unexpected("unknown variant `" + kind->get<std::string>() +
                         "`, expected `remember` or `forget`");
}

std::expected<RecentSnapshot, std::string> update_recent(
    const std::string& store_path, RecentFiles& state, const std::vector<RecentEntry>& seed,
    const std::optional<RecentChange>& change) {
  // The locked cache is held until return, so the file write and the cache update happen under it.
  auto cache = PV_TRY(state.cache.lock());
  const bool from_cache = cache->has_value();

  RecentSnapshot working;
  if (from_cache) {
    working = **cache;
  } else {
    auto stored = PV_TRY(load_store(store_path));
    if (stored) {
      working = std::move(*stored);
    } else {
      // The seed's last entry goes in first, so its first occurrence of each path ends in front.
      for (auto it = seed.rbegin(); it != seed.rend(); ++it) {
        working.apply(RecentChange{RecentChange::Kind::remember, *it, {}});
      }
    }
  }
  if (change) working.apply(*change);
  // Only a cached read with no change skips the write; a first read writes even without a change,
  // so a list built from the seed is saved.
  if (!change && from_cache) return working;

  // The cache is set only after the write succeeds, so a failed write leaves the cache as it was.
  PV_TRY(write_store(store_path, working));
  *cache = working;
  return working;
}

std::expected<bool, std::string> document_exists(const std::string& path) {
  // c_str would cut a path at an embedded NUL and check a different file, so such a path is
  // refused with EINVAL's text.
  if (path.find('\0') != std::string::npos) return std::unexpected(os_error::text(EINVAL));
  struct stat info {};
  // Any existing entry counts, directories included; only ENOENT means absent, and other failures
  // such as a denied search are returned as errors.
  if (::stat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(os_error::last());
}

}  // namespace recent_files
