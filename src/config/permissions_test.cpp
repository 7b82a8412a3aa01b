/*
 * Checks the compiled-in table against counts and entries derived by hand from the definitions,
 * then admission by window label and origin, the hook's check of command kind and event delivery
 * through wv::may_hear_events. A small synthetic group exercises the resolver's handling of deny,
 * platforms, scopes, self-referencing sets and unknown references. The compiled-in tests all share
 * compiled_in's single table, and glob cases close the file.
 */
#include "config/permissions.h"

#include <gtest/gtest.h>

#include <map>

namespace permissions {
namespace {

// Origin given as the program's own pages; local grants admit it only if wv::is_app_origin accepts
// it.
const std::string kApp = "app://localhost";

TEST(PermissionTable, ResolvesToTheProgramsKeysAndCounts) {
  const Table& table = compiled_in();
  // 123 is the sum of the per-group counts below; the core group adds no key because it has no
  // commands.
  EXPECT_EQ(table.allowed.size(), 123u);
  std::map<std::string, int> per_group;
  for (const auto& [key, entries] : table.allowed) per_group[key.substr(0, key.find('.'))]++;
  // fs has 14: seven commands from its default set, write_file, open, write and stat from desktop,
  // and fstat, read and seek from the second capability. window has 37: 28 queries plus the nine
  // changing commands desktop names.
  std::map<std::string, int> expected = {
      {"app", 8},     {"dialog", 3},  {"event", 4},   {"fs", 14},       {"image", 5},
      {"menu", 22},   {"path", 8},    {"process", 1}, {"resources", 1}, {"tray", 12},
      {"updater", 4}, {"webview", 4}, {"window", 37}};
  EXPECT_EQ(per_group, expected);
  // No capability names a deny permission and no permission has both commands and scope values;
  // fs's global scope exists but is empty, because its two scope parts list no paths.
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  ASSERT_EQ(table.global_scopes.size(), 1u);
  EXPECT_EQ(table.global_scopes.at("fs"), Scope{});
  EXPECT_FALSE(table.has_app_entry);
}

TEST(PermissionTable, EntriesCarryTheGrantingCapabilitysWindows) {
  const Table& table = compiled_in();
  // Windows appear sorted, so "document-*" precedes "main".
  const GrantEntry both{std::nullopt, {"document-*", "main"}, {}, std::nullopt};
  const GrantEntry main_only{std::nullopt, {"main"}, {}, std::nullopt};
  std::vector<std::string> main_only_keys;
  for (const auto& [key, entries] : table.allowed) {
    bool all_main = std::all_of(entries.begin(), entries.end(),
                                [&](const GrantEntry& e) { return e == main_only; });
    if (all_main) main_only_keys.push_back(key);
  }
  // Only the second capability grants these three; fs.open also comes from desktop through
  // allow-write-file, so it is not main-only.
  EXPECT_EQ(main_only_keys, (std::vector<std::string>{"fs.fstat", "fs.read", "fs.seek"}));

  // One entry per grant: open from each capability, read_file and is_maximized twice from desktop.
  EXPECT_EQ(table.allowed.at("fs.open"), (std::vector<GrantEntry>{both, main_only}));
  // Two references reaching the same command each add an entry: fs:default and fs:allow-read-file
  // here, core:default and window:allow-is-maximized below.
  EXPECT_EQ(table.allowed.at("fs.read_file"), (std::vector<GrantEntry>{both, both}));
  EXPECT_EQ(table.allowed.at("window.is_maximized"), (std::vector<GrantEntry>{both, both}));
  EXPECT_EQ(table.allowed.at("window.close"), (std::vector<GrantEntry>{both}));
}

TEST(PermissionTable, AdmissionByWindowAndOrigin) {
  const Table& table = compiled_in();
  struct Case {
    const char* key;
    const char* window;
    std::string origin;
    bool admitted;
  };
  // Commands defined but never granted (window.destroy, process.exit, fs.copy_file) are refused;
  // "document-" matches because the star matches nothing, while "Document-3" and "mainx" fail
  // because matching is case-sensitive and whole-text. Non-app origins are refused since every
  // grant here is local.
  const Case cases[] = {
      {"event.listen", "presentation-audience", kApp, false},
      {"event.listen", "main", kApp, true},
      {"window.destroy", "main", kApp, false},
      {"window.create", "main", kApp, false},
      {"window.set_title", "main", kApp, false},
      {"webview.create_webview_window", "main", kApp, false},
      {"process.exit", "main", kApp, false},
      {"process.restart", "main", kApp, true},
      {"fs.read", "document-3", kApp, false},
      {"fs.seek", "document-3", kApp, false},
      {"fs.open", "document-3", kApp, true},
      {"fs.read_file", "document-3", kApp, true},
      {"fs.read", "main", kApp, true},
      {"fs.read_file", "document-", kApp, true},
      {"fs.read_file", "document-x", kApp, true},
      {"fs.read_file", "Document-3", kApp, false},
      {"fs.read_file", "mainx", kApp, false},
      {"dialog.message", "main", kApp, true},
      {"fs.read_file", "main", "https://tavrex.com", false},
      {"window.close", "main", "", false},
      {"fs.copy_file", "main", kApp, false},
      {"no.such_command", "main", kApp, false},
  };
  for (const auto& c : cases) {
    // The window label doubles as the web-view label, as in admission_hook.
    auto result = admit(table, c.key, Caller{c.window, c.window, c.origin});
    EXPECT_EQ(result.has_value(), c.admitted) << c.key << " from " << c.window << " " << c.origin;
  }
  auto refused = admit(table, "process.exit", Caller{"main", "main", kApp});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "process.exit not allowed on window \"main\"");
}

TEST(PermissionTable, HookChecksTheCommandKindOfTheGroup) {
  auto hook = admission_hook(compiled_in());
  EXPECT_TRUE(hook({wv::CommandKind::core, "window.close", "main", kApp}));
  EXPECT_TRUE(hook({wv::CommandKind::plugin, "fs.read_file", "main", kApp}));
  EXPECT_FALSE(hook({wv::CommandKind::plugin, "window.close", "main", kApp}));
  EXPECT_FALSE(hook({wv::CommandKind::core, "fs.read_file", "main", kApp}));
  // labels has no dot, so it is refused before any group lookup.
  EXPECT_FALSE(hook({wv::CommandKind::core, "labels", "main", kApp}));
}

TEST(PermissionTable, EventsReachOnlyWindowsAdmittedToListen) {
  auto hook = admission_hook(compiled_in());
  EXPECT_TRUE(wv::may_hear_events(hook, "main", "app://localhost/index.html"));
  EXPECT_TRUE(wv::may_hear_events(hook, "document-3", "app://localhost/index.html"));
  // presentation-audience matches no capability's windows and a non-app origin matches no local
  // grant, so these are refused.
  EXPECT_FALSE(wv::may_hear_events(hook, "presentation-audience",
                                   "about:blank#zel-office-presentation-audience"));
  EXPECT_FALSE(wv::may_hear_events(hook, "presentation-audience", "app://localhost/index.html"));
  EXPECT_FALSE(wv::may_hear_events(hook, "main", "http://127.0.0.1:8080/"));
}

TEST(PermissionResolver, DeniesFirstPlatformsScopesAndUnknownReferences) {
  // x:default yields allow-a, the macOS-only permission (dropped on Linux), scoped and globals.
  std::vector<Group> groups = {
      {"x", false, {"a", "b"}, {"allow-a", "only-mac", "scoped", "globals"}, {}, {}}};
  groups[0].permissions = {Permission{"only-mac", {"b"}, {}, {}, {}, {"macos"}},
                           Permission{"scoped", {"b"}, {}, {"/s/**"}, {}, {}},
                           Permission{"globals", {}, {}, {"/g"}, {"/g/no"}, {}}};
  groups[0].sets = {PermissionSet{"loop", {"loop", "allow-a"}}};

  Capability cap;
  cap.identifier = "c";
  cap.windows = {"w", "w", "a*"};
  cap.remote = std::vector<std::string>{"https://*.example.org/*"};
  cap.permissions = {"x:default", "x:deny-a", "x:loop"};
  auto table = resolve(groups, std::vector<Capability>{cap});
  ASSERT_TRUE(table) << table.error();
  // Two contexts (local and the remote pattern) for each grant; the mac-only grant is dropped.
  ASSERT_EQ(table->allowed.at("x.a").size(), 4u);
  EXPECT_EQ(table->allowed.at("x.a")[0].windows, (std::vector<std::string>{"a*", "w"}));
  ASSERT_EQ(table->allowed.at("x.b").size(), 2u);
  // scoped is the first permission with scope values, so it takes id 0.
  EXPECT_EQ(table->allowed.at("x.b")[0].scope, std::optional<std::uint64_t>(0));
  EXPECT_EQ(table->command_scopes.at(0), (Scope{{"/s/**"}, {}}));
  EXPECT_EQ(table->global_scopes.at("x"), (Scope{{"/g"}, {"/g/no"}}));
  // The denied entry wins over every allowed one.
  EXPECT_FALSE(admit(*table, "x.a", Caller{"w", "w", kApp}));
  // abc matches "a*" and the origin matches the remote pattern.
  EXPECT_TRUE(admit(*table, "x.b", Caller{"abc", "abc", "https://docs.example.org/x"}));
  EXPECT_FALSE(admit(*table, "x.b", Caller{"abc", "abc", "https://example.com/"}));

  cap.permissions = {"x:allow-c"};
  auto unknown = resolve(groups, std::vector<Capability>{cap});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "capability c: unknown permission x:allow-c");
}

TEST(PermissionResolver, GlobMatchesWholeLabels) {
  EXPECT_TRUE(glob_match("document-*", "document-"));
  EXPECT_TRUE(glob_match("document-*", "document-18446744073709551615"));
  EXPECT_FALSE(glob_match("document-*", "xdocument-1"));
  EXPECT_TRUE(glob_match("*a*b", "xxaxxbab"));
  // Fails because the text ends in a, which no final b can match.
  EXPECT_FALSE(glob_match("*a*b", "xxaxxba"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_FALSE(glob_match("main", "Main"));
}

}  // namespace
}  // namespace permissions
