#pragma once
// The two run-time scopes of granted paths: the file-system scope (what the page may read and
// write through the file-system commands, and what the program's own file commands accept) and
// the asset scope (what the `asset` scheme serves). Both start empty at every start and are never
// stored. Grants and tests arrive from the main thread, control-channel threads and blocking
// workers, so every member is safe to call from any thread; a grant is visible to every test that
// starts after it returns.
//
// Paths are compared by their normalised components, never as text: "/granted/dir/../../x" is
// outside a grant of "/granted/dir", and "/granted/dirt" is not inside "/granted/dir". Only
// `allowed_as_reached` looks at the file system.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"

namespace wv {

// Lexical normalisation of an absolute path: repeated separators collapse, "." components drop,
// ".." removes the component before it (and stays at "/" at the root), and a trailing separator
// drops. Nothing touches the file system, so symbolic links are not resolved. A path that is
// empty, relative, or contains a NUL byte is refused with "path is not absolute: <path>" or
// "path contains a NUL byte".
[[nodiscard]] std::expected<std::string, std::string> normalize_path(std::string_view path);

// The components of a normalised absolute path ("/a/b" -> {"a", "b"}; "/" -> {}).
[[nodiscard]] std::vector<std::string> path_components(std::string_view normalized);

// One thread-safe set of grants. `FileScope` and `AssetScope` differ only in their owner.
class PathScope {
 public:
  PathScope() = default;
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

  // Grants one file (exactly that path). Fails only when the path cannot be normalised.
  [[nodiscard]] std::expected<void, std::string> allow_file(std::string_view path);
  // Grants a directory: with `recursive`, everything below it at any depth; without, the
  // directory itself and its direct children.
  [[nodiscard]] std::expected<void, std::string> allow_directory(std::string_view path,
                                                                 bool recursive);
  // Forbids one file or a whole directory tree. A forbidden path stays refused whatever grants
  // cover it, until it is allowed again exactly (allowing a file or directory removes the
  // forbiddance recorded for that exact path).
  [[nodiscard]] std::expected<void, std::string> forbid_file(std::string_view path);
  [[nodiscard]] std::expected<void, std::string> forbid_directory(std::string_view path);

  // True when the normalised path is covered by a grant and by no forbiddance. A path that cannot
  // be normalised is never allowed.
  [[nodiscard]] bool is_allowed(std::string_view path) const;

  // For a command that hands `path` to the file system as it stands, rather than its normalised
  // form: `is_allowed` judges a path whose ".." follows a link by a file other than the one the
  // kernel reaches. This answers the path with its ".." resolved as the kernel resolves them
  // (file_paths::resolve_parent_references) when the scope allows that form, and nothing when it
  // does not or when the path cannot be resolved. The command then acts on the answer, which is
  // the file the scope judged.
  [[nodiscard]] std::optional<std::string> allowed_as_reached(std::string_view path) const;

 private:
  struct Rule {
    std::vector<std::string> components;
    enum class Kind { file, directory, tree } kind;
  };
  struct Rules {
    std::vector<Rule> allowed;
    std::vector<Rule> forbidden;
  };
  static bool covers(const Rule& rule, const std::vector<std::string>& path);
  static void drop_exact(std::vector<Rule>& rules, const std::vector<std::string>& components);
  // Records a grant (`allow`, which also ends the forbiddance of that exact path) or a
  // forbiddance.
  [[nodiscard]] std::expected<void, std::string> add_rule(std::string_view path, Rule::Kind kind,
                                                          bool allow);

  // A grant changes both lists; one that failed between the two steps poisons the lock.
  guarded::Mutex<Rules> rules_;
};

// The scope of the file-system commands: it only grows while the program runs.
class FileScope final : public PathScope {};

// The scope of the `asset` scheme: it grows and shrinks.
class AssetScope final : public PathScope {};

}  // namespace wv
