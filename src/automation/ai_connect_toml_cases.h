#pragma once
// TOML configuration files a user of the coding agent may have, and what connecting and then
// disconnecting must make of each. The unit tests read the results with toml++; the end-to-end
// check in tests/aiconnect reads them with parsers of other languages.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "automation/ai_connect.h"

namespace ai_connect::testing {

struct TomlCase {
  std::string name;
  std::string before;  // the file as the user has it
  // The error connect must answer (see `is_message`); empty: it connects.
  std::string connect_error;
  // The same for disconnect, run on `before` and on the file as connect left it.
  std::string disconnect_error;
  ConnectionState state;  // the state reported for `before`
};

// Whether `actual` is the message `expected` stands for: "{path}" stands for the file's path and
// "{parser}" for whatever the TOML parser says is wrong.
inline bool is_message(std::string_view actual, std::string expected,
                       const std::filesystem::path& path) {
  if (auto at = expected.find("{path}"); at != std::string::npos)
    expected.replace(at, 6, path.string());
  const auto parser = expected.find("{parser}");
  if (parser == std::string::npos) return actual == expected;
  const std::string_view before = std::string_view(expected).substr(0, parser);
  const std::string_view after = std::string_view(expected).substr(parser + 8);
  return actual.size() > before.size() + after.size() && actual.starts_with(before) &&
         actual.ends_with(after);
}

// `text` with every line feed preceded by a carriage return.
inline std::string with_crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// `old_client` is the client path of an earlier installation.
inline std::vector<TomlCase> toml_cases(const std::string& old_client) {
  const std::string start(kStartMarker);
  const std::string end(kEndMarker);
  const std::string user =
      "model = \"o3\"\n\n[mcp_servers.github]\ncommand = \"gh\"\nenv = { TOKEN = \"s3cr3t\" }\n\n"
      "[profiles.fast]\nmodel = \"mini\"\n";
  const std::string hand_written = "command = \"/usr/bin/penvora\"\nargs = [\"mcp\"]\n";
  const std::string old_block = codex_section(old_client);
  const std::string needs_attention = "an existing Penvora connection needs attention";
  const std::string incompatible = "{path} has an incompatible connection section";
  const std::string incomplete = "the Penvora connection block is incomplete";
  const std::string twice = "could not read {path}: not valid TOML: {parser} at line 16 column 1";
  using enum ConnectionState;
  return {
      // The entry's table of another spelling, outside any block: written by hand, left alone.
      {"single-quoted table header", user + "[mcp_servers.'sylvantic-office']\n" + hand_written,
       needs_attention, "", NeedsAttention},
      {"table header with spaces", user + "[ mcp_servers . \"sylvantic-office\" ]\n" + hand_written,
       needs_attention, "", NeedsAttention},
      {"only a sub-table of the entry",
       user + "[mcp_servers.\"sylvantic-office\".env]\nK = \"v\"\n", needs_attention, "",
       NeedsAttention},
      {"dotted keys", "mcp_servers.sylvantic-office.command = \"/usr/bin/penvora\"\n" + user,
       needs_attention, "", NeedsAttention},
      {"inline servers table with the entry",
       "mcp_servers = { sylvantic-office = { command = \"/usr/bin/penvora\" } }\nmodel = \"o3\"\n",
       needs_attention, "", NeedsAttention},
      // A servers table that cannot take the block's table.
      {"inline servers table", "mcp_servers = { github = { command = \"gh\" } }\nmodel = \"o3\"\n",
       incompatible, "", Available},
      {"servers as an array of tables", "[[mcp_servers]]\nname = \"gh\"\n", incompatible, "",
       Available},
      // Spellings that leave room for the block.
      {"other servers in dotted keys", "mcp_servers.github.command = \"gh\"\nmodel = \"o3\"\n", "",
       "", Available},
      {"marker and header text in comments",
       "# " + start + "\n# [mcp_servers.\"sylvantic-office\"] is added below\n" + user, "", "",
       Available},
      {"no final line feed after a comment", "model = \"o3\" # mine", "", "", Available},
      {"carriage returns", with_crlf(user), "", "", Available},
      {"old block with carriage returns mid-file",
       with_crlf("model = \"o3\"\n" + old_block + "[profiles.fast]\nmodel = \"mini\"\n"), "", "",
       NeedsAttention},
      {"old block with a table added inside",
       start + "\n[mcp_servers.\"sylvantic-office\"]\ncommand = " + quoted_literal(old_client) +
           "\n[profiles.fast]\nmodel = \"mini\"\n" + end + "\n",
       "", "", NeedsAttention},
      // Marker lines that delimit no block: cutting there would take the user's settings.
      {"markers inside one multi-line string", "notes = \"\"\"\n" + old_block + "\"\"\"\n" + user,
       needs_attention, "", NeedsAttention},
      {"markers in two multi-line strings around settings",
       "intro = '''\n" + start + "\n'''\nmodel = \"o3\"\n[profiles.fast]\nmodel = \"mini\"\n" +
           "outro = '''\n" + end + "\n'''\n",
       needs_attention, "", NeedsAttention},
      {"markers in a string beside a hand-written entry",
       "notes = \"\"\"\n" + old_block + "\"\"\"\n[mcp_servers.\"sylvantic-office\"]\n" +
           hand_written,
       needs_attention, needs_attention, NeedsAttention},
      // Keys behind the end marker belong to the entry's table; cut out, they would move.
      {"block followed by keys of its table", old_block + "startup_timeout_sec = 20\n",
       needs_attention, needs_attention, NeedsAttention},
      // Files the parser refuses are not edited.
      {"block present twice", user + old_block + old_block, twice, twice, NeedsAttention},
      {"start marker without an end", user + start + "\n", incomplete, incomplete, NeedsAttention},
      {"not TOML", "model = \n",
       "could not read {path}: not valid TOML: {parser} at line 1 column 9", "", Available},
      // Non-ASCII text where the parser asks whether white space goes on.
      {"line-ending backslash before non-ASCII text",
       "notes = \"\"\"\\\n\u00A7 1 \\\n\u043F\u0440\u0438\u0432\u0435\u0442\"\"\"\n" + user, "", "",
       Available},
      {"non-ASCII key", "\u043A\u043B\u044E\u0447 = 1\n",
       "could not read {path}: not valid TOML: {parser} at line 1 column 1", "", Available},
  };
}

}  // namespace ai_connect::testing
