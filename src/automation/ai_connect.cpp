/*
 * Registers a command-line client, found beside the running executable, as a server entry in the
 * configuration files of several desktop applications, and reports, removes and refreshes those
 * entries. A table of adapters, built from the environment through a System, gives each
 * application's detection paths, configuration file and format. JSON formats are edited as parsed
 * trees whose original number texts are carried through. The TOML format is edited as a marked
 * block found by codex_section_ranges and checked by reparsing. Connect, disconnect and each
 * refresh step hold connection_write_lock around their read-modify-write, and connect and
 * disconnect reread the file with connection_state to confirm the outcome.
 */
#include "automation/ai_connect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ext/stdio_sync_filebuf.h>
#include <ostream>
#include <sstream>

#include "common/ascii.h"
#include "common/json_text.h"
#include "common/os_error.h"
#include "common/try.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "control/cli_protocol.h"

namespace ai_connect {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Prefixes each line that refresh_installed_connections writes to its diagnostics stream.
constexpr std::string_view kRefreshPrefix = "AI connection refresh: ";
// The error connect_toml and disconnect_toml give when an entry table outside the managed block,
// or a block that cannot be cut out cleanly, stands in the way.
constexpr std::string_view kNeedsAttention = "an existing Penvora connection needs attention";

// The production System: the process environment, the link target of /proc/self/exe, and stat(2).
class RealSystem final : public System {
 public:
  const env::Environment& environment() const override { return env::process(); }
  [[nodiscard]] std::expected<fs::path, std::string> current_exe() const override {
    std::string buffer(PATH_MAX, '\0');
    // readlink writes no terminating NUL and reports the byte count, so the buffer is cut to that
    // length rather than searched for a terminator; the error text is taken right after the
    // failing call.
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(os_error::last());
    buffer.resize(static_cast<std::size_t>(n));
    return fs::path(buffer);
  }
  bool exists(const fs::path& path) const override {
    // stat follows symbolic links, so a dangling link counts as absent; any stat failure, not only
    // a missing file, reads as false.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }
};

// Runs a command body so that nothing it throws leaves the command: the failure becomes its
// answer.
template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    // The lambda's declared expected type is the return type, so these
    // std::unexpected<std::string> values convert to its error.
    return std::unexpected(std::string("unexpected failure: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("unexpected failure"));
  }
}

bool is_regular(const fs::path& path) {
  struct stat st {};
  // Regular files only, links followed: a directory or device with the client's name is not taken
  // as the client.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// HOME, else USERPROFILE; set counts even when empty.
std::optional<std::string> home_variable(const env::Environment& environment) {
  if (auto home = environment.get("HOME")) return home;
  return environment.get("USERPROFILE");
}

// Claude Desktop installed from the Windows store keeps its configuration inside its package.
fs::path claude_config_path(const fs::path& config_base, const fs::path& local_data,
                            const System& system) {
  // Used whenever no package directory decides otherwise; with LOCALAPPDATA unset, local_data is
  // empty and the scan looks at a relative Packages folder.
  const fs::path fallback = config_base / "Claude/claude_desktop_config.json";
  std::error_code ec;
  // The error_code overloads keep the scan from throwing: a missing or unreadable Packages folder,
  // or an error midway through, yields the fallback.
  fs::directory_iterator it(local_data / "Packages", ec);
  if (ec) return fallback;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fallback;
    std::error_code kind_error;
    // A symbolic link does not count as the package directory.
    const auto kind = it->symlink_status(kind_error);
    if (kind_error || !fs::is_directory(kind)) continue;
    // Names are lowercased after a lossy UTF-8 conversion, so the prefix test ignores ASCII case
    // and never fails on bytes that are not UTF-8.
    const std::string name = ascii::lower(utf8::lossy(it->path().filename().native()));
    if (!name.starts_with("claude_")) continue;
    const fs::path candidate = it->path() / "LocalCache/Roaming/Claude/claude_desktop_config.json";
    // The first matching package settles the answer: its file if present, else the fallback if
    // that exists, else the package's file, so a first connect creates it inside the package.
    // Later matching packages are never examined, and directory order is unspecified.
    if (system.exists(candidate)) return candidate;
    if (system.exists(fallback)) return fallback;
    return candidate;
  }
  return fallback;
}

// The components of an absolute or relative path as compared by `owned_command`: repeated
// separators, a trailing separator and "." are not components; ".." is kept as it stands.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
  bool operator==(const Components&) const = default;
};

// Splits on '/' only; each part is a view into `path`, so the argument's storage must outlive the
// result. Example: "/a//b/./c/" gives absolute true and parts {a, b, c}; "../x" gives a relative
// {.., x}.
Components components(std::string_view path) {
  Components out;
  out.absolute = path.starts_with('/');
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t next = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, next - i);
    if (!part.empty() && part != ".") out.parts.push_back(part);
    // At the last part `next` equals the size, so `i` steps past the end and the loop stops.
    i = next + 1;
  }
  return out;
}

// The last component when it names something (not ".."), like a file name.
std::optional<std::string_view> name_of(const std::vector<std::string_view>& parts,
                                        std::size_t count) {
  // `count` lets callers ask about a prefix of `parts`: with count 2 this looks at parts[1]. No
  // parts, or a trailing "..", names nothing.
  if (count == 0 || parts[count - 1] == "..") return std::nullopt;
  return parts[count - 1];
}

// The entry connect_json writes and connection_state compares against, so writing and verification
// agree member for member; only the ServersJson format carries the transport member.
json json_entry(ConfigFormat format, const std::string& client_text) {
  json entry = {{"args", json::array({std::string(kClientArgument)})},
                {"command", client_text},
                {"env", {{std::string(kVersionKey), connection_version()}}}};
  if (format == ConfigFormat::ServersJson) entry[std::string(kTransportKey)] = kTransportValue;
  return entry;
}

bool has_table_header(std::string_view text) {
  // Either spelling of the entry's table header anywhere in the text, even inside a comment or
  // string; used only when the text does not parse.
  return text.find(quoted_table_header()) != std::string_view::npos ||
         text.find(unquoted_table_header()) != std::string_view::npos;
}

[[nodiscard]] std::expected<void, std::string> connect_json(const AiAppAdapter& adapter,
                                                            const std::string& client_text) {
  // Keeps the original spelling of numbers while parsing so render_json can write them back
  // unchanged elsewhere in the file.
  json_text::NumberTexts numbers;
  auto root = PV_TRY(read_json(adapter.config_path, &numbers));
  // json_section is dereferenced unchecked; this routine is reached only for the two JSON formats.
  const std::string section(*json_section(adapter.format));
  // A missing section is created, but one of another type is refused rather than replaced, so the
  // user's value is never overwritten.
  if (!root.contains(section)) root[section] = json::object();
  json& servers = root[section];
  if (!servers.is_object())
    return std::unexpected(path_text(adapter.config_path) +
                           " has an incompatible connection section");
  // An existing entry under kServerKey is replaced whole, members added by hand included; sibling
  // entries are left untouched.
  servers[std::string(kServerKey)] = json_entry(adapter.format, client_text);
  auto bytes = render_json(root, numbers);
  if (!bytes) return std::unexpected("could not prepare connection settings: " + bytes.error());
  // Nothing is written unless rendering succeeded.
  return write_config(adapter.config_path, *bytes);
}

// The TOML text as it stands, or empty when there is no file yet.
[[nodiscard]] std::expected<std::string, std::string> current_toml(const fs::path& path) {
  auto present = presence(path);
  if (!present) return std::unexpected(read_failure(path, present.error()));
  // An absent file reads as empty text, so a first connect writes a file holding just the block.
  if (*present == Presence::missing) return std::string();
  return read_text(path);
}

// The TOML configuration as the parser reads it. A text it refuses is not edited: nothing written
// into it could be read by the coding agent either.
[[nodiscard]] std::expected<TomlDocument, std::string> read_toml(const fs::path& path,
                                                                 std::string_view text) {
  auto document = TomlDocument::parse(text);
  if (!document) return std::unexpected(read_failure(path, "not valid TOML: " + document.error()));
  return document;
}

// `rest`, the text with its managed block cut out, as the parser reads it, provided the cut kept
// every key and value of `original` apart from the entry's table. Markers inside a multi-line
// string delimit no block of ours, and keys that follow the end marker belong to the entry's
// table; cutting there would change or take the user's settings.
std::optional<TomlDocument> clean_cut(std::string_view rest, const TomlDocument& original) {
  auto remaining = TomlDocument::parse(rest);
  // A cut text that no longer parses is rejected the same way as one that lost settings.
  if (!remaining || !remaining->same_settings_apart_from_entry(original)) return std::nullopt;
  return std::move(*remaining);
}

// Whether `text`, which carries the block for `client_text`, reads as the settings of `settings`
// with the block's entry, and nothing else, as the entry's table.
bool holds_block_and_settings(std::string_view text, const TomlDocument& settings,
                              std::string_view client_text) {
  auto written = TomlDocument::parse(text);
  auto block = TomlDocument::parse(codex_section(client_text));
  return written && block && written->same_settings_apart_from_entry(settings) &&
         written->same_entry(*block);
}

[[nodiscard]] std::expected<void, std::string> connect_toml(const AiAppAdapter& adapter,
                                                            const std::string& client_text) {
  const fs::path& path = adapter.config_path;
  // Each PV_TRY returns its error at once, in this order: read, cut the managed block out, then
  // parse the whole original, so a file the parser refuses is never edited.
  auto text = PV_TRY(current_toml(path));
  auto rest = PV_TRY(without_codex_section(text));
  auto original = PV_TRY(read_toml(path, text));
  // An entry's table outside the managed block, in whatever spelling, was written by hand; adding
  // ours would define the table twice.
  const auto remaining = clean_cut(rest, original);
  // Refused when the cut is unclean, or when an entry table survives outside the block.
  if (!remaining || remaining->has_entry()) return std::unexpected(std::string(kNeedsAttention));
  // Example: "a = 1" without a final newline becomes "a = 1\n" before the block, so the block
  // starts on a line of its own.
  if (!rest.empty() && !rest.ends_with('\n')) rest += '\n';
  rest += codex_section(client_text);
  // A "mcp_servers" that is no table, or an inline one, cannot take the block's table.
  if (!holds_block_and_settings(rest, *remaining, client_text))
    return std::unexpected(path_text(path) + " has an incompatible connection section");
  // Any earlier block was cut from `rest`, so the file ends up with one fresh block for the
  // current client, placed at its end.
  return write_config(path, rest);
}

[[nodiscard]] std::expected<void, std::string> disconnect_json(const AiAppAdapter& adapter) {
  auto present = presence(adapter.config_path);
  if (!present) return std::unexpected(read_failure(adapter.config_path, present.error()));
  // Disconnecting from a file that does not exist succeeds without creating it.
  if (*present == Presence::missing) return {};
  json_text::NumberTexts numbers;
  auto root = PV_TRY(read_json(adapter.config_path, &numbers));
  const std::string section(*json_section(adapter.format));
  auto servers = root.find(section);
  // A missing or non-object section, or no entry under kServerKey, means nothing to remove:
  // success with no write.
  if (servers == root.end() || !servers->is_object() || !servers->contains(kServerKey)) return {};
  // Only the entry is erased; a section left empty stays in the file as an empty object.
  servers->erase(std::string(kServerKey));
  auto bytes = render_json(root, numbers);
  if (!bytes) return std::unexpected("could not prepare connection settings: " + bytes.error());
  return write_config(adapter.config_path, *bytes);
}

[[nodiscard]] std::expected<void, std::string> disconnect_toml(const AiAppAdapter& adapter) {
  const fs::path& path = adapter.config_path;
  auto present = presence(path);
  if (!present) return std::unexpected(read_failure(path, present.error()));
  if (*present == Presence::missing) return {};
  auto text = PV_TRY(read_text(path));
  auto rest = PV_TRY(without_codex_section(text));
  // Unchanged text means no block was found, so the file is neither parsed nor rewritten.
  if (rest == text) return {};
  auto original = PV_TRY(read_toml(path, text));
  if (!clean_cut(rest, original)) {
    // The markers delimit no block that can be cut out. Without an entry's table in the file
    // there is nothing of ours to remove; with one, it has to be removed by hand.
    if (!original.has_entry()) return {};
    return std::unexpected(std::string(kNeedsAttention));
  }
  // The block-free text is written as cut; clean_cut has already reparsed it.
  return write_config(path, rest);
}

// The refresh of one JSON file: an entry of this program is given the current client path and
// version; anything else is left as it is.
[[nodiscard]] std::expected<void, std::string> refresh_json(const AiAppAdapter& adapter,
                                                            const std::string& client_text) {
  json_text::NumberTexts numbers;
  auto root = PV_TRY(read_json(adapter.config_path, &numbers));
  auto servers = root.find(std::string(*json_section(adapter.format)));
  // A missing or oddly shaped section or entry is not touched, and the refresh counts as a success
  // without writing.
  if (servers == root.end() || !servers->is_object()) return {};
  auto entry = servers->find(std::string(kServerKey));
  if (entry == servers->end() || !entry->is_object()) return {};

  const json mcp_args = json::array({std::string(kClientArgument)});
  const auto command = entry->find("command");
  const auto env_member = entry->find("env");
  // An entry counts as this program's only if args is exactly the one-element client argument
  // array, command is a string owned_command accepts, the ServersJson transport matches, and env,
  // when present, is an object; other members are not checked.
  const bool recognised =
      entry->value("args", json()) == mcp_args && command != entry->end() && command->is_string() &&
      owned_command(command->get_ref<const std::string&>(), client_text) &&
      (adapter.format != ConfigFormat::ServersJson ||
       entry->value(std::string(kTransportKey), json()) == json(kTransportValue)) &&
      (env_member == entry->end() || env_member->is_object());
  if (!recognised) return {};

  // The snapshot lets an entry that is already current end without a write; other env keys and
  // members survive the update.
  const json before = *entry;
  (*entry)["command"] = client_text;
  if (!entry->contains("env")) (*entry)["env"] = json::object();
  (*entry)["env"][std::string(kVersionKey)] = connection_version();
  if (*entry == before) return {};
  auto bytes = PV_TRY(render_json(root, numbers));
  return write_config(adapter.config_path, bytes);
}

// Whether `line` is the environment line of a block: the version key with a plain version text.
bool is_env_line(std::string_view line) {
  const std::string prefix = "env = { " + std::string(kVersionKey) + " = \"";
  constexpr std::string_view suffix = "\" }";
  // The +1 demands a version of at least one character. Example: between the prefix and suffix,
  // "1.4.0-rc+2" passes, while an empty version or one with a space or quote fails.
  if (line.size() < prefix.size() + suffix.size() + 1 || !line.starts_with(prefix) ||
      !line.ends_with(suffix))
    return false;
  const std::string_view version =
      line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  for (const char c : version) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
    if (!allowed) return false;
  }
  return true;
}

// The refresh of the TOML file: a managed block of this program, exactly as some build wrote it,
// is rewritten in place for the current client path and version.
[[nodiscard]] std::expected<void, std::string> refresh_codex(const AiAppAdapter& adapter,
                                                             const std::string& client_text) {
  // An error while locating the block fails the refresh, while the absence of a block ends it
  // quietly.
  auto present = PV_TRY(presence(adapter.config_path));
  if (present == Presence::missing) return {};
  auto text = PV_TRY(read_utf8(adapter.config_path));
  auto ranges = PV_TRY(codex_section_ranges(text));
  if (!ranges) return {};

  // The block's head, from its first byte to the end of the entry's table, with trailing
  // whitespace dropped so the split yields no empty last line.
  const std::string_view head = unicode::trim_end(
      std::string_view(text).substr(ranges->block_start, ranges->table_end - ranges->block_start));
  std::vector<std::string_view> lines;
  // Splits on '\n' and removes a '\r' before a newline, so CRLF files compare like LF ones;
  // because the loop runs while i <= size, text with no newline still gives one line.
  for (std::size_t i = 0; i <= head.size();) {
    std::size_t nl = head.find('\n', i);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(i, nl - i);
    if (nl < head.size() && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    i = nl + 1;
  }
  // The head must be four or five lines: a first line not checked here, the quoted table header,
  // the command, the args line and optionally the env line. Any other shape, hand edits included,
  // leaves the block alone.
  if (lines.size() != 4 && lines.size() != 5) return {};
  if (lines[1] != quoted_table_header()) return {};
  if (lines[3] != "args = [\"" + std::string(kClientArgument) + "\"]") return {};
  if (!lines[2].starts_with("command = ")) return {};
  // Skips the 10 characters of "command = " and parses the rest as a JSON string literal to
  // recover the path.
  auto command = json_text::parse_text(lines[2].substr(10));
  if (!command || !command->is_string() ||
      !owned_command(command->get_ref<const std::string&>(), client_text))
    return {};
  if (lines.size() == 5 && !is_env_line(lines[4])) return {};

  // The rewrite keeps the text before the block, then a fresh codex_section for the current
  // client, the text between the table's end and the end marker, and everything after the block;
  // the old head and the span from the end marker to the block's end are dropped.
  std::string updated = text.substr(0, ranges->block_start);
  updated += codex_section(client_text);
  updated.append(text, ranges->table_end, ranges->end_marker_start - ranges->table_end);
  updated.append(text, ranges->block_end);
  // Already current: no write.
  if (updated == text) return {};
  // A block that the parser does not read as the entry's whole table, or whose rewrite would
  // change anything else, is not recognised.
  auto original = TomlDocument::parse(text);
  if (!original || !holds_block_and_settings(updated, *original, client_text)) return {};
  return write_config(adapter.config_path, updated);
}

}  // namespace

const System& real_system() {
  // Built on first use; a function-local static is initialised once even under concurrent calls.
  static const RealSystem instance;
  return instance;
}

std::string_view state_text(ConnectionState state) {
  switch (state) {
    case ConnectionState::Available:
      return "available";
    case ConnectionState::Connected:
      return "connected";
    case ConnectionState::NeedsAttention:
      return "needs-attention";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "available";
}

std::expected<fs::path, std::string> cli_binary(const System& system) {
  auto exe = system.current_exe();
  if (!exe) return std::unexpected("could not locate the running app: " + exe.error());
  // A bare file name has an empty parent and the root has no relative path; neither leaves a
  // folder to look in.
  if (!exe->has_relative_path() || exe->parent_path().empty())
    return std::unexpected("the running app has no containing directory");
  const fs::path dir = exe->parent_path();
  const std::string name = cli_protocol::cli_binary_name();
  // Example: an executable at /opt/x/bin/gui gives /opt/x/bin/<name> first, then
  // /opt/x/bin/<name>-bin; the first regular file wins.
  for (const fs::path& candidate : {dir / name, dir / (name + "-bin")}) {
    if (is_regular(candidate)) return candidate;
  }
  return std::unexpected(name + " is not beside the app at " + path_text(dir) +
                         ". A packaged build ships it as a sidecar.");
}

std::vector<fs::path> paths(const std::vector<std::string_view>& templates, const System& system) {
  const env::Environment& environment = system.environment();
  const auto home = home_variable(environment);
  const auto local_data = environment.get("LOCALAPPDATA");
  const auto program_files = environment.get("ProgramFiles");
  std::vector<fs::path> out;
  for (const std::string_view item : templates) {
    // Templates shorter than two characters cannot start with "~/" and pass through unchanged, as
    // do non-home ones under 14 characters, since "$LOCALAPPDATA/" and "$PROGRAMFILES/" are both
    // 14 characters long.
    if (item.size() < 2) {
      out.emplace_back(item);
    } else if (item.starts_with("~/")) {
      // Example: "~/.local/bin/x" with HOME "/home/u" gives "/home/u/.local/bin/x"; with neither
      // HOME nor USERPROFILE set the template is dropped, so the result can be shorter than the
      // input.
      if (home) out.push_back(fs::path(*home) / item.substr(2));
    } else if (item.size() < 14) {
      out.emplace_back(item);
    } else if (item.starts_with("$LOCALAPPDATA/")) {
      if (local_data) out.push_back(fs::path(*local_data) / item.substr(14));
    } else if (item.starts_with("$PROGRAMFILES/")) {
      if (program_files) out.push_back(fs::path(*program_files) / item.substr(14));
    } else {
      // Anything else, such as an absolute path, is taken literally.
      out.emplace_back(item);
    }
  }
  return out;
}

std::vector<AiAppAdapter> adapters(const System& system) {
  const env::Environment& environment = system.environment();
  const auto home_value = home_variable(environment);
  // An unset home becomes an empty path, so `home / "x"` below is just the relative "x".
  const fs::path home = home_value.value_or("");
  fs::path config_base;
  // XDG_CONFIG_HOME wins even when empty; without it and without a home, config_base stays empty.
  if (auto xdg = environment.get("XDG_CONFIG_HOME")) {
    config_base = *xdg;
  } else if (home_value) {
    config_base = home / ".config";
  }
  const fs::path local_data = environment.get("LOCALAPPDATA").value_or("");
  // The fifth adapter's home comes from its own variable when that is set, even to an empty
  // string, else from a folder under home.
  const fs::path kimi_code_home = environment.get("KIMI_CODE_HOME").has_value()
                                      ? fs::path(*environment.get("KIMI_CODE_HOME"))
                                      : home / ".kimi-code";

  std::vector<fs::path> kimi_code_detection =
      paths({"~/.local/bin/kimi", "~/.local/bin/kimi.exe", "/opt/homebrew/bin/kimi",
             "/usr/local/bin/kimi", "/usr/bin/kimi"},
            system);
  // That home directory also counts as a detection path, so its existence alone marks the
  // application installed.
  kimi_code_detection.push_back(kimi_code_home);

  // Each entry is aggregate-initialised in AiAppAdapter's member order: detection paths,
  // configuration file, id, name, mark, accent, format. Ids and texts are literals, so the
  // string_views stay valid after the table is copied or moved.
  std::vector<AiAppAdapter> table;
  table.push_back(
      {paths({"/Applications/Claude.app", "~/Applications/Claude.app",
              "$LOCALAPPDATA/Programs/Claude/Claude.exe", "$LOCALAPPDATA/AnthropicClaude",
              "$LOCALAPPDATA/Packages/Claude_pzs8sxrjxfjjc"},
             system),
       claude_config_path(config_base, local_data, system), "claude", "Claude Desktop", "C",
       "#D97757", ConfigFormat::McpServersJson});
  table.push_back({paths({"/Applications/Cursor.app", "~/Applications/Cursor.app",
                          "$LOCALAPPDATA/Programs/cursor/Cursor.exe", "/usr/bin/cursor",
                          "/usr/local/bin/cursor"},
                         system),
                   home / ".cursor/mcp.json", "cursor", "Cursor", "Cu", "#1B1B1F",
                   ConfigFormat::McpServersJson});
  table.push_back(
      {paths({"/Applications/Visual Studio Code.app", "~/Applications/Visual Studio Code.app",
              "$LOCALAPPDATA/Programs/Microsoft VS Code/Code.exe",
              "$PROGRAMFILES/Microsoft VS Code/Code.exe", "/usr/bin/code", "/usr/local/bin/code"},
             system),
       config_base / "Code/User/mcp.json", "vscode", "Visual Studio Code", "VS", "#3B82F6",
       ConfigFormat::ServersJson});
  table.push_back({paths({"/Applications/Kimi.app", "~/Applications/Kimi.app",
                          "$LOCALAPPDATA/Programs/Kimi/Kimi.exe",
                          "$LOCALAPPDATA/Programs/kimi-desktop/Kimi.exe"},
                         system),
                   config_base / "kimi-desktop/daimon-share/daimon/runtime/kimi-code/home/mcp.json",
                   "kimi", "Kimi", "K", "#3578E5", ConfigFormat::McpServersJson});
  table.push_back({std::move(kimi_code_detection), kimi_code_home / "mcp.json", "kimi-code",
                   "Kimi Code", "Ki", "#171A20", ConfigFormat::McpServersJson});
  // The single CodexToml adapter, routed to the TOML routines everywhere; the other five use JSON.
  table.push_back(
      {paths({"/Applications/ChatGPT.app", "/Applications/Codex.app", "~/Applications/ChatGPT.app",
              "~/Applications/Codex.app", "$LOCALAPPDATA/Programs/ChatGPT/ChatGPT.exe",
              "$LOCALAPPDATA/Packages/OpenAI.ChatGPT-Desktop_2p2nqsd0c76g0"},
             system),
       home / ".codex/config.toml", "codex", "ChatGPT / Codex", "AI", "#10A37F",
       ConfigFormat::CodexToml});
  return table;
}

bool is_installed(const AiAppAdapter& adapter, const System& system) {
  for (const fs::path& path : adapter.detection_paths) {
    // Returns at the first existing path; an adapter with no detection paths is never installed.
    if (system.exists(path)) return true;
  }
  return false;
}

std::expected<AiAppAdapter, std::string> adapter_for(std::string_view id, const System& system) {
  // Rebuilds the whole table, directory scan included, on each call and moves the matching adapter
  // out of that temporary.
  for (AiAppAdapter& adapter : adapters(system)) {
    if (adapter.id == id) return std::move(adapter);
  }
  return std::unexpected("unsupported AI app: " + std::string(id));
}

std::expected<ConnectionState, std::string> connection_state(const AiAppAdapter& adapter,
                                                             const fs::path& client) {
  // The same path text is used for writing and comparing, so after the client moves the state is
  // NeedsAttention until a refresh or reconnect.
  const std::string client_text = path_text(client);
  if (adapter.format == ConfigFormat::CodexToml) {
    auto text = PV_TRY(current_toml(adapter.config_path));
    // Like the routines that edit the block, only a start marker that begins a line counts.
    const auto document = TomlDocument::parse(text);
    if (!document) {
      // A file the coding agent cannot parse registers nothing that works.
      return has_line_starting_with(text, kStartMarker) || has_table_header(text)
                 ? ConnectionState::NeedsAttention
                 : ConnectionState::Available;
    }
    // An error locating the markers, as opposed to their absence, leaves the block malformed.
    const auto ranges = codex_section_ranges(text);
    if (!ranges) return ConnectionState::NeedsAttention;
    // Without a block, an entry's table in any spelling was written by hand.
    if (!*ranges)
      return document->has_entry() ? ConnectionState::NeedsAttention : ConnectionState::Available;
    auto rest = PV_TRY(without_codex_section(text));
    const auto remaining = clean_cut(rest, *document);
    if (!remaining || remaining->has_entry()) return ConnectionState::NeedsAttention;
    // Connected only if the bytes from the block's start begin with exactly the block this client
    // would write now; any edit, another path or an older version gives NeedsAttention.
    return std::string_view(text)
                   .substr((*ranges)->block_start)
                   .starts_with(codex_section(client_text))
               ? ConnectionState::Connected
               : ConnectionState::NeedsAttention;
  }

  // No number texts are collected: this read only compares and never writes back.
  auto root = PV_TRY(read_json(adapter.config_path));
  const auto servers = root.find(std::string(*json_section(adapter.format)));
  // No section, or one of another type, counts as not registered.
  if (servers == root.end() || !servers->is_object()) return ConnectionState::Available;
  const auto entry = servers->find(std::string(kServerKey));
  if (entry == servers->end()) return ConnectionState::Available;
  if (!entry->is_object()) return ConnectionState::NeedsAttention;

  const json expected = json_entry(adapter.format, client_text);
  const json missing;  // absent members compare as this, which no expected value equals
  // Compared member by member with json_entry's output; extra members in the entry are ignored,
  // and env may carry other keys as long as the version key matches.
  if (entry->value("command", missing) != expected["command"])
    return ConnectionState::NeedsAttention;
  if (entry->value("args", missing) != expected["args"]) return ConnectionState::NeedsAttention;
  if (adapter.format == ConfigFormat::ServersJson &&
      entry->value(std::string(kTransportKey), missing) != expected[std::string(kTransportKey)])
    return ConnectionState::NeedsAttention;
  const auto env_member = entry->find("env");
  if (env_member == entry->end() || !env_member->is_object() ||
      env_member->value(std::string(kVersionKey), missing) != connection_version())
    return ConnectionState::NeedsAttention;
  return ConnectionState::Connected;
}

bool owned_command(std::string_view existing, std::string_view current) {
  // Only an absolute existing path can be this program's; a relative or bare command never is.
  if (!existing.starts_with('/')) return false;
  const Components old_path = components(existing);
  const Components new_path = components(current);
  // The file names must agree first; no name on both sides also counts as agreeing.
  if (name_of(old_path.parts, old_path.parts.size()) !=
      name_of(new_path.parts, new_path.parts.size()))
    return false;
  if (old_path == new_path) return true;
  // Equal component lists mean the same path; otherwise an empty list has no folder to test.
  if (old_path.parts.empty()) return false;

  // The folders the client sits in, nearest first.
  const std::size_t parent = old_path.parts.size() - 1;
  const std::string app = cli_protocol::app_name();
  // Example with app name A: "/old/A/client" against current "/new/client" matches because the
  // client's folder is named A. "/Applications/A.app/Contents/MacOS/client" matches the bundle
  // test, where parent is 4 and parts 3, 2 and 1 are "MacOS", "Contents" and "A.app".
  if (name_of(old_path.parts, parent) == std::string_view(app)) return true;
  // parent >= 3 keeps parent - 2 at least 1, so all three lookups stay inside the list.
  return parent >= 3 && name_of(old_path.parts, parent) == std::string_view("MacOS") &&
         name_of(old_path.parts, parent - 1) == std::string_view("Contents") &&
         name_of(old_path.parts, parent - 2) == std::string_view(app + ".app");
}

std::mutex& connection_write_lock() {
  // One mutex for the process: the refresh holds it per adapter, connect and disconnect for a
  // whole command.
  static std::mutex lock;
  return lock;
}

nlohmann::ordered_json app_record(const AiAppAdapter& adapter, ConnectionState state) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["id"] = adapter.id;
  record["name"] = adapter.name;
  record["mark"] = adapter.mark;
  record["accent"] = adapter.accent;
  record["state"] = state_text(state);
  return record;
}

std::expected<nlohmann::ordered_json, std::string> list_ai_apps(const System& system) {
  return guarded([&]() -> std::expected<nlohmann::ordered_json, std::string> {
    // Without a client beside the app the whole list fails rather than listing applications
    // without a state.
    auto client = PV_TRY(cli_binary(system));
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (const AiAppAdapter& adapter : adapters(system)) {
      if (!is_installed(adapter, system)) continue;
      // One unreadable configuration file fails the whole answer.
      auto state = PV_TRY(connection_state(adapter, client));
      answer.push_back(app_record(adapter, state));
    }
    return answer;
  });
}

std::expected<json, std::string> connect_ai_app(std::string_view app_id, const System& system) {
  return guarded([&]() -> std::expected<json, std::string> {
    // Held from lookup to verification so a refresh or another command cannot edit the file
    // between the write and the check.
    std::lock_guard hold(connection_write_lock());
    auto adapter = PV_TRY(adapter_for(app_id, system));
    // Connect refuses an application with no detection path present; disconnect below does not
    // check this.
    if (!is_installed(adapter, system))
      return std::unexpected(std::string(adapter.name) + " is not installed");
    auto client = PV_TRY(cli_binary(system));
    const std::string client_text = path_text(client);
    if (adapter.format == ConfigFormat::CodexToml) {
      PV_TRY(connect_toml(adapter, client_text));
    } else {
      PV_TRY(connect_json(adapter, client_text));
    }
    // Verification rereads the file through the same routine the list uses, so the answer agrees
    // with what the page will show.
    auto state = PV_TRY(connection_state(adapter, client));
    if (state != ConnectionState::Connected)
      return std::unexpected("could not verify the connection to " + std::string(adapter.name));
    return json(nullptr);
  });
}

std::expected<json, std::string> disconnect_ai_app(std::string_view app_id, const System& system) {
  return guarded([&]() -> std::expected<json, std::string> {
    std::lock_guard hold(connection_write_lock());
    auto adapter = PV_TRY(adapter_for(app_id, system));
    if (adapter.format == ConfigFormat::CodexToml) {
      PV_TRY(disconnect_toml(adapter));
    } else {
      PV_TRY(disconnect_json(adapter));
    }
    // The client is located only after the edit, for verification; Available and NeedsAttention
    // both count as disconnected.
    auto client = PV_TRY(cli_binary(system));
    auto state = PV_TRY(connection_state(adapter, client));
    if (state == ConnectionState::Connected)
      return std::unexpected("could not verify disconnection from " + std::string(adapter.name));
    return json(nullptr);
  });
}

std::expected<json, std::string> ai_connect_command(const System& system) {
  return guarded([&]() -> std::expected<json, std::string> {
    auto client = PV_TRY(cli_binary(system));
    // The path is not shell-quoted here, unlike in vureri_skill_text.
    return json(path_text(client) + " " + std::string(kClientArgument));
  });
}

std::expected<json, std::string> vureri_skill_text(const System& system) {
  return guarded([&]() -> std::expected<json, std::string> {
    auto client = PV_TRY(cli_binary(system));
    return json(skill_text(cli_protocol::app_name(), shell_quoted(path_text(client))));
  });
}

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // Each quote closes the quoted run, adds an escaped quote and reopens it. Example: it's
    // becomes 'it'\''s'; the empty text becomes ''.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

void refresh_installed_connections(const System& system, std::ostream& diagnostics) {
  // Each message goes out as one write so lines of other threads never split it.
  const auto report = [&diagnostics](const std::string& text) {
    diagnostics << (std::string(kRefreshPrefix) + text + "\n") << std::flush;
  };
  try {
    // A missing client ends the pass after one message, before any file is read.
    auto client = cli_binary(system);
    if (!client) {
      report(client.error());
      return;
    }
    const std::string client_text = path_text(*client);
    std::vector<std::string> errors;
    for (const AiAppAdapter& adapter : adapters(system)) {
      // Taken afresh for each adapter and released between them, so front-end commands can run in
      // the gaps.
      std::lock_guard hold(connection_write_lock());
      // One application's failure, even an unexpected one, never stops the pass.
      std::expected<void, std::string> step;
      try {
        step = adapter.format == ConfigFormat::CodexToml ? refresh_codex(adapter, client_text)
                                                         : refresh_json(adapter, client_text);
      } catch (const std::exception& e) {
        step = std::unexpected(std::string("unexpected failure: ") + e.what());
      }
      // Failures are gathered with the application's name in front and printed only once every
      // adapter is done.
      if (!step) errors.push_back(std::string(adapter.name) + ": " + step.error());
    }
    // Written after the loop, so no diagnostics write happens while the lock is held.
    for (const std::string& error : errors) report(error);
  } catch (...) {
    // Catches what escapes the per-adapter handler, such as a failure building the table or an
    // exception not derived from std::exception, which ends the pass.
    report("unexpected failure");
  }
}

void refresh_installed_connections() {
  // Standard error as `std::cerr` writes it, built here: the standard streams would be set up at
  // every start of the client, which links this file too.
  __gnu_cxx::stdio_sync_filebuf<char> errors(stderr);
  // The stream writes straight through the C stdio stream of standard error; report's flush sends
  // each message out at once.
  std::ostream diagnostics(&errors);
  refresh_installed_connections(real_system(), diagnostics);
}

}  // namespace ai_connect
