#pragma once
// The capabilities of the program and the permission table that follows from them: which framework
// command (a core module's or a plugin's, named like the ipc address "window.close" or
// "fs.read_file") each window may call. The definitions are constant data compiled into the
// program; `compiled_in()` resolves them once per process and the table never changes afterwards.
// The program's own commands are not in the table: the dispatcher admits them from every window.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webview/command.h"

namespace permissions {

// ---- definitions ----------------------------------------------------------------------------

// One permission of a group. An empty command list with scope values (or none) makes a permission
// that only adds to the group's global scope.
struct Permission {
  std::string id;  // without the group: "allow-read-file"
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> scope_allow;
  std::vector<std::string> scope_deny;
  std::vector<std::string> platforms;  // empty: every platform
};

// A named list of permission references ("allow-open", or "event:default" in another group).
struct PermissionSet {
  std::string id;
  std::vector<std::string> permissions;
};

// The definitions of one core module or plugin. Every command gets the two generated permissions
// "allow-<command>" and "deny-<command>" (underscores become dashes), unless `permissions` defines
// one of that identifier itself.
struct Group {
  std::string key;  // "window", "fs", and "core" for the set of every core module's default
  bool core = false;
  std::vector<std::string> commands;
  std::vector<std::string> default_set;
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;
};

struct Capability {
  std::string identifier;
  std::string description;
  std::optional<std::vector<std::string>> remote;
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;  // "<group>:<permission or set>"
  std::optional<std::vector<std::string>> platforms;
};

// ---- the resolved table ----------------------------------------------------------------------

struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool operator==(const Scope&) const = default;
};

struct GrantEntry {
  // The program's own pages when unset; otherwise one remote URL pattern.
  std::optional<std::string> remote;
  std::vector<std::string> windows;  // sorted, without repeats
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope;
  bool operator==(const GrantEntry&) const = default;
};

struct Table {
  std::map<std::string, std::vector<GrantEntry>> allowed;
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;
  bool has_app_entry = false;
  // Which keys belong to a core module (the rest are plugin commands).
  std::map<std::string, bool> core_groups;
};

// The framework's definitions compiled into the program: the fourteen groups.
[[nodiscard]] const std::vector<Group>& framework_groups();
// The program's capabilities, in the order of the configuration: `desktop`, then the inline one.
[[nodiscard]] const std::vector<Capability>& program_capabilities();

// Resolves `capabilities` against `groups` for Linux. Fails on a reference to an unknown group,
// permission or set, naming it.
[[nodiscard]] std::expected<Table, std::string> resolve(std::span<const Group> groups,
                                                        std::span<const Capability> capabilities);

// The program's table, resolved from the compiled-in data on first use (start-up). A failure here
// is a fault of the compiled-in data and stops the program.
[[nodiscard]] const Table& compiled_in();

// Whole-text glob match, case-sensitive; "*" matches any run of characters, including none.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

struct Caller {
  std::string window;
  std::string webview;
  std::string origin;  // the page's origin; the program's own pages have kAppOrigin
};

// Admits or refuses one call of `key` ("window.close"): a denied entry whose context matches
// refuses; otherwise the allowed entries whose context matches and whose window patterns match
// the window label (or web-view patterns the web-view label) admit. Answers the admitting entries.
[[nodiscard]] std::expected<std::vector<GrantEntry>, std::string> admit(const Table& table,
                                                                        std::string_view key,
                                                                        const Caller& caller);

// The admission hook for the webview layer: every core and plugin command passes `admit` on the
// compiled-in table; a command of a kind its group does not have is refused too.
[[nodiscard]] wv::AdmissionHook admission_hook(const Table& table);

}  // namespace permissions
