/*
 * Turns a command line into printed usage, a handoff to the MCP server or `doctor`, or one control
 * request sent to the running app. `run` screens argument 1 for help words, stray options and
 * `mcp`, then validates and parses the remaining options. `build_request` takes params from the
 * per-command table in `table_params`, adds the shared target, base revision and clone operation
 * id, and maps the command to its wire op name. Only after that does `run` handshake with or start
 * the app, detect the client, connect and send. The exit status is 0 only when the answer both
 * printed and reported ok.
 */
#include "client/client_run.h"

#include <filesystem>
#include <system_error>

#include "client/doctor.h"
#include "client/mcp_server.h"
#include "client/output.h"
#include "client/params.h"
#include "client/reach.h"
#include "common/os_error.h"
#include "common/try.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace client_run {
namespace {

// The usage text with its placeholders; `usage` fills them in.
constexpr std::string_view kUsageTemplate = R"usage({cli} — drive an open artifact in {app}

USAGE
    {cli} <command> [options]

COMMANDS
    status                     Registered formats and open tabs
    open --path <file>         Open a supported artifact in a new tab
    new --format <fmt>         Start an empty writable format from status
    manifest                   Compact command index for one open artifact
    can --type <command>       Preflight one command in the current tab
    execute --commands <json>  Run one action or a batch of them
    operation --operation-id <id>
                               Read a remembered operation status
    undo                       Undo the last transaction in one tab
    redo                       Redo the next transaction in one tab
    save                       Write the open document back to its own path
    clone --path <file> --base-revision <n> --operation-id <id>
                              Verify and copy without changing the source
    save-as --path <file>      Write to a new path; returns new epoch/revision
    save-verified [--path <f>] [--close-after-verified]
                               Save, verify disk bytes/reimport and optionally close
    --required-checks <list>   Verification requirements; default package,reimport
    export --path <f> --format <fmt>
                               Export a copy without changing what is open
    register-media --path <f>  Register an image and return its DOCX assetId
    feedback --title <t> --description <d>
                               Report a problem or an idea about this app
    --type <bug|suggestion|question|other>
                               What the report is; default bug. A build that
                               files only bugs and suggestions narrows the rest
    --contact <text>           Optional reply address for that report
    close [--force]            Close a tab; --force discards unsaved changes
    select-tab --target <id>   Bring a tab to the front
    doctor                     Show how the CLI is reaching the app
    mcp                        Serve MCP over stdio so an agent can drive the app

OPTIONS
    --path <file>       Document to open, or a destination for save-as/export.
    --format <fmt>      Format for new or export.
    --target <tab>      Tab id from `status`. Omit for the active tab.
    --force             With close: discard unsaved changes.
    --commands <json>   Action batch as JSON. Use - to read stdin.
    --file <path>       Read the action batch from a file instead.
    --request <json>    Complete execute request. Use - to read stdin.
    --request-file <p>  Read a complete execute request from a file.
    --options <json>    Execute options passed through to the editor.
    --base-revision <n> Latest revision for a write, without JSON quoting.
    --summary <text>    User-facing activity summary, without JSON quoting.
    --diagnostics       Ask a write to return layout diagnostics.
    --operation-id <id> Idempotency key for execute, or id queried by operation.
    --types <a,b>       With manifest: full schemas for exact command types.
    --type <command>    With can: command type to preflight.
    --groups <a,b>      With manifest: compact commands in these groups.
    --full              With manifest: the complete legacy manifest.
    --compact           Accepted for explicit single-line JSON (the default).
    --client <id[/ver]> Override the agent name shown in the app's activity
                        panel. Detected from the environment otherwise.

EXAMPLES
    {cli} open --path ~/Documents/report.docx
    {cli} manifest --compact
    echo '[{"type":"context.get"}]' | {cli} execute --commands -
    {cli} manifest --types text.insertRich,paragraph.format
    {cli} execute --file actions.json --base-revision 3 --summary "Update summary"

CLI control is on for as long as the app runs.
)usage";

// Searching resumes after the inserted text, not at `at`, so a replacement that itself contains
// the placeholder is not expanded again and cannot loop forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool is_help_word(std::string_view arg) {
  return arg == "-h" || arg == "--help";
}

// The refusal reads "<command> needs <option>", e.g. "open needs --path", and is what `run` hands
// back for `main` to report.
[[nodiscard]] std::expected<std::string, std::string> required(
    const std::optional<std::string>& value, std::string_view command, std::string_view option) {
  if (!value) return std::unexpected(std::string(command) + " needs " + std::string(option));
  return *value;
}

// A missing `--path` is refused first; a present one is made absolute, so `rel/a.docx` becomes the
// current directory plus `/rel/a.docx`.
[[nodiscard]] std::expected<std::string, std::string> required_path(const options::Options& o,
                                                                    std::string_view command) {
  auto path = PV_TRY(required(o.path, command, "--path"));
  return params::absolute_destination(path);
}

// The canonical form of a media file's path, which must exist.
[[nodiscard]] std::expected<std::string, std::string> canonical_path(const std::string& path) {
  // The `error_code` overload makes a missing file come back as a refusal instead of an exception.
  // `canonical` also resolves `..` and symlinks, which register-media relies on.
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  if (error)
    return std::unexpected("could not resolve " + path + ": " + os_error::text(error.value()));
  return utf8::lossy(canonical.string());
}

// Splits on every comma and trims each piece, keeping empty ones: "package, reimport," gives
// ["package","reimport",""], and an empty value gives [""].
nlohmann::json check_list(std::string_view value) {
  nlohmann::json items = nlohmann::json::array();
  std::size_t start = 0;
  while (true) {
    std::size_t comma = value.find(',', start);
    items.push_back(std::string(unicode::trim(
        value.substr(start, comma == std::string_view::npos ? value.npos : comma - start))));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

// Builds the params particular to one command. manifest and execute return their own builders'
// results directly, and any command not listed, such as status, gets an empty object. Within a
// command, required options are checked in the order written, so the first missing one is the one
// named.
[[nodiscard]] std::expected<nlohmann::json, std::string> table_params(
    std::string_view command, const options::Options& o, const params::StdinReader& stdin_reader) {
  nlohmann::json p = nlohmann::json::object();
  if (command == "open") {
    auto path = PV_TRY(required_path(o, command));
    p["path"] = path;
  } else if (command == "new") {
    auto format = PV_TRY(required(o.format, command, "--format"));
    p["format"] = format;
  } else if (command == "manifest") {
    return params::manifest_params(o);
  } else if (command == "can") {
    auto type = PV_TRY(required(o.type, command, "--type"));
    p["commandType"] = type;
  } else if (command == "execute") {
    return params::execute_params(o, stdin_reader);
  } else if (command == "operation") {
    auto id = PV_TRY(required(o.operation_id, command, "--operation-id"));
    p["operationId"] = id;
  } else if (command == "clone" || command == "save-as") {
    auto path = PV_TRY(required_path(o, command));
    p["path"] = path;
  } else if (command == "save-verified") {
    // Always sent, false unless `--close-after-verified` was given, unlike the path and checks
    // below, which appear only when passed.
    p["closeAfterVerified"] = o.close_after_verified;
    if (o.path) {
      auto path = PV_TRY(params::absolute_destination(*o.path));
      p["path"] = path;
    }
    if (o.required_checks) p["requiredChecks"] = check_list(*o.required_checks);
  } else if (command == "export") {
    // `--path` is checked before `--format`, so with neither present the refusal names `--path`.
    auto path = PV_TRY(required(o.path, command, "--path"));
    auto format = PV_TRY(required(o.format, command, "--format"));
    auto absolute = PV_TRY(params::absolute_destination(path));
    p["path"] = absolute;
    p["format"] = format;
  } else if (command == "register-media") {
    auto path = PV_TRY(required(o.path, command, "--path"));
    // Unlike other paths, a media path must already exist and is sent canonical, so
    // `dir/sub/../pic.png` and a symlink to it both send the same resolved path.
    auto canonical = PV_TRY(canonical_path(path));
    p["source"] = {{"path", canonical}};
  } else if (command == "feedback") {
    auto title = PV_TRY(required(o.title, command, "--title"));
    auto description = PV_TRY(required(o.description, command, "--description"));
    p["title"] = title;
    p["description"] = description;
    // The report type is passed through as given, e.g. "idea"; the options step is what limits it,
    // if anything does.
    if (o.type) p["type"] = *o.type;
    if (o.contact) p["contact"] = *o.contact;
  } else if (command == "close") {
    // `force` is always present, false without `--force`.
    p["force"] = o.force;
  } else if (command == "select-tab") {
    auto target = PV_TRY(required(o.target, command, "--target"));
    p["target"] = target;
  }
  // status, undo, redo and save carry nothing of their own.
  return p;
}

// Four commands go out under a different op name than the one typed; every other command is sent
// under its own name.
std::string op_name(std::string_view command) {
  if (command == "register-media") return "mediaRegister";
  if (command == "select-tab") return "selectTab";
  if (command == "save-as") return "saveAs";
  if (command == "clone") return "document.clone";
  return std::string(command);
}

// Only the commands that save or copy the document get `baseRevision` added by `build_request`;
// for any other command the option is not added there.
bool carries_base_revision(std::string_view command) {
  return command == "save" || command == "save-as" || command == "export" ||
         command == "save-verified" || command == "clone";
}

std::string usage_with_command(std::string_view command) {
  return usage() + "\nSelected command: " + std::string(command) + "\n";
}

// Returns whether printing worked, which the callers turn into exit status 0 or 1.
bool write_stdout(std::string_view text) {
  return output::print_text(text);
}

}  // namespace

// Both placeholders may appear several times, in the heading and the examples, hence `replace_all`
// rather than one replacement each.
std::string usage() {
  std::string text(kUsageTemplate);
  replace_all(text, "{app}", cli_protocol::app_name());
  replace_all(text, "{cli}", cli_protocol::cli_binary_name());
  return text;
}

std::expected<ControlRequest, std::string> build_request(std::string_view command,
                                                         const options::Options& o,
                                                         const params::StdinReader& stdin_reader) {
  auto p = PV_TRY(table_params(command, o, stdin_reader));
  // The target is added after the table, so it overwrites a "target" the table set; for select-tab
  // both come from the same option.
  if (o.target) p["target"] = *o.target;
  // `revision_value` sends a numeric text as a number and anything else as the text: "12" becomes
  // 12, "12a" stays "12a".
  if (o.base_revision && carries_base_revision(command))
    p["baseRevision"] = options::revision_value(*o.base_revision);
  // Checked after the table, so clone with no options at all reports the missing `--path` before
  // the missing `--operation-id`.
  if (command == "clone") {
    if (!o.operation_id) return std::unexpected("clone needs --operation-id");
    p["operationId"] = *o.operation_id;
  }
  return ControlRequest{op_name(command), std::move(p)};
}

std::expected<int, std::string> run(std::span<const std::string> args) {
  // With no command, the usage is printed but the exit status is 1 whether or not printing worked.
  if (args.size() < 2) {
    (void)write_stdout(usage());
    return 1;
  }
  const std::string& command = args[1];
  if (command == "help" || is_help_word(command)) return write_stdout(usage()) ? 0 : 1;
  if (command.starts_with("-"))
    return std::unexpected("\u201C" + command +
                           "\u201D is an option, not a command. Options go "
                           "after the command, as in `status " +
                           command + " \u2026`.");
  // `mcp` is taken before the remaining arguments are looked at, so any options after it are
  // neither validated nor used.
  if (command == "mcp") {
    auto served = mcp_server::run();
    if (!served) return std::unexpected("mcp server stopped: " + served.error());
    return 0;
  }

  std::span<const std::string> rest = args.subspan(2);
  // A help word anywhere after the command wins, even when other options would fail validation.
  for (const auto& arg : rest)
    if (is_help_word(arg)) return write_stdout(usage_with_command(command)) ? 0 : 1;

  // Validation runs on the raw arguments before parsing; `doctor` then receives the parsed options
  // but never builds a request.
  PV_TRY(options::validate_command_options(command, rest));
  auto o = PV_TRY(options::parse_options(rest));
  if (command == "doctor") return doctor::doctor(o);

  // The request is built before any contact with the app, so a missing option or unreadable input
  // fails without starting it.
  auto request = PV_TRY(build_request(command, o));
  auto handshake = PV_TRY(reach::handshake_or_start(reach::Wording::command_line));
  std::optional<std::string_view> explicit_client;
  if (o.client) explicit_client = *o.client;
  // A `--client` value is passed as the explicit choice; without one, detection works from nothing
  // explicit.
  auto client = cli_protocol::detect_client_if_known(explicit_client);
  auto connected = PV_TRY(reach::connect_or_start(std::move(handshake), reach::load_handshake));
  auto answer = PV_TRY(reach::send_connected(connected.handshake, std::move(connected.stream),
                                             std::move(request.op), std::move(request.params),
                                             std::move(client)));
  bool printed = output::print_response(answer);
  // A response that prints but carries `ok: false` still exits 1, as does one that fails to print.
  return printed && answer.ok ? 0 : 1;
}

}  // namespace client_run
