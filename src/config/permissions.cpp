/*
 * Builds the framework's permission definitions and the program's capabilities as constant data.
 * Resolves them into a Table of allowed and denied grant entries keyed "group.command", then
 * answers admission questions from that table. resolve walks each capability in order through one
 * Resolver: its expand follows a reference through default sets, named sets, defined permissions
 * and generated allow-/deny- permissions, and add fans each resulting command out over the
 * capability's contexts. compiled_in resolves the compiled-in data once per process.
 * admission_hook wraps admit for the webview layer after checking that a command's group exists
 * and is of the caller's kind, and holds the table by reference, so the table must outlive the
 * hook.
 */
#include "config/permissions.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <set>

#include "common/try.h"
#include "webview/ipc.h"

namespace permissions {

namespace {

// Turns a command name into its permission-identifier form, e.g. "read_text_file" becomes
// "read-text-file"; expand relies on the same mapping to recognise generated identifiers.
std::string dashed(std::string text) {
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

// Builds a permission that grants the listed commands with no scope values and no platform limit,
// for an identifier that must cover several commands at once.
Permission allow_only(std::string id, std::vector<std::string> commands) {
  Permission p;
  p.id = std::move(id);
  p.allow = std::move(commands);
  return p;
}

// Gives each command's generated allow identifier, e.g. {"read_dir"} gives {"allow-read-dir"}, so
// a default set can name them without spelling each out.
std::vector<std::string> allow_ids(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& command : commands) out.push_back("allow-" + dashed(command));
  return out;
}

// The framework's own definitions. The commands listed first in each group are the ones its default
// set admits; the rest exist so that a capability could name them, and this program names few.
std::vector<Group> make_groups() {
  // Each Group below is aggregate-initialised in field order: key, core flag, commands, default
  // set, defined permissions, named sets. Groups with core true are the core modules; the rest are
  // plugins, which admission_hook tells apart by request kind.
  std::vector<Group> groups;

  std::vector<std::string> app_default = {
      "bundle_type",       "identifier",       "name",
      "register_listener", "remove_listener",  "supports_multiple_windows",
      "version",           "framework_version"};
  // The default list serves both as the first commands and as the source of the default set; the
  // extras appended afterwards are commands, so their allow-/deny- identifiers resolve, but no
  // default set grants them.
  Group app{"app", true, app_default, allow_ids(app_default), {}, {}};
  for (const char* extra : {"app_show", "app_hide", "default_window_icon", "set_app_theme"})
    app.commands.push_back(extra);
  groups.push_back(std::move(app));

  std::vector<std::string> event = {"emit", "emit_to", "listen", "unlisten"};
  groups.push_back({"event", true, event, allow_ids(event), {}, {}});

  std::vector<std::string> image = {"from_bytes", "from_path", "new", "rgba", "size"};
  groups.push_back({"image", true, image, allow_ids(image), {}, {}});

  std::vector<std::string> menu = {"new",
                                   "create_default",
                                   "get",
                                   "items",
                                   "append",
                                   "prepend",
                                   "insert",
                                   "remove",
                                   "remove_at",
                                   "popup",
                                   "text",
                                   "set_text",
                                   "is_enabled",
                                   "set_enabled",
                                   "is_checked",
                                   "set_checked",
                                   "set_accelerator",
                                   "set_icon",
                                   "set_as_app_menu",
                                   "set_as_window_menu",
                                   "set_as_help_menu_for_nsapp",
                                   "set_as_windows_menu_for_nsapp"};
  groups.push_back({"menu", true, menu, allow_ids(menu), {}, {}});

  std::vector<std::string> path = {"basename", "dirname",   "extname", "is_absolute",
                                   "join",     "normalize", "resolve", "resolve_directory"};
  groups.push_back({"path", true, path, allow_ids(path), {}, {}});

  groups.push_back({"resources", true, {"close"}, {"allow-close"}, {}, {}});

  std::vector<std::string> tray = {"new",
                                   "get_by_id",
                                   "remove_by_id",
                                   "set_icon",
                                   "set_icon_as_template",
                                   "set_icon_with_as_template",
                                   "set_menu",
                                   "set_show_menu_on_left_click",
                                   "set_temp_dir_path",
                                   "set_title",
                                   "set_tooltip",
                                   "set_visible"};
  groups.push_back({"tray", true, tray, allow_ids(tray), {}, {}});

  std::vector<std::string> webview_default = {"get_all_webviews", "internal_toggle_devtools",
                                              "webview_position", "webview_size"};
  Group webview{"webview", true, webview_default, allow_ids(webview_default), {}, {}};
  for (const char* extra :
       {"create_webview", "create_webview_window", "webview_close", "webview_hide", "webview_show",
        "reparent", "print", "clear_all_browsing_data", "set_webview_size", "set_webview_position",
        "set_webview_focus", "set_webview_zoom", "set_webview_background_color",
        "set_webview_auto_resize"})
    webview.commands.push_back(extra);
  groups.push_back(std::move(webview));

  // The window module's default set holds its queries only; every command that changes a window
  // needs a permission of its own. "labels" is the query of all windows.
  std::vector<std::string> window_queries = {"labels",
                                             "scale_factor",
                                             "inner_position",
                                             "outer_position",
                                             "inner_size",
                                             "outer_size",
                                             "is_fullscreen",
                                             "is_minimized",
                                             "is_maximized",
                                             "is_focused",
                                             "is_decorated",
                                             "is_resizable",
                                             "is_maximizable",
                                             "is_minimizable",
                                             "is_closable",
                                             "is_visible",
                                             "is_enabled",
                                             "title",
                                             "current_monitor",
                                             "primary_monitor",
                                             "monitor_from_point",
                                             "available_monitors",
                                             "cursor_position",
                                             "theme",
                                             "is_always_on_top",
                                             "activity_name",
                                             "scene_identifier",
                                             "internal_toggle_maximize"};
  // Only the queries reach the default set; the extras below resolve as generated permissions such
  // as "allow-close", yet are granted only where a capability names them, which desktop does for
  // nine of them.
  Group window{"window", true, window_queries, allow_ids(window_queries), {}, {}};
  for (const char* extra : {"close",
                            "minimize",
                            "toggle_maximize",
                            "set_focus",
                            "start_dragging",
                            "set_fullscreen",
                            "set_size",
                            "set_position",
                            "set_always_on_top",
                            "create",
                            "destroy",
                            "hide",
                            "show",
                            "maximize",
                            "unmaximize",
                            "unminimize",
                            "center",
                            "set_title",
                            "set_closable",
                            "set_resizable",
                            "set_decorations",
                            "set_min_size",
                            "set_max_size",
                            "set_icon",
                            "set_theme",
                            "set_cursor_icon",
                            "set_cursor_position",
                            "set_cursor_visible",
                            "set_cursor_grab",
                            "set_effects",
                            "set_badge_count",
                            "set_badge_label"})
    window.commands.push_back(extra);
  groups.push_back(std::move(window));

  // The set that stands for the nine core modules' default sets together.
  Group core{"core", true, {}, {}, {}, {}};
  // Every part carries its own group prefix, so expand switches to that group; the core group
  // itself has no commands, which keeps it out of the allowed keys while core_groups still records
  // it.
  core.default_set = {"app:default",  "event:default",   "image:default",
                      "menu:default", "path:default",    "resources:default",
                      "tray:default", "webview:default", "window:default"};
  groups.push_back(std::move(core));

  // Plugin groups carry core false; the default set is derived after construction so it follows
  // the command list.
  Group dialog{"dialog", false, {"message", "open", "save"}, {}, {}, {}};
  dialog.default_set = allow_ids(dialog.commands);
  groups.push_back(std::move(dialog));

  Group fs{"fs", false, {}, {}, {}, {}};
  fs.commands = {"copy_file",
                 "create",
                 "exists",
                 "fstat",
                 "ftruncate",
                 "lstat",
                 "mkdir",
                 "open",
                 "read",
                 "read_dir",
                 "read_file",
                 "read_text_file",
                 "read_text_file_lines",
                 "read_text_file_lines_next",
                 "remove",
                 "rename",
                 "seek",
                 "size",
                 "stat",
                 "truncate",
                 "unwatch",
                 "watch",
                 "write",
                 "write_file",
                 "write_text_file"};
  // Writing a file through the plugin takes a handle too, so the write permission covers the
  // handle it needs.
  fs.permissions.push_back(allow_only("allow-write-file", {"write_file", "open", "write"}));
  // The default set's scope parts name the application's own directories and the web view's
  // data; this build lists no path in them, so they leave the global scope empty.
  fs.permissions.push_back(Permission{"scope-app-dirs", {}, {}, {}, {}, {}});
  // A permission with neither allow nor deny commands goes to the group's global scope when
  // resolved; with no scope values it still creates an empty "fs" entry there.
  fs.permissions.push_back(Permission{"deny-webview-data", {}, {}, {}, {}, {}});
  // The allow- entries resolve as generated permissions from the command list, while the two scope
  // parts are found among the defined permissions, which expand searches first.
  fs.default_set = {"allow-mkdir",
                    "allow-read-dir",
                    "allow-read-file",
                    "allow-read-text-file",
                    "allow-read-text-file-lines",
                    "allow-read-text-file-lines-next",
                    "allow-exists",
                    "scope-app-dirs",
                    "deny-webview-data"};
  groups.push_back(std::move(fs));

  // Only restart is named by a capability, so process.exit stays out of the table even though its
  // allow identifier sits in a default set, because no capability references process:default.
  Group process{"process", false, {"exit", "restart"}, {"allow-exit", "allow-restart"}, {}, {}};
  groups.push_back(std::move(process));

  Group updater{"updater", false, {"check", "download", "install", "download_and_install"},
                {},        {},    {}};
  // The updater's default set grants all four of its commands.
  updater.default_set = allow_ids(updater.commands);
  groups.push_back(std::move(updater));

  return groups;
}

std::vector<Capability> make_capabilities() {
  // Local-only capability for the main window and every window whose label starts with
  // "document-", the star matching any suffix including none; "core:default" pulls in all nine
  // core default sets through the core group.
  Capability desktop;
  desktop.identifier = "desktop";
  desktop.description = "Document windows of the desktop program.";
  desktop.local = true;
  desktop.windows = {"main", "document-*"};
  desktop.permissions = {"core:default",
                         "window:allow-close",
                         "window:allow-minimize",
                         "window:allow-toggle-maximize",
                         "window:allow-is-maximized",
                         "window:allow-set-focus",
                         "window:allow-start-dragging",
                         "window:allow-set-fullscreen",
                         "window:allow-set-size",
                         "window:allow-set-position",
                         "window:allow-set-always-on-top",
                         "dialog:default",
                         "fs:default",
                         "fs:allow-read-file",
                         "fs:allow-write-file",
                         "fs:allow-stat",
                         "process:allow-restart",
                         "updater:default"};

  // Adds handle-based reading (open, fstat, read, seek) for the main window only; fs.open is also
  // granted to desktop through allow-write-file, so it ends up with one entry from each
  // capability.
  Capability ranges;
  ranges.identifier = "penvora-large-text-ranges";
  ranges.description =
      "Read bounded ranges from user-selected text files; existing file scope still applies.";
  ranges.local = true;
  ranges.windows = {"main"};
  ranges.permissions = {"fs:allow-open", "fs:allow-fstat", "fs:allow-read", "fs:allow-seek"};
  // This order is the order resolve walks, which fixes the order of entries under each key and of
  // scope ids.
  return {desktop, ranges};
}

class Resolver {
 public:
  // Holds only a view of the groups, so they must outlive the resolver and the permission pointers
  // it hands out, as they do within resolve.
  explicit Resolver(std::span<const Group> groups) : groups_(groups) {}

  // Appends one capability's grants to table, leaving earlier capabilities' entries in place. A
  // capability whose platform list lacks "linux" adds nothing yet still succeeds; an absent list
  // means every platform.
  [[nodiscard]] std::expected<void, std::string> add(const Capability& capability, Table& table) {
    if (capability.platforms &&
        std::find(capability.platforms->begin(), capability.platforms->end(), "linux") ==
            capability.platforms->end())
      return {};
    // Windows and web views are sorted and deduplicated once, e.g. {"w", "w", "a*"} becomes {"a*",
    // "w"}, and every entry of this capability copies the result.
    std::vector<std::string> windows = capability.windows;
    std::sort(windows.begin(), windows.end());
    windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
    std::vector<std::string> webviews = capability.webviews;
    std::sort(webviews.begin(), webviews.end());
    webviews.erase(std::unique(webviews.begin(), webviews.end()), webviews.end());

    // One context per place the grants apply: nullopt stands for the program's own pages, each
    // remote pattern for pages whose origin it matches. With local false and no remote list,
    // contexts is empty and nothing is granted, though the references are still checked.
    std::vector<std::optional<std::string>> contexts;
    if (capability.local) contexts.push_back(std::nullopt);
    if (capability.remote)
      for (const auto& url : *capability.remote) contexts.push_back(url);

    // Each reference gets a fresh seen set, so two references reaching the same permission
    // (fs:default and fs:allow-read-file) each add entries; only repeats within one reference's
    // expansion collapse.
    for (const auto& reference : capability.permissions) {
      std::vector<std::pair<const Group*, const Permission*>> expanded;
      std::set<std::string> seen;
      auto done = expand(reference, "", expanded, seen);
      if (!done)
        return std::unexpected("capability " + capability.identifier + ": " + done.error());
      for (auto [group, permission] : expanded) {
        // A permission limited to other platforms is dropped here, after expansion, so its
        // identifier must still exist in the definitions.
        if (!permission->platforms.empty() &&
            std::find(permission->platforms.begin(), permission->platforms.end(), "linux") ==
                permission->platforms.end())
          continue;
        // No commands: the scope values join the group's global scope, merged across every
        // permission and capability; operator[] creates the entry even when both lists are empty.
        if (permission->allow.empty() && permission->deny.empty()) {
          auto& scope = table.global_scopes[group->key];
          scope.allow.insert(scope.allow.end(), permission->scope_allow.begin(),
                             permission->scope_allow.end());
          scope.deny.insert(scope.deny.end(), permission->scope_deny.begin(),
                            permission->scope_deny.end());
          continue;
        }
        // Scope ids come from a counter that lives as long as the resolver, so they are unique
        // across all capabilities of one resolve call; the first is 0.
        std::optional<std::uint64_t> scope_ref;
        if (!permission->scope_allow.empty() || !permission->scope_deny.empty()) {
          scope_ref = next_scope_++;
          table.command_scopes[*scope_ref] = Scope{permission->scope_allow, permission->scope_deny};
        }
        // Each command gets one entry per context under "group.command", all sharing this
        // capability's windows, web views and scope id; e.g. 2 contexts and allow {"b"} give two
        // entries under "x.b".
        auto entries = [&](const std::vector<std::string>& commands,
                           std::map<std::string, std::vector<GrantEntry>>& into) {
          for (const auto& command : commands)
            for (const auto& context : contexts)
              into[group->key + "." + command].push_back(
                  GrantEntry{context, windows, webviews, scope_ref});
        };
        entries(permission->allow, table.allowed);
        entries(permission->deny, table.denied);
      }
    }
    return {};
  }

 private:
  // Linear search by key; the first group with a matching key wins, and nullptr means unknown.
  const Group* group(std::string_view key) const {
    for (const auto& g : groups_)
      if (g.key == key) return &g;
    return nullptr;
  }

  // Expands one reference into permissions, following sets and default sets recursively.
  // `home` is the group a bare identifier belongs to.
  [[nodiscard]] std::expected<void, std::string> expand(
      const std::string& reference, const std::string& home,
      std::vector<std::pair<const Group*, const Permission*>>& out, std::set<std::string>& seen) {
    // A reference with a colon names its group, as "fs:allow-open"; one without inherits home,
    // which lets set members say "allow-open". At the top level home is empty, so a bare reference
    // looks for a group keyed "".
    std::string key = home;
    std::string id = reference;
    if (auto colon = reference.find(':'); colon != std::string::npos) {
      key = reference.substr(0, colon);
      id = reference.substr(colon + 1);
    }
    const Group* g = group(key);
    if (!g) return std::unexpected("unknown permission group " + key);
    std::string full = key + ":" + id;
    // Keyed on the full "group:id", which also ends cycles such as a set that lists itself.
    if (!seen.insert(full).second) return {};  // a set reached twice adds nothing more

    // Lookup order is "default", then named sets, then defined permissions, then generated ones,
    // so a defined permission shadows a generated one of the same identifier, as fs's
    // allow-write-file does. A failing part returns at once with its message.
    if (id == "default") {
      for (const auto& part : g->default_set)
        if (auto r = expand(part, key, out, seen); !r) return r;
      return {};
    }
    for (const auto& set : g->sets)
      if (set.id == id) {
        for (const auto& part : set.permissions)
          if (auto r = expand(part, key, out, seen); !r) return r;
        return {};
      }
    for (const auto& permission : g->permissions)
      if (permission.id == id) {
        // Points into the group's own permission list, so the groups must stay unchanged while the
        // pointers are used.
        out.emplace_back(g, &permission);
        return {};
      }
    // Generated identifiers are recognised by comparing against every command in dashed form; the
    // prefix then decides whether the command lands in allow or deny.
    for (const auto& command : g->commands) {
      std::string name = dashed(command);
      if (id == "allow-" + name || id == "deny-" + name) {
        bool allow = id.starts_with("allow-");
        // A fresh permission per match, even when another reference generated the same identifier;
        // appending to the deque does not move earlier elements, so the pointer pushed below stays
        // valid.
        auto& made = generated_.emplace_back(Permission{});
        made.id = id;
        (allow ? made.allow : made.deny).push_back(command);
        out.emplace_back(g, &made);
        return {};
      }
    }
    // The message names the full reference, e.g. "unknown permission x:allow-c"; add prefixes the
    // capability identifier.
    return std::unexpected("unknown permission " + full);
  }

  std::span<const Group> groups_;
  std::deque<Permission> generated_;  // stable addresses for the generated permissions
  std::uint64_t next_scope_ = 0;
};

// Local contexts match only origins wv::is_app_origin accepts; a remote pattern matches only other
// origins, by whole-text glob, so an app origin never satisfies a remote grant.
bool origin_matches(const std::optional<std::string>& remote, std::string_view origin) {
  if (!remote) return wv::is_app_origin(origin);
  return !wv::is_app_origin(origin) && glob_match(*remote, origin);
}

// True when any pattern matches; an empty list matches nothing, so an entry without web views
// admits only by window.
bool any_glob(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, text); });
}

}  // namespace

// Function-local static: built on the first call, then the same vector for the rest of the
// process.
const std::vector<Group>& framework_groups() {
  static const std::vector<Group> groups = make_groups();
  return groups;
}

const std::vector<Capability>& program_capabilities() {
  static const std::vector<Capability> capabilities = make_capabilities();
  return capabilities;
}

std::expected<Table, std::string> resolve(std::span<const Group> groups,
                                          std::span<const Capability> capabilities) {
  // core_groups records every group, including ones no capability uses, so the hook can classify
  // any known key. One resolver serves all capabilities so scope ids keep counting; the first
  // failing capability ends resolution with its message, as the resolver test expects.
  Table table;
  for (const auto& g : groups) table.core_groups[g.key] = g.core;
  Resolver resolver(groups);
  for (const auto& capability : capabilities) {
    PV_TRY(resolver.add(capability, table));
  }
  return table;
}

const Table& compiled_in() {
  // Resolved on first call inside a static initialiser; on failure the message goes to
  // wv::stop_program instead of a table being returned.
  static const Table table = [] {
    auto resolved = resolve(framework_groups(), program_capabilities());
    if (!resolved) wv::stop_program("the permission table does not resolve: " + resolved.error());
    return std::move(*resolved);
  }();
  return table;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtracking point per star, linear in practice.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  // Keeps only the latest star: on a mismatch the pattern restarts just after it and the text one
  // character past the previous try. E.g. "a*b" against "axb": a matches, the star is recorded at
  // text 1, b fails against x, backtracking sets t to 2, b matches b. Trailing stars are skipped
  // afterwards, so "*" matches "".
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<std::vector<GrantEntry>, std::string> admit(const Table& table, std::string_view key,
                                                          const Caller& caller) {
  std::string name(key);
  auto refused = [&] {
    return std::unexpected(name + " not allowed on window \"" + caller.window + "\"");
  };
  // A denied entry refuses on its context alone; the window and web-view lists of denied entries
  // are not consulted, so a deny covers every window in its origin context.
  if (auto denied = table.denied.find(name); denied != table.denied.end())
    for (const auto& entry : denied->second)
      if (origin_matches(entry.remote, caller.origin)) return refused();

  // Every matching allowed entry is returned, not just the first, so a caller sees all scope ids
  // that apply; duplicates from separate grants stay.
  std::vector<GrantEntry> matching;
  if (auto allowed = table.allowed.find(name); allowed != table.allowed.end())
    for (const auto& entry : allowed->second)
      if (origin_matches(entry.remote, caller.origin) &&
          (any_glob(entry.windows, caller.window) || any_glob(entry.webviews, caller.webview)))
        matching.push_back(entry);
  // No key at all, or no entry matching origin and labels, gives the same message as a denial.
  if (matching.empty()) return refused();
  return matching;
}

wv::AdmissionHook admission_hook(const Table& table) {
  // Captures the table by reference; compiled_in's static table lives for the process, but any
  // other table must outlive the hook.
  return [&table](const wv::AdmissionRequest& request) -> std::expected<void, std::string> {
    // The group is the text before the first dot; without a dot substr takes the whole string, but
    // the npos check below refuses it, as with "labels".
    auto dot = request.command.find('.');
    std::string group = request.command.substr(0, dot);
    auto known = table.core_groups.find(group);
    bool wants_core = request.kind == wv::CommandKind::core;
    // A group's core flag must agree with the request kind, so "window.close" sent as a plugin
    // command or "fs.read_file" as a core command is refused before admit runs.
    if (dot == std::string::npos || known == table.core_groups.end() || known->second != wants_core)
      return std::unexpected(request.command + " not allowed on window \"" + request.window_label +
                             "\"");
    // The layer gives each window one web view under the window's label.
    PV_TRY(admit(table, request.command,
                 Caller{request.window_label, request.window_label, request.origin}));
    return {};
  };
}

}  // namespace permissions
