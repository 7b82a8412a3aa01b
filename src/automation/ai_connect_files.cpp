#include "automation/ai_connect_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "automation/toml_library.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <system_error>

#include "common/fd.h"
#include "common/file_paths.h"
#include "common/hex.h"
#include "common/json_text.h"
#include "common/os_error.h"
#include "common/try.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "control/cli_protocol.h"

namespace ai_connect {
namespace fs = std::filesystem;

namespace {

// Symbolic links followed before a write gives up, the same bound the kernel uses for lookups.
constexpr int kMaxLinkHops = 40;
// What a temporary file's extension begins and ends with; the process id and a serial number of
// the process's writes stand between them.
constexpr std::string_view kTemporaryPrefix = "sylvantic-";
constexpr std::string_view kTemporarySuffix = ".tmp";

// Reads everything from the file `name` of the directory `dir_fd` (or AT_FDCWD); the error is the
// operating system's text, or "not a regular file" for a FIFO, socket or device.
[[nodiscard]] std::expected<std::string, std::string> read_bytes_at(int dir_fd, const char* name) {
  const auto file = fd::open_file_at(dir_fd, name, O_RDONLY);
  if (!file) return std::unexpected(fd::error_text(file.error()));
  auto bytes = fd::read_all(file->get());
  if (!bytes) return std::unexpected(os_error::text(bytes.error()));
  return std::move(*bytes);
}

[[nodiscard]] std::expected<std::string, std::string> read_bytes(const fs::path& path) {
  return read_bytes_at(AT_FDCWD, path.c_str());
}

// The first occurrence of `marker` at or after `from` that begins a line.
std::size_t find_at_line_start(std::string_view text, std::string_view marker, std::size_t from) {
  for (std::size_t at = text.find(marker, from); at != std::string_view::npos;
       at = text.find(marker, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

// The file a write at `path` lands in: symbolic links are followed to the name they finally
// point at, which need not exist yet (a dangling link creates its target, as opening it would).
[[nodiscard]] std::expected<fs::path, int> resolve_links(const fs::path& path) {
  fs::path current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    target.resize(static_cast<std::size_t>(n));
    const fs::path next(target);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(ELOOP);
}

// Replaces the extension of the file name of `path` as configuration tools do: the extension is
// what follows the last "." of the name, unless that "." begins the name.
fs::path with_extension(const fs::path& path, std::string_view extension) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return path.parent_path() / (stem + "." + std::string(extension));
}

// Replaces the file `name` of `folder`, which holds `target`, with `bytes` through a synced
// temporary sibling of `target` and one rename, so that it holds the old or the new bytes whenever
// the writer stops; the new file gets permission bits `mode` (or the defaults for a new file) once
// its content is complete. The temporary file is created exclusively under a name that no write of
// this process has used before: whatever already stands at a name is left alone and the next name
// is tried, so a temporary file left behind by a crash, or by an earlier process that had the same
// id, never blocks a write.
[[nodiscard]] std::expected<void, file_paths::WriteError> replace_through_temporary(
    const file_paths::Folder& folder, const fs::path& target, const std::string& name,
    std::string_view bytes, std::optional<mode_t> mode) {
  static std::atomic<unsigned long> next_serial{0};
  const file_paths::TempNames names = [&target] {
    return temporary_path(target, static_cast<long>(::getpid()), next_serial.fetch_add(1))
        .filename()
        .native();
  };
  return file_paths::write_atomic(folder, name, bytes,
                                  {.mode = mode,
                                   .sync_directory = false,
                                   .temp_names = &names,
                                   .temp_mode = static_cast<mode_t>(mode ? 0600 : 0666)});
}

// Copies the file `name` of `folder` (`target`), whose permission bits are `mode`, to its backup.
// The copy reaches the backup's name by a rename, so an older backup stays whole until the new one
// is complete, and whatever stands at that name, a link included, is replaced rather than written
// through.
[[nodiscard]] std::expected<void, std::string> copy_to_backup(const file_paths::Folder& folder,
                                                              const fs::path& target,
                                                              const std::string& name,
                                                              mode_t mode) {
  auto content = PV_TRY(read_bytes_at(folder.fd(), name.c_str()));
  auto copied = replace_through_temporary(folder, target, backup_path(target).filename().native(),
                                          content, mode);
  if (!copied) return std::unexpected(os_error::text(copied.error().code));
  return {};
}

// The process that wrote a temporary file of `target`, told by its name (`temporary_path`, or
// the same without the serial); nothing for any other name.
std::optional<pid_t> temporary_file_process(const fs::path& target, std::string_view name) {
  const std::string head = with_extension(target, kTemporaryPrefix).filename().native();
  if (name.size() <= head.size() + kTemporarySuffix.size() || !name.starts_with(head) ||
      !name.ends_with(kTemporarySuffix))
    return std::nullopt;
  const std::string_view numbers =
      name.substr(head.size(), name.size() - head.size() - kTemporarySuffix.size());
  const std::string_view pid = numbers.substr(0, numbers.find('-'));
  const std::string_view serial =
      pid.size() < numbers.size() ? numbers.substr(pid.size() + 1) : std::string_view("0");
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(pid) || !digits(serial) || pid.size() > 9) return std::nullopt;
  pid_t value = 0;
  for (const char c : pid) value = value * 10 + (c - '0');
  return value;
}

// The entry's table in `root`, if any.
const toml::node* entry_of(const toml::table& root) {
  return root["mcp_servers"][kServerKey].node();
}

// `root` without the entry's table, and without "mcp_servers" when nothing else is left in it.
toml::table without_entry(toml::table root) {
  if (toml::table* servers = root["mcp_servers"].as_table()) {
    servers->erase(kServerKey);
    if (servers->empty()) root.erase("mcp_servers");
  }
  return root;
}

}  // namespace

std::optional<std::string_view> json_section(ConfigFormat format) {
  switch (format) {
    case ConfigFormat::McpServersJson:
      return "mcpServers";
    case ConfigFormat::ServersJson:
      return "servers";
    case ConfigFormat::CodexToml:
      break;
  }
  return std::nullopt;
}

std::string quoted_table_header() {
  return "[mcp_servers.\"" + std::string(kServerKey) + "\"]";
}
std::string unquoted_table_header() {
  return "[mcp_servers." + std::string(kServerKey) + "]";
}

std::string path_text(const fs::path& path) {
  return utf8::lossy(path.native());
}

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : utf8::lossy(text)) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // TOML admits no raw control character but the tab in a basic string, DEL included;
        // JSON reads the same escape, so the literal stays one text for both.
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u00";
          out += hex::kLowerDigits[byte >> 4];
          out += hex::kLowerDigits[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::expected<Presence, std::string> presence(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Presence::present;
  // A path under something that is not a directory cannot name a file either.
  if (errno == ENOENT || errno == ENOTDIR) return Presence::missing;
  return std::unexpected(os_error::last());
}

std::string read_failure(const fs::path& path, std::string_view error) {
  return "could not read " + path_text(path) + ": " + std::string(error);
}

std::string connection_version() {
  return cli_protocol::connection_version();
}

std::expected<std::string, std::string> read_utf8(const fs::path& path) {
  auto bytes = PV_TRY(read_bytes(path));
  if (!utf8::valid(bytes)) return std::unexpected(std::string(kNotUtf8));
  return bytes;
}

std::expected<std::string, std::string> read_text(const fs::path& path) {
  auto text = read_utf8(path);
  if (!text) return std::unexpected(read_failure(path, text.error()));
  return text;
}

std::expected<nlohmann::json, std::string> read_json(const fs::path& path,
                                                     json_text::NumberTexts* numbers) {
  auto present = presence(path);
  if (!present) return std::unexpected(read_failure(path, present.error()));
  if (*present == Presence::missing) return nlohmann::json::object();
  auto text = PV_TRY(read_text(path));
  if (unicode::trim(text).empty()) return nlohmann::json::object();
  auto root = json_text::parse_text(text, {.number_texts = numbers});
  if (!root) return std::unexpected(path_text(path) + " is not valid JSON: " + root.error());
  if (!root->is_object())
    return std::unexpected(path_text(path) + " does not contain a JSON object");
  return std::move(*root);
}

std::expected<std::string, std::string> render_json(const nlohmann::json& root,
                                                    const json_text::NumberTexts& numbers) {
  try {
    return json_write::pretty_with_numbers(root, numbers, 2) + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string codex_section(std::string_view client_path_text) {
  std::string out;
  out.append(kStartMarker).append("\n");
  out.append(quoted_table_header()).append("\n");
  out.append("command = ").append(quoted_literal(client_path_text)).append("\n");
  out.append("args = [\"").append(kClientArgument).append("\"]\n");
  out.append("env = { ")
      .append(kVersionKey)
      .append(" = \"")
      .append(connection_version())
      .append("\" }\n");
  out.append(kEndMarker).append("\n");
  return out;
}

bool has_line_starting_with(std::string_view text, std::string_view marker) {
  return find_at_line_start(text, marker, 0) != std::string_view::npos;
}

std::expected<std::optional<BlockRanges>, std::string> codex_section_ranges(std::string_view text) {
  // A marker counts only at the beginning of a line: a commented-out copy of it inside another
  // line must not open a block that would swallow the user's settings behind it.
  const std::size_t start = find_at_line_start(text, kStartMarker, 0);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = find_at_line_start(text, kEndMarker, start);
  if (end == std::string_view::npos) return std::unexpected(std::string(kIncompleteBlock));

  BlockRanges ranges{start, end, end, end + kEndMarker.size()};
  // The line behind the start marker's is the entry's own table header; a later line that opens
  // another table ends the entry's table.
  const std::size_t first_break = text.find('\n', start);
  for (std::size_t nl = text.find('\n', first_break + 1);
       nl != std::string_view::npos && nl + 1 < end; nl = text.find('\n', nl + 1)) {
    if (text[nl + 1] == '[') {
      ranges.table_end = nl + 1;
      break;
    }
  }
  if (ranges.block_end < text.size() && text[ranges.block_end] == '\r') ++ranges.block_end;
  if (ranges.block_end < text.size() && text[ranges.block_end] == '\n') ++ranges.block_end;
  return ranges;
}

std::expected<std::string, std::string> without_codex_section(std::string_view text) {
  auto ranges = PV_TRY(codex_section_ranges(text));
  if (!ranges) return std::string(text);
  std::string out(text.substr(0, ranges->block_start));
  out.append(text.substr(ranges->table_end, ranges->end_marker_start - ranges->table_end));
  out.append(text.substr(ranges->block_end));
  return out;
}

fs::path backup_path(const fs::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  std::string extension = "config";
  if (dot != std::string::npos && dot != 0 && utf8::valid(std::string_view(name).substr(dot + 1)))
    extension = name.substr(dot + 1);
  return with_extension(path, extension + std::string(kBackupSuffix));
}

fs::path temporary_path(const fs::path& path, long pid, unsigned long serial) {
  return with_extension(path, std::string(kTemporaryPrefix) + std::to_string(pid) + "-" +
                                  std::to_string(serial) + std::string(kTemporarySuffix));
}

struct TomlDocument::Tree {
  toml::table root;
};

TomlDocument::TomlDocument(std::unique_ptr<Tree> tree) : tree_(std::move(tree)) {}
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

std::expected<TomlDocument, std::string> TomlDocument::parse(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    return std::unexpected(std::string(error.description()) + " at line " +
                           std::to_string(error.source().begin.line) + " column " +
                           std::to_string(error.source().begin.column));
  }
  return TomlDocument(std::make_unique<Tree>(Tree{std::move(parsed).table()}));
}

bool TomlDocument::has_entry() const {
  return entry_of(tree_->root) != nullptr;
}

bool TomlDocument::same_settings_apart_from_entry(const TomlDocument& other) const {
  return without_entry(tree_->root) == without_entry(other.tree_->root);
}

bool TomlDocument::same_entry(const TomlDocument& other) const {
  const toml::node* mine = entry_of(tree_->root);
  const toml::node* theirs = entry_of(other.tree_->root);
  if (mine == nullptr || theirs == nullptr) return mine == theirs;
  if (mine->type() != theirs->type()) return false;
  return mine->visit([theirs](const auto& node) {
    return node == *theirs->as<std::remove_cvref_t<decltype(node)>>();
  });
}

std::expected<void, std::string> write_config(const fs::path& path, std::string_view bytes) {
  const std::string shown = path_text(path);
  if (path.relative_path().empty()) return std::unexpected(shown + " has no containing directory");

  // A link at the configuration path (a dotfile repository, say) stays a link: the file it names
  // is the one replaced, and the side files lie beside that file so the rename stays in one
  // directory.
  auto target = resolve_links(path);
  if (!target)
    return std::unexpected("could not update " + shown + ": " + os_error::text(target.error()));

  const fs::path parent = target->parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
      return std::unexpected("could not create " + path_text(parent) + ": " +
                             os_error::text(ec.value()));
  }

  // Every step from here on acts in this one opened directory, so the backup, the temporary file
  // and the rename stay together even when a directory of the path is swapped meanwhile.
  auto folder = file_paths::Folder::open(parent.native());
  if (!folder)
    return std::unexpected("could not prepare " + shown + ": " + os_error::text(folder.error()));
  const fs::path file = *target;
  const std::string name = file.filename().native();

  // A write that was killed before its rename left its temporary file; the next write of the
  // same file removes those of processes that are gone.
  file_paths::remove_stale_temp_files(
      *folder, [&file](std::string_view entry) { return temporary_file_process(file, entry); });

  // The replaced file holds other servers' secrets too: the new one keeps its permission bits,
  // and so does the backup, which reaches its name the same way as the file itself.
  std::optional<mode_t> mode;
  struct stat st {};
  if (::fstatat(folder->fd(), name.c_str(), &st, 0) == 0) {
    mode = st.st_mode & 07777;
    auto backed_up = copy_to_backup(*folder, file, name, *mode);
    if (!backed_up) return std::unexpected("could not back up " + shown + ": " + backed_up.error());
  } else if (errno != ENOENT) {
    return std::unexpected("could not back up " + shown + ": " + os_error::last());
  }

  auto written = replace_through_temporary(*folder, file, name, bytes, mode);
  if (!written) {
    const bool renaming = written.error().step == file_paths::WriteStep::rename;
    return std::unexpected((renaming ? "could not update " : "could not prepare ") + shown + ": " +
                           os_error::text(written.error().code));
  }
  return {};
}

}  // namespace ai_connect
