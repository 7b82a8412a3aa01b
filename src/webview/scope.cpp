/*
 * Implements the path scopes declared in scope.h. Each path is first checked to be absolute and
 * free of NUL bytes, then split into normalised components with the root dropped. Grants and
 * forbiddances are stored as component lists under `rules_`. `is_allowed` lets any covering
 * forbiddance refuse before it looks for a covering grant. `allowed_as_reached` resolves ".."
 * against the disk before that same test, so the answer names the file the kernel would reach.
 */
#include "webview/scope.h"

#include <algorithm>

#include "common/file_paths.h"
#include "common/try.h"

namespace wv {

namespace {
// Only absolute paths without NUL bytes have a normal form here.
[[nodiscard]] std::expected<void, std::string> check_normalizable(std::string_view path) {
  // The NUL test comes first, so "/a\0b" reports the NUL byte even though it starts with '/'.
  if (path.find('\0') != std::string_view::npos) return std::unexpected("path contains a NUL byte");
  if (path.empty() || path.front() != '/')
    return std::unexpected("path is not absolute: " + std::string(path));
  return {};
}

// Drops a leading "/" entry, so "/a/b" compares as {"a", "b"} and "/" as an empty list.
std::vector<std::string> without_root(std::vector<std::string> parts) {
  if (!parts.empty() && parts.front() == "/") parts.erase(parts.begin());
  return parts;
}

[[nodiscard]] std::expected<std::vector<std::string>, std::string> components_of(
    std::string_view path) {
  PV_TRY(check_normalizable(path));
  // Normalises while splitting; `path_components` below does not normalise and expects an already
  // normal path.
  return without_root(file_paths::normal_components(path));
}
}  // namespace

std::expected<std::string, std::string> normalize_path(std::string_view path) {
  PV_TRY(check_normalizable(path));
  return file_paths::lexically_normal(path);
}

std::vector<std::string> path_components(std::string_view normalized) {
  return without_root(file_paths::components(normalized));
}

// `base` must be a prefix of `path` (the size test keeps std::equal in range), then the kind
// limits depth. For a directory rule {"flat"}: {"flat","child"} has size 2 <= 1+1 and is covered;
// {"flat","child","grandchild"} has size 3 and is not. "/granted/dirt" fails the prefix test
// against {"granted","dir"}.
bool PathScope::covers(const Rule& rule, const std::vector<std::string>& path) {
  const auto& base = rule.components;
  if (path.size() < base.size()) return false;
  if (!std::equal(base.begin(), base.end(), path.begin())) return false;
  switch (rule.kind) {
    case Rule::Kind::file:
      return path.size() == base.size();
    case Rule::Kind::directory:
      return path.size() <= base.size() + 1;
    case Rule::Kind::tree:
      return true;
  }
  // Reached only for a kind value outside the three enumerators.
  return false;
}

void PathScope::drop_exact(std::vector<Rule>& rules, const std::vector<std::string>& components) {
  // Removes every rule with exactly these components, whatever its kind.
  std::erase_if(rules, [&](const Rule& rule) { return rule.components == components; });
}

std::expected<void, std::string> PathScope::add_rule(std::string_view path, Rule::Kind kind,
                                                     bool allow) {
  auto parts = PV_TRY(components_of(path));
  auto rules = PV_TRY(rules_.lock());
  if (allow) {
    // Only an exact match is removed: forbidding "/media/private" survives a grant of "/media".
    // Repeated grants are appended again, not merged.
    drop_exact(rules->forbidden, parts);
    rules->allowed.push_back({std::move(parts), kind});
  } else {
    rules->forbidden.push_back({std::move(parts), kind});
  }
  return {};
}

std::expected<void, std::string> PathScope::allow_file(std::string_view path) {
  return add_rule(path, Rule::Kind::file, true);
}

std::expected<void, std::string> PathScope::allow_directory(std::string_view path, bool recursive) {
  return add_rule(path, recursive ? Rule::Kind::tree : Rule::Kind::directory, true);
}

std::expected<void, std::string> PathScope::forbid_file(std::string_view path) {
  return add_rule(path, Rule::Kind::file, false);
}

std::expected<void, std::string> PathScope::forbid_directory(std::string_view path) {
  // A forbidden directory always covers its whole tree.
  return add_rule(path, Rule::Kind::tree, false);
}

bool PathScope::is_allowed(std::string_view path) const {
  auto parts = components_of(path);
  if (!parts) return false;
  // A scope whose change failed half-way may have lost a forbiddance without gaining the grant
  // that replaced it: it allows nothing any more.
  auto rules = rules_.read();
  if (!rules) return false;
  // Forbiddances are checked before grants, so a forbiddance wins over any grant.
  for (const auto& rule : (*rules)->forbidden)
    if (covers(rule, *parts)) return false;
  return std::any_of((*rules)->allowed.begin(), (*rules)->allowed.end(),
                     [&](const Rule& rule) { return covers(rule, *parts); });
}

std::optional<std::string> PathScope::allowed_as_reached(std::string_view path) const {
  // A relative path or one with a NUL byte is refused before anything on disk is looked at.
  if (!check_normalizable(path)) return std::nullopt;
  auto reached = file_paths::resolve_parent_references(std::string(path));
  if (!reached || !is_allowed(*reached)) return std::nullopt;
  // Answers the resolved form, not the caller's text.
  return std::move(*reached);
}

}  // namespace wv
