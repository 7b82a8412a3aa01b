/*
 * Builds the JSON parameters of the manifest and execute control requests from parsed command-line
 * options, and reads the text those options point to. execute_params chooses one of two forms that
 * cannot be mixed: a complete request object given inline, on standard input or in a file; or a
 * command batch whose execute options are assembled from --options plus single flags. All JSON
 * text passes through parse_json, and all file and stdin text passes the same UTF-8 check, so
 * their errors share one shape. Standard input comes through an injected reader, so callers and
 * tests decide how it is obtained.
 */
#include "client/params.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "common/fd.h"
#include "common/json_text.h"
#include "common/os_error.h"
#include "common/try.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace params {
namespace {

// Shared by read_stdin and read_open_text_file, so both put the same words after "could not read
// ...: ".
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// stat follows links; a missing path, or a directory, gives false.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

[[nodiscard]] std::expected<nlohmann::json, std::string> execute_request_form(
    const options::Options& o, const StdinReader& stdin_reader) {
  // Conflicting flags are refused before anything is read, so a refused call never consumes
  // standard input.
  if (o.request && o.request_file)
    return std::unexpected("pass either --request or --request-file, not both");
  // The request is taken whole, so any flag that would add commands or options is refused instead
  // of merged; flags not checked here, such as --target in the tests, pass unnoticed.
  if (o.commands || o.file || o.options || o.base_revision || o.summary || o.operation_id ||
      o.diagnostics)
    return std::unexpected(
        "a complete --request cannot be combined with command or execute-option flags");

  std::string text;
  if (o.request) {
    if (*o.request == "-") {
      auto input = PV_TRY(stdin_reader());
      text = std::move(input);
    } else if (is_regular_file(*o.request)) {
      return std::unexpected("--request expects inline JSON or '-'; use --request-file for a path");
    } else {
      text = *o.request;
    }
  } else {
    auto contents = PV_TRY(read_text_file(*o.request_file));
    text = std::move(contents);
  }

  // Only the top level is checked: an object with a "commands" key, whatever its value, so
  // {"commands":null} passes.
  auto value = PV_TRY(parse_json(text, "the execute request"));
  if (!value.is_object()) return std::unexpected("the execute request must be a JSON object");
  if (!value.contains("commands"))
    return std::unexpected("the execute request needs a \u201Ccommands\u201D property");
  return value;
}

[[nodiscard]] std::expected<nlohmann::json, std::string> execute_batch_form(
    const options::Options& o, const StdinReader& stdin_reader) {
  std::string text;
  if (o.commands) {
    // Checked only when --commands is set; with neither option, the else branch gives its own
    // refusal.
    if (o.file) return std::unexpected("pass either --commands or --file, not both");
    if (*o.commands == "-") {
      auto input = PV_TRY(stdin_reader());
      text = std::move(input);
    } else {
      text = *o.commands;
    }
  } else {
    if (!o.file) return std::unexpected("execute needs --commands or --file");
    auto contents = PV_TRY(read_text_file(*o.file));
    text = std::move(contents);
  }
  // The batch may be any JSON value; an array, a string or a number is wrapped alike under
  // "commands".
  auto commands = PV_TRY(parse_json(text, "the action batch"));

  nlohmann::json params = nlohmann::json::object();
  params["commands"] = std::move(commands);

  nlohmann::json execute_options = nlohmann::json::object();
  // --options gives the base object, and the single flags below overwrite its keys:
  // {"baseRevision":1} with --base-revision 7 sends 7.
  if (o.options) {
    auto given = PV_TRY(parse_json(*o.options, "--options"));
    if (!given.is_object()) return std::unexpected("--options must be a JSON object");
    execute_options = std::move(given);
  }
  // The tests expect revision_value to send "0012" as the number 12 and to keep "12x" as a string.
  if (o.base_revision) execute_options["baseRevision"] = options::revision_value(*o.base_revision);
  if (o.summary) execute_options["summary"] = *o.summary;
  if (o.diagnostics) execute_options["diagnostics"] = true;
  if (o.operation_id) execute_options["operationId"] = *o.operation_id;
  // An empty options object, whether from no flags or from --options {}, is left out of the
  // parameters.
  if (!execute_options.empty()) params["options"] = std::move(execute_options);
  return params;
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json(std::string_view text,
                                                      std::string_view label) {
  // Trims, drops one leading byte-order mark, then trims again, so "\n BOM {...}" parses; a second
  // mark stays and fails the parse.
  text = unicode::trim(text);
  if (text.size() >= 3 && text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
    text = unicode::trim(text);
  }
  auto value = json_text::parse_text(text);
  if (!value) return std::unexpected(std::string(label) + " is not valid JSON: " + value.error());
  return std::move(*value);
}

std::expected<std::string, std::string> read_stdin() {
  auto text = fd::read_all(STDIN_FILENO);
  if (!text) return std::unexpected("could not read stdin: " + os_error::text(text.error()));
  if (!utf8::valid(*text)) return std::unexpected("could not read stdin: " + std::string(kNotUtf8));
  return std::move(*text);
}

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs this process later executes; UniqueFd closes it
  // on every return.
  const fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Built right after the failed open, so os_error::last still reads that open's errno.
  if (!file) return std::unexpected("could not read " + path + ": " + os_error::last());
  return read_open_text_file(file.get(), path);
}

std::expected<std::string, std::string> read_open_text_file(int fd, const std::string& path) {
  auto text = fd::read_all(fd);
  if (!text) return std::unexpected("could not read " + path + ": " + os_error::text(text.error()));
  if (!utf8::valid(*text))
    return std::unexpected("could not read " + path + ": " + std::string(kNotUtf8));
  return std::move(*text);
}

std::expected<std::string, std::string> absolute_destination(const std::string& path) {
  // Only a leading "/" counts as absolute; "~/x" or "../a" is joined to the current directory as
  // it stands.
  if (path.starts_with("/")) return path;
  std::vector<char> buffer(PATH_MAX);
  // getcwd sets ERANGE when the buffer is too short; the size doubles (PATH_MAX, then twice that)
  // until the path fits.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE)
      return std::unexpected("could not resolve the current directory: " + os_error::last());
    buffer.resize(buffer.size() * 2);
  }
  std::string dir = utf8::lossy(buffer.data());
  // The root directory already ends in "/", so "a" under it becomes "/a", not "//a".
  if (!dir.ends_with('/')) dir += '/';
  return dir + path;
}

std::expected<nlohmann::json, std::string> manifest_params(const options::Options& o) {
  // --full is refused before --types or --groups is split, so its message wins over a faulty list.
  if (o.full) {
    if (o.types || o.groups)
      return std::unexpected("manifest --full cannot be combined with --types or --groups");
    return nlohmann::json{{"full", true}};
  }
  nlohmann::json params = nlohmann::json::object();
  if (o.types) {
    // comma_list's refusal is returned unchanged through PV_TRY.
    auto types = PV_TRY(options::comma_list(*o.types, "--types"));
    params["types"] = types;
  }
  if (o.groups) {
    auto groups = PV_TRY(options::comma_list(*o.groups, "--groups"));
    params["groups"] = groups;
  }
  return params;
}

std::expected<nlohmann::json, std::string> execute_params(const options::Options& o,
                                                          const StdinReader& stdin_reader) {
  // Either request option selects the request form, even with batch flags present, which then meet
  // that form's combination refusal.
  if (o.request || o.request_file) return execute_request_form(o, stdin_reader);
  return execute_batch_form(o, stdin_reader);
}

}  // namespace params
