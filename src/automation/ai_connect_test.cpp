/*
 * Exercises the ai_connect routines against a FakeSystem, whose executable path, environment
 * variables, set of present program paths and temporary home directory each test sets up for
 * itself. The tests cover how the client binary is found beside the running program, how path
 * templates and adapter configuration paths are derived, and how installed applications are listed
 * with a connection state. They also cover connect, disconnect and the start-up refresh editing
 * JSON and TOML configuration files, and the skill text built for agents. Rewritten files are
 * checked with independent parsers, nlohmann for JSON and toml++ for TOML, so that every setting
 * of the user must survive each rewrite. Within a test, removing the home directory resets every
 * configuration file and backup between cases.
 */
#include "automation/ai_connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include "automation/toml_library.h"

#include "automation/ai_connect_fake_system.h"
#include "automation/ai_connect_toml_cases.h"

namespace ai_connect {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeSystem;

using testing::put;
using testing::slurp;

// The markers are copied into std::string so that `+` can build test texts from them directly.
const std::string kStart(kStartMarker);
const std::string kEnd(kEndMarker);

// ---- Finding the client and the applications -------------------------------------------------

TEST(CliBinary, IsFoundBesideTheRunningProgram) {
  FakeSystem system;
  // The client is looked up in the directory that holds the running program's executable.
  const fs::path dir = system.exe->parent_path();
  EXPECT_EQ(cli_binary(system), dir / "penvora");

  fs::remove(dir / "penvora");
  // Replacing the file with a directory of the same name makes the lookup fail, so only a
  // non-directory entry of that name counts.
  fs::create_directories(dir / "penvora");  // a directory of that name does not count
  EXPECT_EQ(cli_binary(system).error(), "penvora is not beside the app at " + dir.string() +
                                            ". A packaged build ships it as a sidecar.");
  // Once the plain name is gone, a file named "penvora-bin" in the same directory is accepted as
  // the client.
  put(dir / "penvora-bin", "client");
  EXPECT_EQ(cli_binary(system), dir / "penvora-bin");

  // A failure to learn the running program's path is passed on, prefixed with "could not locate
  // the running app: ".
  system.exe = std::unexpected(std::string("No such file or directory (os error 2)"));
  EXPECT_EQ(cli_binary(system).error(),
            "could not locate the running app: No such file or directory (os error 2)");
  // An executable path of "/" counts as having no containing directory, so no search starts from
  // the root.
  system.exe = fs::path("/");
  EXPECT_EQ(cli_binary(system).error(), "the running app has no containing directory");
}

TEST(Paths, ExpandTemplatesFromTheEnvironment) {
  FakeSystem system;
  // With HOME=/h and LOCALAPPDATA=/l, "~/a" becomes "/h/a" and "$LOCALAPPDATA/x/y" becomes
  // "/l/x/y". "$PROGRAMFILES/p" is dropped because nothing sets it. A bare "~" and the unknown
  // "$OTHER" template stay as written.
  system.vars = env::Fixed{{"HOME", "/h"}, {"LOCALAPPDATA", "/l"}};
  const std::vector<std::string_view> templates = {
      "~", "~/a", "/short", "$LOCALAPPDATA/x/y", "$PROGRAMFILES/p", "$OTHER/whatever/z"};
  EXPECT_EQ(paths(templates, system),
            (std::vector<fs::path>{"~", "/h/a", "/short", "/l/x/y", "$OTHER/whatever/z"}));
  // Without HOME, "~/a" falls back to USERPROFILE ("/u/a"), and "$PROGRAMFILES" is filled from the
  // variable spelled "ProgramFiles".
  system.vars = env::Fixed{{"USERPROFILE", "/u"}, {"ProgramFiles", "/pf"}};
  EXPECT_EQ(paths(templates, system),
            (std::vector<fs::path>{"~", "/u/a", "/short", "/pf/p", "$OTHER/whatever/z"}));
  // With an empty environment, every template whose variable is unset is dropped, and the list
  // shrinks from six entries to three.
  system.vars = env::Fixed{};
  EXPECT_EQ(paths(templates, system), (std::vector<fs::path>{"~", "/short", "$OTHER/whatever/z"}));
}

// Maps each adapter id to its configuration path. The map orders ids by key, so the table order is
// checked separately with a vector of ids.
std::map<std::string, fs::path> config_paths(const System& system) {
  std::map<std::string, fs::path> out;
  for (const AiAppAdapter& adapter : adapters(system))
    out[std::string(adapter.id)] = adapter.config_path;
  return out;
}

TEST(Adapters, DeriveConfigurationPathsFromTheEnvironment) {
  FakeSystem system;
  // With HOME alone, the paths under ".config" come from HOME, which stands in for an unset
  // XDG_CONFIG_HOME.
  system.vars = env::Fixed{{"HOME", "/h"}};
  EXPECT_EQ(
      config_paths(system),
      (std::map<std::string, fs::path>{
          {"claude", "/h/.config/Claude/claude_desktop_config.json"},
          {"cursor", "/h/.cursor/mcp.json"},
          {"vscode", "/h/.config/Code/User/mcp.json"},
          {"kimi", "/h/.config/kimi-desktop/daimon-share/daimon/runtime/kimi-code/home/mcp.json"},
          {"kimi-code", "/h/.kimi-code/mcp.json"},
          {"codex", "/h/.codex/config.toml"},
      }));
  // An empty XDG_CONFIG_HOME is used as it stands: relative to the working directory.
  system.vars = env::Fixed{{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}, {"KIMI_CODE_HOME", "/k"}};
  auto relative = config_paths(system);
  EXPECT_EQ(relative["claude"], "Claude/claude_desktop_config.json");
  EXPECT_EQ(relative["vscode"], "Code/User/mcp.json");
  // KIMI_CODE_HOME replaces "$HOME/.kimi-code" as the directory of the kimi-code configuration.
  EXPECT_EQ(relative["kimi-code"], "/k/mcp.json");

  // adapters() returns the apps in a fixed table order, the same order that listing later follows.
  std::vector<std::string_view> ids;
  for (const AiAppAdapter& adapter : adapters(system)) ids.push_back(adapter.id);
  EXPECT_THAT(ids,
              ::testing::ElementsAre("claude", "cursor", "vscode", "kimi", "kimi-code", "codex"));
}

TEST(Adapters, PreferClaudesPackagedConfigurationWhenItExists) {
  FakeSystem system;
  const fs::path local = system.root / "local";
  system.vars.set("LOCALAPPDATA", local.string());
  const fs::path fallback = system.home / ".config/Claude/claude_desktop_config.json";
  const fs::path packaged =
      local / "Packages/CLAUDE_abc/LocalCache/Roaming/Claude/claude_desktop_config.json";
  // The directory under Packages whose name starts "CLAUDE_" is taken as the package, and
  // "Other_1" is passed over.
  fs::create_directories(local / "Packages/Other_1");
  fs::create_directories(local / "Packages/CLAUDE_abc");
  EXPECT_EQ(config_paths(system)["claude"], packaged);  // neither exists: the package's
  // When only the fallback file exists, it wins over a packaged path that has no file.
  put(fallback, "{}");
  EXPECT_EQ(config_paths(system)["claude"], fallback);
  // When both files exist, the packaged one is chosen again.
  put(packaged, "{}");
  EXPECT_EQ(config_paths(system)["claude"], packaged);
}

TEST(Adapters, KimiCodeCountsAsInstalledByItsHomeDirectory) {
  FakeSystem system;
  auto kimi_code = *adapter_for("kimi-code", system);
  // Before "~/.kimi-code" exists and with nothing in `present`, kimi-code does not count as
  // installed.
  EXPECT_FALSE(is_installed(kimi_code, system));
  fs::create_directories(system.home / ".kimi-code");
  EXPECT_TRUE(is_installed(*adapter_for("kimi-code", system), system));
  // Ids are matched exactly, so a capitalised id is an unsupported app and not an alias.
  EXPECT_EQ(adapter_for("Claude", system).error(), "unsupported AI app: Claude");
}

// ---- Listing -------------------------------------------------------------------------------

TEST(ListAiApps, ReportsInstalledApplicationsInTableOrder) {
  FakeSystem system;
  // With nothing installed, the list is an empty array and not an error.
  EXPECT_EQ(*list_ai_apps(system), json::array());

  // Marking one program path as present is enough to install vscode. With no configuration file it
  // is "available".
  system.present.insert("/usr/bin/code");
  // Each record keeps the member order the front end documents, not the keys' sorted order.
  EXPECT_EQ(
      list_ai_apps(system)->dump(),
      R"([{"id":"vscode","name":"Visual Studio Code","mark":"VS","accent":"#3B82F6","state":"available"}])");

  fs::create_directories(system.home / ".kimi-code");
  system.present.insert("/usr/bin/cursor");
  put(system.home / ".cursor/mcp.json",
      R"({"mcpServers": {"sylvantic-office": {"command": "/elsewhere/penvora"}}})");
  std::vector<std::string> ids;
  // ordered_json keeps the insertion order of members, so iterating items() shows the order in
  // which the record was built.
  const nlohmann::ordered_json listed = *list_ai_apps(system);
  for (const auto& app : listed) {
    ids.push_back(app["id"]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : app.items()) keys.push_back(key);
    EXPECT_THAT(keys, ::testing::ElementsAre("id", "name", "mark", "accent", "state"));
  }
  // The result follows the adapter table order (cursor before vscode before kimi-code), not the
  // order in which things were installed.
  EXPECT_THAT(ids, ::testing::ElementsAre("cursor", "vscode", "kimi-code"));
  EXPECT_EQ(
      listed[0].dump(),
      R"({"id":"cursor","name":"Cursor","mark":"Cu","accent":"#1B1B1F","state":"needs-attention"})");

  // One configuration that does not parse fails the whole list.
  put(system.home / ".cursor/mcp.json", "{,}");
  // The parser's message and position are passed on after the file path, and the list is not
  // returned without this app.
  EXPECT_EQ(list_ai_apps(system).error(),
            (system.home / ".cursor/mcp.json").string() +
                " is not valid JSON: key must be a string at line 1 column 2");

  // A missing client fails even when nothing is installed.
  system.present.clear();
  fs::remove_all(system.home / ".kimi-code");
  fs::remove(system.client());
  // The client path is required whatever is installed, so removing it fails the list even when no
  // app is present.
  EXPECT_FALSE(list_ai_apps(system));
}

TEST(ConnectionState, ComparesTheJsonEntryMemberByMember) {
  FakeSystem system;
  const std::string client = system.client().string();
  // The registration counts as connected when its command is this client, its args are exactly
  // ["mcp"] and its env carries SYLVANTIC_VURERI_VERSION "0.1.75".
  const json good = {
      {"command", client}, {"args", {"mcp"}}, {"env", {{"SYLVANTIC_VURERI_VERSION", "0.1.75"}}}};
  // Returns a copy of `good` with one member replaced or added, so that each case differs from the
  // connected entry in a single place.
  auto with = [&](const char* key, json value) {
    json entry = good;
    entry[key] = std::move(value);
    return entry;
  };
  json no_env = good;
  no_env.erase("env");
  struct Case {
    std::string name;
    std::string section;
    json entry;  // null: no entry at all
    ConnectionState state;
  };
  const Case cases[] = {
      {"exact", "mcpServers", good, ConnectionState::Connected},
      {"extra members", "mcpServers", with("type", "stdio"), ConnectionState::Connected},
      {"no env", "mcpServers", no_env, ConnectionState::NeedsAttention},
      {"older version", "mcpServers", with("env", {{"SYLVANTIC_VURERI_VERSION", "0.1.70"}}),
       ConnectionState::NeedsAttention},
      {"other command", "mcpServers", with("command", "/elsewhere/penvora"),
       ConnectionState::NeedsAttention},
      {"more args", "mcpServers", with("args", {"mcp", "-v"}), ConnectionState::NeedsAttention},
      {"entry not an object", "mcpServers", "penvora", ConnectionState::NeedsAttention},
      {"no entry", "mcpServers", nullptr, ConnectionState::Available},
      {"servers without type", "servers", good, ConnectionState::NeedsAttention},
      {"servers with type", "servers", with("type", "stdio"), ConnectionState::Connected},
      {"servers with other type", "servers", with("type", "sse"), ConnectionState::NeedsAttention},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool servers = c.section == "servers";
    // The section name picks the adapter: vscode reads "servers" and cursor reads "mcpServers".
    auto adapter = *adapter_for(servers ? "vscode" : "cursor", system);
    // The unrelated top-level member and the other server show that only our own entry affects the
    // state.
    json root = {{"other", 1}, {c.section, {{"someone-else", {{"command", "x"}}}}}};
    if (!c.entry.is_null()) root[c.section]["sylvantic-office"] = c.entry;
    put(adapter.config_path, root.dump());
    EXPECT_EQ(connection_state(adapter, system.client()), c.state);
  }
  auto cursor = *adapter_for("cursor", system);
  // A section that is an array holds no entry of ours by name, so the state is "available", not
  // "needs-attention".
  put(cursor.config_path, R"({"mcpServers": [{"sylvantic-office": 1}]})");
  EXPECT_EQ(connection_state(cursor, system.client()), ConnectionState::Available);
}

TEST(ConnectionState, ReadsTheTomlFileAsText) {
  FakeSystem system;
  // The codex adapter keeps its configuration in a TOML file, which connection_state reads as
  // text, looking for a block between kStart and kEnd.
  auto codex = *adapter_for("codex", system);
  const std::string client = system.client().string();
  struct Case {
    std::string name;
    std::optional<std::string> text;
    ConnectionState state;
  };
  const Case cases[] = {
      {"no file", std::nullopt, ConnectionState::Available},
      {"other settings", "model = \"o3\"\n", ConnectionState::Available},
      {"current block", "model = \"o3\"\n\n" + codex_section(client), ConnectionState::Connected},
      {"block for another path", codex_section("/old/Penvora/penvora"),
       ConnectionState::NeedsAttention},
      {"hand-written unquoted table", "[mcp_servers.sylvantic-office]\ncommand = \"x\"\n",
       ConnectionState::NeedsAttention},
      {"start marker only", kStart + "\n", ConnectionState::NeedsAttention},
      // A block that does not begin a line is no block of ours: the routines that edit the file
      // would not find it either.
      {"block inside a comment", "# " + codex_section(client), ConnectionState::NeedsAttention},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed first, so a case without text really has no file, even after the
    // previous case wrote one.
    fs::remove(codex.config_path);
    if (c.text) put(codex.config_path, *c.text);
    EXPECT_EQ(connection_state(codex, system.client()), c.state);
  }
  // A byte the reader rejects as UTF-8 makes connection_state return an error naming the file, not
  // a state.
  put(codex.config_path, "bad = \"\xFF\"\n");
  EXPECT_EQ(
      connection_state(codex, system.client()).error(),
      "could not read " + codex.config_path.string() + ": stream did not contain valid UTF-8");
}

// ---- Connecting and disconnecting ------------------------------------------------------------

// Every application counts as installed; the home directory starts empty.
struct Machine {
  // Every program path that any adapter looks for is marked present, so every adapter counts as
  // installed.
  Machine() {
    for (const char* path :
         {"/usr/bin/cursor", "/usr/bin/code", "/usr/bin/kimi", "/Applications/Claude.app",
          "/Applications/Kimi.app", "/Applications/Codex.app"})
      system.present.insert(path);
  }
  // Dereferences adapter_for, so callers pass only ids that the adapter table knows.
  fs::path config(std::string_view id) { return adapter_for(id, system)->config_path; }
  ConnectionState state(std::string_view id) {
    // Dereferences the expected state, so a read or parse failure would not come back as a value;
    // tests call this only on files that read.
    return *connection_state(*adapter_for(id, system), system.client());
  }
  FakeSystem system;
};

// A TOML text as toml++ reads it, turned into JSON so that it compares like the JSON files;
// nothing when it does not parse.
std::optional<json> toml_json(std::string_view text) {
  // A parse failure yields nullopt instead of throwing, so callers can tell an unparsable rewrite
  // apart from one that differs.
  toml::parse_result result = toml::parse(text);
  if (!result) return std::nullopt;
  std::stringstream out;
  // toml++ writes the table as JSON text, and nlohmann then parses that text, so TOML and JSON
  // files compare as the same kind of value.
  out << toml::json_formatter(result.table());
  return json::parse(out.str());
}

// What an independent reader makes of a file: JSON files with nlohmann's default parser, the
// TOML file with toml++.
json parsed(const fs::path& path) {
  const std::string text = slurp(path);
  // The extension picks the reader: ".toml" uses toml++ and everything else uses json::parse,
  // which throws on bad JSON and so fails the test.
  if (path.extension() == ".toml") {
    auto value = toml_json(text);
    if (!value) throw std::runtime_error(path.string() + " is not valid TOML");
    return *value;
  }
  return json::parse(text);
}

// The registration this program writes, as the independent readers see it.
json registration(const std::string& client, bool servers) {
  json entry = {
      {"args", {"mcp"}}, {"command", client}, {"env", {{"SYLVANTIC_VURERI_VERSION", "0.1.75"}}}};
  // Only the "servers" section needs a "type" member. The other sections get the three members
  // alone, in nlohmann's sorted key order.
  if (servers) entry["type"] = "stdio";
  return entry;
}

struct Fixture {
  std::string name;
  std::string app;
  std::optional<std::string> before;  // nothing: no file
};

// Files the user wrote, each with other servers and settings that must survive.
std::vector<Fixture> fixtures(const std::string& old_client) {
  const std::string toml_user =
      "model = \"o3\"\n\n[mcp_servers.github]\ncommand = \"gh-mcp\"\nenv = { TOKEN = \"s3cr3t\" "
      "}\n";
  return {
      {"claude without a file", "claude", std::nullopt},
      {"claude with other servers", "claude",
       R"({"globalShortcut": "Ctrl+Space", "mcpServers": {"fs": {"command": "npx", "args": ["-y", "fs", "/home/x"], "env": {"K": "v"}}}, "zeta": [1, 2.5, null]})"},
      {"cursor with an old entry", "cursor",
       R"({"mcpServers": {"sylvantic-office": {"command": ")" + old_client +
           R"(", "args": ["mcp"], "note": "mine"}, "web": {"url": "https://example.invalid/mcp"}}})"},
      {"vscode with inputs", "vscode",
       R"({"inputs": [{"type": "promptString", "id": "key", "password": true}], "servers": {"gh": {"type": "http", "url": "https://example.invalid", "headers": {"Authorization": "Bearer ${input:key}"}}}})"},
      {"toml plain", "codex", toml_user},
      {"toml with carriage returns", "codex",
       "model = \"o3\"\r\n\r\n[mcp_servers.github]\r\ncommand = \"gh\"\r\n"},
      {"toml with the current block", "codex", toml_user + codex_section("CLIENT")},
      {"toml with an old block mid-file", "codex",
       "model = \"o3\"\n" + codex_section(old_client) + "[mcp_servers.github]\ncommand = \"gh\"\n"},
  };
}

// `value` without our registration, for comparing what belongs to the user.
json without_ours(json value, const std::string& section) {
  if (value.contains(section) && value[section].is_object())
    value[section].erase("sylvantic-office");
  return value;
}

TEST(ConnectAiApp, KeepsEverythingTheUserWroteAndParsesIndependently) {
  Machine m;
  const std::string client = m.system.client().string();
  const std::string old_client = (m.system.root / "old" / "Penvora" / "penvora").string();
  // Fixtures are taken by value because the "CLIENT" placeholder is replaced in place below.
  for (Fixture f : fixtures(old_client)) {
    SCOPED_TRACE(f.name);
    const fs::path path = m.config(f.app);
    const bool toml_file = f.app == "codex";
    const std::string section = f.app == "vscode" ? "servers"
                                : toml_file       ? "mcp_servers"
                                                  : "mcpServers";
    // Removing the home directory drops the previous fixture's file and backup, so each fixture
    // starts clean.
    fs::remove_all(m.system.home);
    if (f.before) {
      if (const auto at = f.before->find("CLIENT"); at != std::string::npos) {
        // 6 is the length of "CLIENT".
        f.before->replace(at, 6, client);
      }
      put(path, *f.before);
    }
    // The user's content is captured before connecting, minus any old entry of ours, so that it
    // can be compared after each rewrite.
    const json user = f.before ? without_ours(parsed(path), section) : json::object();

    ASSERT_EQ(connect_ai_app(f.app, m.system), json(nullptr));
    EXPECT_EQ(m.state(f.app), ConnectionState::Connected);
    json after = parsed(path);
    EXPECT_EQ(after[section]["sylvantic-office"], registration(client, f.app == "vscode"));
    EXPECT_EQ(without_ours(after, section).dump(),
              (user.empty() ? json{{section, json::object()}} : user).dump());
    if (toml_file) {
      // Connect removes an existing block wherever it was and appends the current one at the end
      // of the TOML text.
      EXPECT_TRUE(slurp(path).ends_with(codex_section(client)));  // the block moves to the end
    } else {
      // A JSON file is left exactly as render_json prints its own parsed value, so rewriting it
      // again would change nothing.
      EXPECT_EQ(slurp(path), *render_json(json::parse(slurp(path))));  // the rewritten form
    }
    // A backup is made only when a file existed, and it holds the original bytes unchanged.
    EXPECT_EQ(fs::exists(backup_path(path)), f.before.has_value());
    if (f.before) {
      EXPECT_EQ(slurp(backup_path(path)), *f.before);
    }

    // Disconnect removes only our entry and leaves the user's settings and the section in place.
    ASSERT_EQ(disconnect_ai_app(f.app, m.system), json(nullptr));
    EXPECT_EQ(m.state(f.app), ConnectionState::Available);
    after = parsed(path);
    EXPECT_FALSE(after[section].contains("sylvantic-office"));
    EXPECT_EQ(without_ours(after, section).dump(),
              (user.empty() ? json{{section, json::object()}} : user).dump());
  }
}

// A parsed TOML file without our entry's table, and without "mcp_servers" when nothing else is in
// it: what belongs to the user.
json toml_settings(json value) {
  // The "mcp_servers" table is dropped when our entry was its only member, because a TOML file
  // without a block has no such table at all.
  if (value.contains("mcp_servers") && value["mcp_servers"].is_object()) {
    value["mcp_servers"].erase("sylvantic-office");
    if (value["mcp_servers"].empty()) value.erase("mcp_servers");
  }
  return value;
}

// Our entry's table in a parsed TOML file, or null.
json toml_entry(const json& value) {
  const auto servers = value.find("mcp_servers");
  if (servers == value.end() || !servers->is_object()) return nullptr;
  // value() with a null default gives null when our entry is absent, so an absent entry and an
  // unregistered expectation compare equal.
  return servers->value("sylvantic-office", json());
}

TEST(ConnectAiApp, TomlFilesParseAfterEveryRewriteOrStayAsTheyWere) {
  Machine m;
  const fs::path path = m.config("codex");
  const std::string client = m.system.client().string();
  const json ours = registration(client, false);
  // Each TomlCase carries the text before, the expected state, and the expected errors of connect
  // and disconnect (empty when the step succeeds).
  for (const testing::TomlCase& c :
       testing::toml_cases((m.system.root / "old" / "Penvora" / "penvora").string())) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m.system.home);
    put(path, c.before);
    EXPECT_EQ(m.state("codex"), c.state);
    // user is nullopt when the starting text does not parse. `kept` asserts on it, so a case whose
    // input does not parse must not lead to a rewrite.
    const std::optional<json> user = toml_json(c.before);

    // A file that a step wrote parses, keeps every setting of the user and holds our entry
    // exactly when it should.
    const auto kept = [&](bool registered) {
      const std::optional<json> after = toml_json(slurp(path));
      ASSERT_TRUE(after) << slurp(path);
      ASSERT_TRUE(user);
      EXPECT_EQ(toml_settings(*after), toml_settings(*user));
      EXPECT_EQ(toml_entry(*after), registered ? ours : json());
    };
    // A command either answers the expected error and leaves the file byte for byte, or
    // succeeds with a file that `kept` accepts; disconnect may find nothing to remove and write
    // nothing.
    const auto check = [&](std::string_view step, const std::expected<json, std::string>& result,
                           const std::string& error, const std::string& input, bool registered) {
      SCOPED_TRACE(step);
      if (!error.empty()) {
        // A success is turned into the word "success", so that an expected error that did not
        // happen fails the message comparison.
        const std::string answer = result ? std::string("success") : result.error();
        EXPECT_TRUE(testing::is_message(answer, error, path)) << answer << "\nis not " << error;
        EXPECT_EQ(slurp(path), input);
        return;
      }
      ASSERT_TRUE(result) << result.error();
      // A disconnect that finds nothing to remove writes nothing, so the file is only checked when
      // it changed or must now hold our entry.
      if (registered || slurp(path) != input) kept(registered);
    };
    check("disconnect", disconnect_ai_app("codex", m.system), c.disconnect_error, c.before, false);
    EXPECT_NE(m.state("codex"), ConnectionState::Connected);

    // The start-up refresh rewrites a block of ours in place or leaves the file alone.
    put(path, c.before);
    std::ostringstream diagnostics;
    // The refresh either rewrites the block in place or leaves the file as it was. Its diagnostics
    // are collected and not checked here.
    refresh_installed_connections(m.system, diagnostics);
    if (slurp(path) != c.before) {
      SCOPED_TRACE("refresh");
      kept(true);
    }

    // The home directory is cleared again, so the backup checked below can only come from this
    // connect.
    fs::remove_all(m.system.home);
    put(path, c.before);
    const auto connected = connect_ai_app("codex", m.system);
    check("connect", connected, c.connect_error, c.before, true);
    // A failed connect leaves the state it found; a successful one leaves the app connected.
    EXPECT_EQ(m.state("codex"), connected ? ConnectionState::Connected : c.state);
    EXPECT_EQ(fs::exists(backup_path(path)), connected.has_value());
    const std::string after_connect = slurp(path);
    // The second disconnect starts from what connect wrote, so it must remove a freshly written
    // block.
    check("disconnect after connect", disconnect_ai_app("codex", m.system), c.disconnect_error,
          after_connect, false);
    EXPECT_NE(m.state("codex"), ConnectionState::Connected);
  }
}

TEST(ConnectAiApp, WritesAPrettyFileFromScratch) {
  Machine m;
  ASSERT_EQ(connect_ai_app("vscode", m.system), json(nullptr));
  // A new JSON file is printed with two-space indentation, keys in sorted order and a final
  // newline, and vscode's entry carries type "stdio".
  EXPECT_EQ(slurp(m.config("vscode")),
            "{\n  \"servers\": {\n    \"sylvantic-office\": {\n      \"args\": [\n"
            "        \"mcp\"\n      ],\n      \"command\": \"" +
                m.system.client().string() +
                "\",\n      \"env\": {\n        \"SYLVANTIC_VURERI_VERSION\": \"0.1.75\"\n"
                "      },\n      \"type\": \"stdio\"\n    }\n  }\n}\n");
  ASSERT_EQ(connect_ai_app("codex", m.system), json(nullptr));
  // A TOML file written from scratch holds exactly one block and nothing else.
  EXPECT_EQ(slurp(m.config("codex")), codex_section(m.system.client().string()));
}

TEST(ConnectAiApp, RefusesFilesItMustNotRewrite) {
  Machine m;
  struct Case {
    std::string name;
    std::string app;
    std::string before;
    std::string connect_error;              // with {path} for the file's path
    // When this member is set, disconnect fails with the same kind of message. When it is unset,
    // disconnect succeeds without writing.
    std::optional<std::string> disconnect;  // nothing: disconnect succeeds and leaves the file
  };
  const std::string incomplete = "the Penvora connection block is incomplete";
  const Case cases[] = {
      {"JSON with comments", "cursor", "{\n  // mine\n  \"mcpServers\": {}\n}\n",
       "{path} is not valid JSON: key must be a string at line 2 column 3",
       "{path} is not valid JSON: key must be a string at line 2 column 3"},
      {"JSON with a trailing comma", "claude", R"({"mcpServers": {},})",
       "{path} is not valid JSON: trailing comma at line 1 column 19",
       "{path} is not valid JSON: trailing comma at line 1 column 19"},
      {"section not an object", "kimi", R"({"mcpServers": []})",
       "{path} has an incompatible connection section", std::nullopt},
      {"start marker without end", "codex",
       "model = \"o3\"\n" + kStart + "\n[mcp_servers.\"sylvantic-office\"]\n", incomplete,
       incomplete},
      {"hand-written entry", "codex",
       "[mcp_servers.sylvantic-office]\ncommand = \"/usr/bin/penvora\"\nargs = [\"mcp\"]\n",
       "an existing Penvora connection needs attention", std::nullopt},
      {"hand-written quoted entry", "codex",
       "[mcp_servers.\"sylvantic-office\"]\ncommand = \"x\"\n",
       "an existing Penvora connection needs attention", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m.system.home);
    const fs::path path = m.config(c.app);
    put(path, c.before);
    auto fill = [&](std::string text) {
      // Only the first "{path}" is replaced; 6 is its length.
      if (auto at = text.find("{path}"); at != std::string::npos)
        text.replace(at, 6, path.string());
      return text;
    };
    EXPECT_EQ(connect_ai_app(c.app, m.system).error(), fill(c.connect_error));
    auto disconnected = disconnect_ai_app(c.app, m.system);
    if (c.disconnect) {
      EXPECT_EQ(disconnected.error(), fill(*c.disconnect));
    } else {
      EXPECT_TRUE(disconnected) << disconnected.error();
    }
    // No step in these cases writes: the text is unchanged and no backup was made.
    EXPECT_EQ(slurp(path), c.before);
    EXPECT_FALSE(fs::exists(backup_path(path)));
  }
}

TEST(ConnectAiApp, ChecksTheApplicationAndTheClient) {
  Machine m;
  EXPECT_EQ(connect_ai_app("Claude", m.system).error(), "unsupported AI app: Claude");
  m.system.present.clear();
  // The installed check uses the display name in its message.
  EXPECT_EQ(connect_ai_app("codex", m.system).error(), "ChatGPT / Codex is not installed");
  // Disconnect does not ask whether the application is installed.
  put(m.config("codex"), codex_section("/x/penvora"));
  // Disconnect removes the whole block, markers included, and a file that held only the block is
  // left empty.
  EXPECT_EQ(disconnect_ai_app("codex", m.system), json(nullptr));
  EXPECT_EQ(slurp(m.config("codex")), "");

  // A JSON entry that points at another program is removed all the same; the section stays.
  put(m.config("cursor"), R"({"mcpServers": {"sylvantic-office": {"command": "/other/tool"}}})");
  EXPECT_EQ(disconnect_ai_app("cursor", m.system), json(nullptr));
  // The emptied section is kept, printed in the rewritten form.
  EXPECT_EQ(slurp(m.config("cursor")), "{\n  \"mcpServers\": {}\n}\n");
  // Nothing to remove: nothing is written.
  EXPECT_EQ(disconnect_ai_app("cursor", m.system), json(nullptr));
  // The backup still holds the file as it was before the first disconnect, which shows that the
  // second disconnect wrote nothing.
  EXPECT_EQ(slurp(backup_path(m.config("cursor"))),
            R"({"mcpServers": {"sylvantic-office": {"command": "/other/tool"}}})");
}

TEST(ConnectAiApp, KeepsTablesAddedInsideTheBlock) {
  Machine m;
  const std::string text = "a = 1\n" + kStart +
                           "\n[mcp_servers.\"sylvantic-office\"]\ncommand = \"/x/penvora\"\n" +
                           "[profiles.fast]\nmodel = \"mini\"\n" + kEnd + "\n[tools]\nweb = true\n";
  put(m.config("codex"), text);
  ASSERT_EQ(disconnect_ai_app("codex", m.system), json(nullptr));
  // Disconnect drops the markers and our table but keeps "[profiles.fast]", which the user had
  // placed between them, at the block's old position.
  EXPECT_EQ(slurp(m.config("codex")),
            "a = 1\n[profiles.fast]\nmodel = \"mini\"\n[tools]\nweb = true\n");
}

// ---- Start-up refresh --------------------------------------------------------------------------

struct Refresh {
  // Runs one refresh and returns what it reported. An empty string means that no app failed.
  std::string run() {
    std::ostringstream out;
    refresh_installed_connections(m.system, out);
    return out.str();
  }
  Machine m;
};

TEST(Refresh, FollowsAMovedClientAndTheStateShowsIt) {
  Refresh r;
  ASSERT_EQ(connect_ai_app("cursor", r.m.system), json(nullptr));
  ASSERT_EQ(connect_ai_app("codex", r.m.system), json(nullptr));
  ASSERT_EQ(connect_ai_app("vscode", r.m.system), json(nullptr));
  auto list_state = [&](std::string_view id) {
    const json listed = *list_ai_apps(r.m.system);
    for (const json& app : listed)
      if (app["id"] == id) return app["state"].get<std::string>();
    return std::string("absent");
  };
  EXPECT_EQ(list_state("cursor"), "connected");

  // The program moves to another folder named after the product.
  r.m.system.install(r.m.system.root / "new" / "Penvora");
  for (const char* id : {"cursor", "codex", "vscode"})
    EXPECT_EQ(list_state(id), "needs-attention") << id;

  // The refresh reports nothing and updates the TOML block and both JSON entries to the new client
  // path.
  EXPECT_EQ(r.run(), "");
  const std::string client = r.m.system.client().string();
  for (const char* id : {"cursor", "codex", "vscode"}) EXPECT_EQ(list_state(id), "connected") << id;
  EXPECT_EQ(parsed(r.m.config("codex"))["mcp_servers"]["sylvantic-office"]["command"], client);

  // A second run finds nothing to do and writes nothing.
  fs::remove(backup_path(r.m.config("cursor")));
  EXPECT_EQ(r.run(), "");
  EXPECT_FALSE(fs::exists(backup_path(r.m.config("cursor"))));
}

// Connecting, refreshing and disconnecting rewrite a JSON file from its value, and every number
// comes back as the file wrote it: digits past 64 bits, zeros after the point, exponents.
TEST(Refresh, EveryRewriteKeepsTheNumbersAsTheFileWroteThem) {
  Refresh r;
  const fs::path path = r.m.config("cursor");
  const std::string before =
      R"({"telemetryId": 123456789012345678901234567890, "ratio": 1.10, "limits": {"max": 1e5, )"
      R"("neg": -0, "list": [18446744073709551616, 2.50E-3, 7]}, "mcpServers": {"db": )"
      R"({"command": "db", "env": {"PORT": 5432}, "timeout": 30.0}}})";
  // The file as rewritten, with `entry` as the lines of our registration (or none).
  const auto rewritten = [](const std::string& entry) {
    // Keys come out in sorted order, so our entry follows "db" inside "mcpServers", and each
    // number keeps the exact digits it was written with.
    return "{\n"
           "  \"limits\": {\n"
           "    \"list\": [\n"
           "      18446744073709551616,\n"
           "      2.50E-3,\n"
           "      7\n"
           "    ],\n"
           "    \"max\": 1e5,\n"
           "    \"neg\": -0\n"
           "  },\n"
           "  \"mcpServers\": {\n"
           "    \"db\": {\n"
           "      \"command\": \"db\",\n"
           "      \"env\": {\n"
           "        \"PORT\": 5432\n"
           "      },\n"
           "      \"timeout\": 30.0\n"
           "    }" +
           entry +
           "\n"
           "  },\n"
           "  \"ratio\": 1.10,\n"
           "  \"telemetryId\": 123456789012345678901234567890\n"
           "}\n";
  };
  const auto entry = [](const fs::path& client) {
    return ",\n"
           "    \"sylvantic-office\": {\n"
           "      \"args\": [\n"
           "        \"mcp\"\n"
           "      ],\n"
           "      \"command\": \"" +
           client.string() +
           "\",\n"
           "      \"env\": {\n"
           "        \"SYLVANTIC_VURERI_VERSION\": \"0.1.75\"\n"
           "      }\n"
           "    }";
  };
  put(path, before);

  ASSERT_EQ(connect_ai_app("cursor", r.m.system), json(nullptr));
  const std::string connected = rewritten(entry(r.m.system.client()));
  EXPECT_EQ(slurp(path), connected);
  EXPECT_EQ(slurp(backup_path(path)), before);
  // A second connect replaces the backup with the first one's file, which still holds them.
  ASSERT_EQ(connect_ai_app("cursor", r.m.system), json(nullptr));
  EXPECT_EQ(slurp(path), connected);
  EXPECT_EQ(slurp(backup_path(path)), connected);

  r.m.system.install(r.m.system.root / "new" / "Penvora");
  // After the move, the refresh changes only our command path, and every number in the file stays
  // as written.
  EXPECT_EQ(r.run(), "");
  EXPECT_EQ(slurp(path), rewritten(entry(r.m.system.client())));

  ASSERT_EQ(disconnect_ai_app("cursor", r.m.system), json(nullptr));
  // Disconnect removes only our entry, leaving "db" as the section's only member.
  EXPECT_EQ(slurp(path), rewritten(""));
}

TEST(Refresh, RewritesOnlyRegistrationsItFullyRecognises) {
  Refresh r;
  const std::string client = r.m.system.client().string();
  const std::string old_client = (r.m.system.root / "old" / "Penvora" / "penvora").string();
  // An entry of an older install: its command lives in a "Penvora" folder, its version is older,
  // and it has an extra env variable and an extra member, both of which must be kept.
  const json old_entry = {{"command", old_client},
                          {"args", {"mcp"}},
                          {"env", {{"SYLVANTIC_VURERI_VERSION", "0.1.2"}, {"EXTRA", "kept"}}},
                          {"note", "kept"}};
  auto with = [&](const char* key, json value) {
    json entry = old_entry;
    entry[key] = std::move(value);
    return entry;
  };
  json updated = old_entry;
  updated["command"] = client;
  // A refresh sets the command to the current client and the version to "0.1.75", and leaves every
  // other member as it was.
  updated["env"]["SYLVANTIC_VURERI_VERSION"] = "0.1.75";
  json no_env = old_entry;
  no_env.erase("env");
  json no_env_updated = no_env;
  no_env_updated["command"] = client;
  // An entry without env gains one holding only the version.
  no_env_updated["env"] = {{"SYLVANTIC_VURERI_VERSION", "0.1.75"}};
  struct Case {
    std::string name;
    std::string app;
    json entry;
    json expected;  // the entry after the refresh
  };
  const Case cases[] = {
      {"owned by folder name", "cursor", old_entry, updated},
      {"bundle layout", "claude",
       with("command", "/Applications/Penvora.app/Contents/MacOS/penvora"), updated},
      {"no env", "kimi", no_env, no_env_updated},
      {"relative command", "cursor", with("command", "Penvora/penvora"),
       with("command", "Penvora/penvora")},
      {"other file name", "cursor", with("command", "/opt/Penvora/penvora-old"),
       with("command", "/opt/Penvora/penvora-old")},
      {"other folder", "cursor", with("command", "/opt/penvora/penvora"),
       with("command", "/opt/penvora/penvora")},
      {"more args", "cursor", with("args", {"mcp", "-v"}), with("args", {"mcp", "-v"})},
      {"env not an object", "cursor", with("env", "x"), with("env", "x")},
      {"servers without type", "vscode", old_entry, old_entry},
      {"servers with type", "vscode", with("type", "stdio"),
       [&] {
         json e = updated;
         e["type"] = "stdio";
         return e;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(r.m.system.home);
    const std::string section = c.app == "vscode" ? "servers" : "mcpServers";
    const json root = {{section, {{"sylvantic-office", c.entry}, {"keep", {{"command", "k"}}}}},
                       {"theme", "dark"}};
    put(r.m.config(c.app), root.dump());
    EXPECT_EQ(r.run(), "");
    json after = json::parse(slurp(r.m.config(c.app)));
    EXPECT_EQ(after[section]["sylvantic-office"], c.expected);
    after[section].erase("sylvantic-office");
    EXPECT_EQ(after, (json{{section, {{"keep", {{"command", "k"}}}}}, {"theme", "dark"}}));
    // Only a changed entry is written, and only a write leaves a backup.
    EXPECT_EQ(fs::exists(backup_path(r.m.config(c.app))), c.expected != c.entry);
  }
}

TEST(Refresh, RewritesRecognisedTomlBlocksInPlace) {
  Refresh r;
  const std::string client = r.m.system.client().string();
  const std::string old_client = (r.m.system.root / "old" / "Penvora" / "penvora").string();
  const std::string header = "[mcp_servers.\"sylvantic-office\"]";
  const std::string command = "command = \"" + old_client + "\"";
  const std::string args = "args = [\"mcp\"]";
  // Builds a block between the markers from `lines`, all ending with `eol`, which lets the
  // carriage-return case share the other cases' lines.
  auto block = [&](std::vector<std::string> lines, std::string eol = "\n") {
    std::string text = kStart + eol;
    for (const std::string& line : lines) text += line + eol;
    return text + kEnd + eol;
  };
  const std::string fresh = codex_section(client);
  const std::string before = "model = \"o3\"\n";
  const std::string after = "[tools]\nweb = true\n";
  struct Case {
    std::string name;
    std::string block;
    bool rewritten;
  };
  const Case cases[] = {
      {"four lines", block({header, command, args}), true},
      {"older version",
       block({header, command, args, "env = { SYLVANTIC_VURERI_VERSION = \"0.1.2\" }"}), true},
      {"pre-release version",
       block({header, command, args, "env = { SYLVANTIC_VURERI_VERSION = \"1.0.0-rc.1+b7\" }"}),
       true},
      {"carriage returns", block({header, command, args}, "\r\n"), true},
      {"empty version", block({header, command, args, "env = { SYLVANTIC_VURERI_VERSION = \"\" }"}),
       false},
      {"version with a space",
       block({header, command, args, "env = { SYLVANTIC_VURERI_VERSION = \"0 1\" }"}), false},
      {"indented line", block({header, "  " + command, args}), false},
      {"trailing comment", block({header, args + " # mine", command}), false},
      {"other folder", block({header, "command = \"/opt/other/penvora\"", args}), false},
      {"current", fresh, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(r.m.system.home);
    put(r.m.config("codex"), before + c.block + after);
    EXPECT_EQ(r.run(), "");
    const std::string text = slurp(r.m.config("codex"));
    EXPECT_EQ(text, before + (c.rewritten ? fresh : c.block) + after);
    EXPECT_EQ(fs::exists(backup_path(r.m.config("codex"))), c.rewritten);
    // The user's table after the block still parses, whether or not the block was rewritten.
    EXPECT_EQ(parsed(r.m.config("codex"))["tools"]["web"], true);
  }

  // Tables added inside the block follow the new end marker.
  fs::remove_all(r.m.system.home);
  put(r.m.config("codex"), kStart + "\n" + header + "\n" + command + "\n" + args +
                               "\n[extra]\nk = 1\n" + kEnd + "\nz = 0\n");
  EXPECT_EQ(r.run(), "");
  // A table that sat inside the old block is moved to just after the new end marker, ahead of what
  // followed the block.
  EXPECT_EQ(slurp(r.m.config("codex")), fresh + "[extra]\nk = 1\nz = 0\n");
}

TEST(Refresh, ReportsEachFailureAndGoesOn) {
  Refresh r;
  const std::string old_client = (r.m.system.root / "old" / "Penvora" / "penvora").string();
  put(r.m.config("codex"), "x = 1\n" + kStart + "\n");
  put(r.m.config("claude"), "{oops");
  put(r.m.config("kimi-code"), R"({"mcpServers": {"sylvantic-office": {"command": ")" + old_client +
                                   R"(", "args": ["mcp"]}}})");
  // With nothing present, the refresh still reaches every file, so installation does not gate it.
  r.m.system.present.clear();  // refreshed whether installed or not
  EXPECT_EQ(
      r.run(),
      "AI connection refresh: Claude Desktop: " + r.m.config("claude").string() +
          " is not valid JSON: key must be a string at line 1 column 2\n"
          "AI connection refresh: ChatGPT / Codex: the Penvora connection block is incomplete\n");
  // kimi-code is refreshed although the two apps before it failed.
  EXPECT_EQ(r.m.state("kimi-code"), ConnectionState::Connected);
  // The incomplete block is left as it was.
  EXPECT_EQ(slurp(r.m.config("codex")), "x = 1\n" + kStart + "\n");

  put(r.m.config("codex"), "x = \"\xFF\"\n");
  fs::remove(r.m.config("claude"));
  // The UTF-8 failure is reported without the file path that connection_state puts in front of it.
  EXPECT_EQ(r.run(),
            "AI connection refresh: ChatGPT / Codex: stream did not contain valid UTF-8\n");

  fs::remove(r.m.system.client());
  // Without the client, the refresh reports one line with the lookup error and none for any app.
  EXPECT_EQ(r.run(), "AI connection refresh: penvora is not beside the app at " +
                         r.m.system.exe->parent_path().string() +
                         ". A packaged build ships it as a sidecar.\n");
}

TEST(Refresh, NeverLosesAnEntryWhileCommandsRun) {
  Refresh r;
  const fs::path cursor = r.m.config("cursor");
  const fs::path codex = r.m.config("codex");
  const std::string old_client = (r.m.system.root / "old" / "Penvora" / "penvora").string();
  put(cursor, R"({"mcpServers": {"mine": {"command": "m"}}})");
  put(codex, "[mcp_servers.mine]\ncommand = \"m\"\n");
  // 40 rounds give the refresh thread many chances to overlap with the connects on the same two
  // files.
  for (int round = 0; round < 40; ++round) {
    // Each round starts from a registration of an older install, which the refresh rewrites
    // while the user connects the same applications.
    put(cursor, R"({"mcpServers": {"mine": {"command": "m"}, "sylvantic-office": {"command": ")" +
                    old_client + R"(", "args": ["mcp"]}}})");
    put(codex, "[mcp_servers.mine]\ncommand = \"m\"\n" + codex_section(old_client));
    // The refresh runs on its own thread while this thread connects the same apps, so their writes
    // may interleave in any order.
    std::thread refresh([&] { r.run(); });
    EXPECT_EQ(connect_ai_app("codex", r.m.system), json(nullptr));
    EXPECT_EQ(connect_ai_app("cursor", r.m.system), json(nullptr));
    refresh.join();
    const json json_file = parsed(cursor);
    const json toml_file = parsed(codex);
    // Whatever order the writes took, each file parses, keeps the user's "mine" server and is
    // connected.
    ASSERT_EQ(json_file["mcpServers"]["mine"]["command"], "m");
    ASSERT_EQ(toml_file["mcp_servers"]["mine"]["command"], "m");
    ASSERT_EQ(r.m.state("cursor"), ConnectionState::Connected);
    ASSERT_EQ(r.m.state("codex"), ConnectionState::Connected);
  }
}

TEST(OwnedCommand, AcceptsCopiesOfThisProgramOnly) {
  struct Case {
    std::string existing;
    std::string current;
    bool owned;
  };
  const Case cases[] = {
      {"/opt/Penvora/penvora", "/opt/Penvora/penvora", true},
      {"//opt/./Penvora//penvora/", "/opt/Penvora/penvora", true},
      {"/usr/local/bin/penvora", "/usr/local/bin/penvora", true},
      {"/old/Penvora/penvora", "/new/place/penvora", true},
      {"/Applications/Penvora.app/Contents/MacOS/penvora", "/opt/x/penvora", true},
      {"/Applications/Other.app/Contents/MacOS/penvora", "/opt/x/penvora", false},
      {"/old/penvora-dir/penvora", "/new/place/penvora", false},
      {"/old/penvora/penvora", "/new/place/penvora", false},
      {"/old/Penvora/penvora-bin", "/new/place/penvora", false},
      {"Penvora/penvora", "/new/place/penvora", false},
      {"/opt/Penvora/../penvora", "/opt/penvora", false},
      {"/", "/", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(owned_command(c.existing, c.current), c.owned) << c.existing;
}

// ---- Texts for agents
// ----------------------------------------------------------------------------

TEST(SkillText, QuotesTheClientForAPosixShell) {
  FakeSystem system;
  // A folder name holding a single quote and a space tests the shell quoting of the client path.
  system.install(system.root / "My Apps" / "o'neil" / "Penvora");
  const std::string client = system.client().string();
  std::string quoted = "'" + client + "'";
  // Inside single quotes, each embedded quote becomes '\'' (close, escaped quote, reopen); 6 is
  // the length of "o'neil".
  quoted.replace(quoted.find("o'neil"), 6, "o'\\''neil");

  const std::string text = *vureri_skill_text(system);
  EXPECT_TRUE(text.starts_with("# Penvora \xE2\x80\x94 how to open, read and edit documents\n"));
  // Every placeholder in the template is filled, so neither "{app}" nor "{invocation}" remains.
  EXPECT_EQ(text.find("{app}"), std::string::npos);
  EXPECT_EQ(text.find("{invocation}"), std::string::npos);
  std::size_t count = 0;
  for (std::size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1))
    ++count;
  // The quoted client path appears exactly five times in the text.
  EXPECT_EQ(count, 5u);
  EXPECT_THAT(text, ::testing::HasSubstr("\n    " + quoted +
                                         " status --compact --client <agent-id[/version]>\n"));
  EXPECT_TRUE(text.ends_with("\n"));
  // The command table offers only what the client accepts: its `open` takes no access option.
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "\n| `open --path <file>` | Open a supported artifact in a new tab |\n"));
  EXPECT_EQ(text.find("--access"), std::string::npos);
  EXPECT_EQ(shell_quoted("/home/o'neil/bin/penvora"), "'/home/o'\\''neil/bin/penvora'");

  // The connect command is the client path followed by " mcp", without shell quoting.
  EXPECT_EQ(*ai_connect_command(system), client + " mcp");

  fs::remove(system.client());
  // Without the client, both texts fail with the same message that cli_binary gives.
  const std::string missing = cli_binary(system).error();
  EXPECT_EQ(vureri_skill_text(system).error(), missing);
  EXPECT_EQ(ai_connect_command(system).error(), missing);
}

}  // namespace
}  // namespace ai_connect
