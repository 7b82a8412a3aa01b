/*
 * Checks and reads the arguments that follow a control command's name. A constant table maps each
 * command name to the option names it accepts. validate_command_options walks the arguments
 * against that table, the always-allowed --compact and --client, and the flag list. parse_options
 * then fills an Options record without consulting the table, so callers validate first. It refuses
 * only repeats, names it has no field for, and an option left without a following argument.
 * revision_value and comma_list turn a single option text into a JSON number or string, or into a
 * list of items.
 */
#include "client/options.h"

#include <array>
#include <cstdint>
#include <set>

#include "common/unicode.h"

namespace options {
namespace {

using namespace std::string_view_literals;

// One table row. names views one of the namespace-level arrays below, so the row copies none of
// the names.
struct CommandOptions {
  std::string_view command;
  std::span<const std::string_view> names;
};

// Accepted option names per control command, in the order of the compiled-in table.
constexpr std::array kNew{"format"sv};
constexpr std::array kOpen{"path"sv};
// Shared by status, select-tab, undo and redo.
constexpr std::array kTargetOnly{"target"sv};
// full is also in kFlags: listing it here lets manifest accept it, and being a flag means no value
// is read after it.
constexpr std::array kManifest{"target"sv, "types"sv, "groups"sv, "full"sv};
constexpr std::array kCan{"target"sv, "type"sv};
// diagnostics is a flag, so execute accepts it without a value.
constexpr std::array kExecute{"target"sv,       "commands"sv,    "file"sv,          "request"sv,
                              "request-file"sv, "options"sv,     "base-revision"sv, "summary"sv,
                              "diagnostics"sv,  "operation-id"sv};
constexpr std::array kSave{"target"sv, "base-revision"sv};
constexpr std::array kSaveAs{"target"sv, "path"sv, "base-revision"sv};
constexpr std::array kExport{"target"sv, "path"sv, "format"sv, "base-revision"sv};
constexpr std::array kClose{"target"sv, "force"sv};
constexpr std::array kOperation{"target"sv, "operation-id"sv};
constexpr std::array kRegisterMedia{"target"sv, "path"sv};
// close-after-verified is a flag; the other four take a value.
constexpr std::array kSaveVerified{"target"sv, "path"sv, "base-revision"sv,
                                   "close-after-verified"sv, "required-checks"sv};
constexpr std::array kClone{"target"sv, "path"sv, "base-revision"sv, "operation-id"sv};
constexpr std::array kFeedback{"title"sv, "description"sv, "type"sv, "contact"sv};

// The row count must match the declared 18. accepted_options scans the rows in order, so a command
// listed twice would only ever match its first row. doctor has no row and is handled in
// validate_command_options.
const std::array<CommandOptions, 18> kTable{{
    {"new", kNew},
    {"open", kOpen},
    {"status", kTargetOnly},
    {"manifest", kManifest},
    {"can", kCan},
    {"execute", kExecute},
    {"save", kSave},
    {"save-as", kSaveAs},
    {"export", kExport},
    {"close", kClose},
    {"select-tab", kTargetOnly},
    {"undo", kTargetOnly},
    {"redo", kTargetOnly},
    {"operation", kOperation},
    {"register-media", kRegisterMedia},
    {"save-verified", kSaveVerified},
    {"clone", kClone},
    {"feedback", kFeedback},
}};

// validate_command_options skips the value check for these names, and parse_options sets the
// matching bool. A name here is still refused unless the command's row lists it or it is compact.
constexpr std::array kFlags{"full"sv, "force"sv, "compact"sv, "diagnostics"sv,
                            "close-after-verified"sv};

// Text that is empty after unicode::trim counts as blank, whatever characters trim strips.
bool is_white_text(std::string_view text) {
  return unicode::trim(text).empty();
}

// A text option's value is refused when it is missing, blank, or looks like the next option.
bool usable_value(std::span<const std::string> args, std::size_t index) {
  // index is the slot after the option, so past the end means the option came last.
  if (index >= args.size()) return false;
  const std::string& value = args[index];
  if (value.empty() || is_white_text(value)) return false;
  // A lone "-" or "-5" passes as a value; only a leading "--" is refused, including "--" itself.
  return !(value.size() >= 2 && value.starts_with("--"));
}

}  // namespace

// Exact, case-sensitive comparison, so "Status" finds no row. The returned span points into the
// static arrays.
std::optional<std::span<const std::string_view>> accepted_options(std::string_view command) {
  for (const auto& entry : kTable)
    if (entry.command == command) return entry.names;
  return std::nullopt;
}

// The name must come without its leading dashes.
bool is_flag(std::string_view name) {
  for (auto flag : kFlags)
    if (flag == name) return true;
  return false;
}

std::expected<void, std::string> validate_command_options(std::string_view command,
                                                          std::span<const std::string> args) {
  auto accepted = accepted_options(command);
  // doctor passes with an empty name list, so only --compact and --client are accepted for it.
  if (!accepted && command != "doctor")
    return std::unexpected("unknown command " + std::string(command));
  std::span<const std::string_view> names;
  if (accepted) names = *accepted;

  // Each pass consumes an option, plus its value unless it is a flag. The first fault ends the
  // walk and names that argument.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Anything not starting with "--" here is a stray argument, such as "yes" after the flag
    // --force.
    if (arg.size() < 2 || !arg.starts_with("--"))
      return std::unexpected("unexpected argument " + arg);
    // Everything after the dashes is the name, so "--path=a.docx" has the name "path=a.docx" and
    // no row lists it. "--" gives an empty name.
    std::string_view name = std::string_view(arg).substr(2);
    // compact and client are accepted for every command without appearing in the table.
    bool known = name == "compact" || name == "client";
    for (auto accepted_name : names)
      if (accepted_name == name) known = true;
    if (!known) return std::unexpected(std::string(command) + " does not accept " + arg);
    // A flag takes no value, so the next argument is checked as an option on the next pass.
    if (is_flag(name)) continue;
    if (!usable_value(args, i + 1)) return std::unexpected(arg + " needs a value");
    // Skips the value so that it is not read as an option. No duplicate check happens here.
    ++i;
  }
  return {};
}

std::expected<Options, std::string> parse_options(std::span<const std::string> args) {
  Options result;
  // Keyed on the whole argument, dashes included. Values are skipped by the ++i below before they
  // could be inserted, so a value that repeats another value is no duplicate.
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Runs before the name is read, so a second --target is refused whatever its value.
    if (!seen.insert(arg).second) return std::unexpected("duplicate option " + arg);
    // Drops the first two characters without checking that they are dashes. An argument shorter
    // than two characters gives an empty name.
    std::string_view name = std::string_view(arg).substr(arg.size() >= 2 ? 2 : arg.size());

    // Only the five kFlags names map to a bool.
    bool* flag = name == "full"                   ? &result.full
                 : name == "force"                ? &result.force
                 : name == "compact"              ? &result.compact
                 : name == "diagnostics"          ? &result.diagnostics
                 : name == "close-after-verified" ? &result.close_after_verified
                                                  : nullptr;
    if (flag) {
      *flag = true;
      continue;
    }

    // Every value-taking name that any table row or --client allows must appear here; otherwise an
    // argument that passed validation would be refused.
    std::optional<std::string>* field = name == "commands"          ? &result.commands
                                        : name == "file"            ? &result.file
                                        : name == "request"         ? &result.request
                                        : name == "request-file"    ? &result.request_file
                                        : name == "path"            ? &result.path
                                        : name == "format"          ? &result.format
                                        : name == "target"          ? &result.target
                                        : name == "options"         ? &result.options
                                        : name == "base-revision"   ? &result.base_revision
                                        : name == "summary"         ? &result.summary
                                        : name == "operation-id"    ? &result.operation_id
                                        : name == "types"           ? &result.types
                                        : name == "groups"          ? &result.groups
                                        : name == "type"            ? &result.type
                                        : name == "client"          ? &result.client
                                        : name == "required-checks" ? &result.required_checks
                                        : name == "title"           ? &result.title
                                        : name == "description"     ? &result.description
                                        : name == "contact"         ? &result.contact
                                                                    : nullptr;
    // Validation has already refused anything else; a caller that skipped it gets the same
    // refusal rather than a silently dropped argument.
    if (!field) return std::unexpected("unexpected argument " + arg);
    // Unlike usable_value, this takes the next argument even when it is blank or starts with "--".
    if (i + 1 >= args.size()) return std::unexpected(arg + " needs a value");
    *field = args[++i];
  }
  return result;
}

nlohmann::json revision_value(std::string_view text) {
  constexpr std::uint64_t kMaxExact = 9007199254740991ULL;
  // The empty text stays a string rather than becoming 0.
  if (text.empty()) return std::string(text);
  std::uint64_t value = 0;
  for (char c : text) {
    // Any non-digit, such as a sign, a point or a space, keeps the whole text as a string. Leading
    // zeros are accepted, so "007" becomes 7.
    if (c < '0' || c > '9') return std::string(text);
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Anything above 2^53 - 1 is a string, so checking against that bound also rules out
    // overflow of 64 bits.
    if (value > (kMaxExact - digit) / 10) return std::string(text);
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::vector<std::string>, std::string> comma_list(std::string_view value,
                                                                std::string_view option) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    // Each pass takes the text up to the next comma, and the last pass takes the rest. So "a,"
    // ends with an empty piece, which is dropped.
    std::size_t comma = value.find(',', start);
    std::string_view piece = unicode::trim(
        value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
    // Repeats are kept, so "a,a" gives two items.
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Refused for empty text, only commas, or only blank pieces.
  if (items.empty())
    return std::unexpected(std::string(option) + " needs at least one comma-separated value");
  return items;
}

}  // namespace options
