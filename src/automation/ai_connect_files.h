#pragma once
// How this program's registration looks in the configuration files of AI applications, and the
// routines that read those files, find and remove the managed TOML block, and replace a file
// safely. Everything here works on explicit paths and texts; which application keeps its file
// where is decided in ai_connect.h.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.h"

namespace ai_connect {

// The layout of an application's configuration file.
enum class ConfigFormat : std::uint8_t {
  McpServersJson = 0,  // a JSON object whose "mcpServers" holds the entries
  ServersJson = 1,     // a JSON object whose "servers" holds the entries, each with "type": "stdio"
  CodexToml = 2,       // TOML text holding the managed block
};

inline constexpr std::string_view kServerKey = "sylvantic-office";
inline constexpr std::string_view kClientArgument = "mcp";
inline constexpr std::string_view kVersionKey = "SYLVANTIC_VURERI_VERSION";
inline constexpr std::string_view kTransportKey = "type";
inline constexpr std::string_view kTransportValue = "stdio";
inline constexpr std::string_view kStartMarker =
    "# Sylvantic Vureri connection \xE2\x80\x94 managed automatically";
inline constexpr std::string_view kEndMarker = "# End Sylvantic Vureri connection";
inline constexpr std::string_view kBackupSuffix = ".sylvantic-backup";
inline constexpr std::string_view kIncompleteBlock = "the Penvora connection block is incomplete";
// What a reader reports for a file whose bytes are not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// "mcpServers" or "servers"; nothing for the TOML format.
[[nodiscard]] std::optional<std::string_view> json_section(ConfigFormat format);

// The entry's table header as the program writes it, [mcp_servers."sylvantic-office"], and the
// unquoted form a person may write by hand, [mcp_servers.sylvantic-office].
[[nodiscard]] std::string quoted_table_header();
[[nodiscard]] std::string unquoted_table_header();

// A path as text: every ill-formed UTF-8 sequence replaced by U+FFFD. This is the form in which
// the client path is registered and in which paths appear in messages.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// `text` as a double-quoted string literal that reads back the same both as JSON and as a TOML
// basic string: quotation mark and backslash escaped, control characters and DEL escaped,
// everything else (slash and non-ASCII included) as it stands.
[[nodiscard]] std::string quoted_literal(std::string_view text);

// What a configuration file is before it is read.
enum class Presence { missing, present };
// Whether a file is at `path` (symbolic links followed). Only a path that names nothing counts as
// missing; any other failure to look is an error (the operating system's description), so an
// unreadable file is never mistaken for an empty one and written over.
[[nodiscard]] std::expected<Presence, std::string> presence(const std::filesystem::path& path);

// The whole file as UTF-8 text. The error is the operating system's description (or kNotUtf8);
// callers wrap it as their message needs.
[[nodiscard]] std::expected<std::string, std::string> read_utf8(const std::filesystem::path& path);
// `read_utf8` with the error as "could not read <path>: <error>".
[[nodiscard]] std::expected<std::string, std::string> read_text(const std::filesystem::path& path);

// "could not read <path>: <error>", the message of every failed read of a configuration file.
[[nodiscard]] std::string read_failure(const std::filesystem::path& path, std::string_view error);

// The version registrations carry: the one the command-line client announces as MCP server.
[[nodiscard]] std::string connection_version();

// The file's root JSON object. A missing file, or one that is empty or only white space, reads as
// an empty object; a repeated key keeps its last value. A caller that rewrites the file passes
// `numbers`, which receives the text of every number of the file for `render_json`.
[[nodiscard]] std::expected<nlohmann::json, std::string> read_json(
    const std::filesystem::path& path, json_text::NumberTexts* numbers = nullptr);

// The bytes of a rewritten JSON configuration file: two-space indentation, members of every
// object in ascending byte order, one line feed at the end. The numbers that `read_json` gave in
// `numbers` are written as the file wrote them, so that rewriting loses none of their digits.
[[nodiscard]] std::expected<std::string, std::string> render_json(
    const nlohmann::json& root, const json_text::NumberTexts& numbers = {});

// The six lines of the managed TOML block for `client_path_text`, each ended by a line feed.
[[nodiscard]] std::string codex_section(std::string_view client_path_text);

// Byte offsets of the first managed block of a text. Markers count only where a line begins.
struct BlockRanges {
  std::size_t block_start = 0;       // where the start marker begins
  std::size_t table_end = 0;         // where the block's own table ends
  std::size_t end_marker_start = 0;  // where the end marker begins
  std::size_t block_end = 0;         // behind the end marker and its line ending
};
// Nothing when the text has no block; kIncompleteBlock when it starts one and never ends it.
[[nodiscard]] std::expected<std::optional<BlockRanges>, std::string> codex_section_ranges(
    std::string_view text);
// Whether `marker` stands at the beginning of some line of `text`.
[[nodiscard]] bool has_line_starting_with(std::string_view text, std::string_view marker);

// `text` without the start marker, the entry's own table and the end marker of its first block;
// tables someone added inside the block after the entry's stay where the block stood.
[[nodiscard]] std::expected<std::string, std::string> without_codex_section(std::string_view text);

// A TOML text as a TOML parser reads it. The managed block is composed and cut as text by the
// routines above; this reading judges the results before they are written, so that a rewrite
// never leaves a file the coding agent cannot parse and never takes a key of the user's with it.
// Only the questions the rewrites ask are offered, which keeps the parser inside this module.
class TomlDocument {
 public:
  // The parser's reading of `text`; the error is its description with line and column.
  [[nodiscard]] static std::expected<TomlDocument, std::string> parse(std::string_view text);
  TomlDocument(TomlDocument&&) noexcept;
  TomlDocument& operator=(TomlDocument&&) noexcept;
  ~TomlDocument();

  // Whether the entry's table, mcp_servers."sylvantic-office", is there, whatever the spelling
  // that defines it (header, dotted keys, inline table, or only a sub-table of it).
  [[nodiscard]] bool has_entry() const;
  // Whether both hold the same keys and values apart from the entry's table. A "mcp_servers"
  // table that holds nothing else counts as absent.
  [[nodiscard]] bool same_settings_apart_from_entry(const TomlDocument& other) const;
  // Whether both hold the same entry's table, or neither holds one.
  [[nodiscard]] bool same_entry(const TomlDocument& other) const;

 private:
  struct Tree;
  explicit TomlDocument(std::unique_ptr<Tree> tree);
  std::unique_ptr<Tree> tree_;
};

// The side files of a configuration file. Every write stages its content under a temporary name
// of its own, told apart by `serial`, so that one left behind by a crash blocks no later write.
[[nodiscard]] std::filesystem::path backup_path(const std::filesystem::path& path);
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& path, long pid,
                                                   unsigned long serial);

// Replaces the configuration file at `path` with `bytes`: missing directories are created, the
// previous content goes to the backup beside the file, and the new content reaches the file by
// one rename of a synced temporary sibling, so readers see the old or the new file, never a part;
// the backup reaches its name the same way. Each temporary sibling is created exclusively under a
// fresh name; a name already taken is passed over. Temporary files of this file that a write of
// a process now gone left behind are removed; those of running processes stay.
// The new file keeps the permission bits of the one it replaces, and a symbolic link at `path`
// is written through to the file it names.
[[nodiscard]] std::expected<void, std::string> write_config(const std::filesystem::path& path,
                                                            std::string_view bytes);

}  // namespace ai_connect
