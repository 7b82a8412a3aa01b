#pragma once
// The command line of `penvora` after the command name: the option table of the control commands,
// the check of the arguments against it, and the `Options` record the parameters are built from.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace options {

// One parsed command line. A text is absent until its option is given and then holds the next
// argument exactly as typed; a flag is false until given.
struct Options {
  std::optional<std::string> commands;
  std::optional<std::string> file;
  std::optional<std::string> request;
  std::optional<std::string> request_file;
  std::optional<std::string> path;
  std::optional<std::string> format;
  std::optional<std::string> target;
  std::optional<std::string> options;
  std::optional<std::string> base_revision;
  std::optional<std::string> summary;
  std::optional<std::string> operation_id;
  std::optional<std::string> types;
  std::optional<std::string> groups;
  std::optional<std::string> type;
  std::optional<std::string> client;
  std::optional<std::string> required_checks;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> contact;
  bool compact = false;
  bool force = false;
  bool close_after_verified = false;
  bool diagnostics = false;
  bool full = false;
};

// The option names (without "--") that `command` accepts besides `--compact` and `--client`, in
// table order; nothing when the command has no entry in the table (`doctor` and unknown names).
[[nodiscard]] std::optional<std::span<const std::string_view>> accepted_options(
    std::string_view command);

// True for the five options that take no value.
[[nodiscard]] bool is_flag(std::string_view name);

// Holds `args` (the arguments after the command) against the command's option table. Refuses an
// unknown command before looking at any argument.
[[nodiscard]] std::expected<void, std::string> validate_command_options(
    std::string_view command, std::span<const std::string> args);

// Reads arguments that `validate_command_options` accepted into an `Options` record; the only
// refusal left is an option given twice.
[[nodiscard]] std::expected<Options, std::string> parse_options(std::span<const std::string> args);

// A base revision as JSON: a number when the text is plain decimal digits up to 2^53 - 1 (the
// largest integer every JSON reader keeps exactly), the unchanged text otherwise.
[[nodiscard]] nlohmann::json revision_value(std::string_view text);

// The items of a comma-separated option value, trimmed, empty ones dropped; refused when none
// remain. `option` is the option's name with its "--", for the message.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> comma_list(
    std::string_view value, std::string_view option);

}  // namespace options
