/*
 * Builds the doctor report. `diagnose` reads the handshake file, probes its socket once, then
 * connects again to ask the app for "status". It fills a JSON object whose findings stay null when
 * a step cannot run. `status_finding` reduces the status answer to a few members through
 * `member_or_null`, and `unavailable` shapes a local failure like an app error. `doctor` prints
 * the report and turns the outcome of printing into an exit status.
 */
#include "client/doctor.h"

#include <sys/stat.h>

#include "client/output.h"
#include "client/reach.h"
#include "common/try.h"
#include "common/utf8.h"

namespace doctor {
namespace {

// Null when there is no data, the data is not an object, or it lacks `key`; otherwise the member
// itself.
nlohmann::json member_or_null(const std::optional<nlohmann::json>& data, const char* key) {
  if (!data || !data->is_object()) return nullptr;
  auto it = data->find(key);
  return it == data->end() ? nlohmann::json(nullptr) : *it;
}

nlohmann::json status_finding(const cli_protocol::Response& answer) {
  if (!answer.ok) {
    return {{"ok", false},
            {"error", answer.error ? cli_protocol::response_error_to_json(*answer.error)
                                   : nlohmann::json(nullptr)}};
  }
  // Only the number of tabs is reported; when "tabs" is missing or not an array, tabCount is null
  // rather than 0.
  nlohmann::json tabs = member_or_null(answer.data, "tabs");
  return {{"ok", true},
          {"activeTab", member_or_null(answer.data, "activeTab")},
          {"busy", member_or_null(answer.data, "busy")},
          {"protocolVersion", member_or_null(answer.data, "protocolVersion")},
          {"tabCount", tabs.is_array() ? nlohmann::json(tabs.size()) : nlohmann::json(nullptr)}};
}

nlohmann::json unavailable(const std::string& message) {
  return {{"ok", false}, {"error", {{"code", "Unavailable"}, {"message", message}}}};
}

}  // namespace

std::expected<nlohmann::json, std::string> diagnose(const options::Options& options,
                                                    const env::Environment& environment) {
  auto path = cli_protocol::handshake_path(environment);
  if (!path) return std::unexpected("no data directory for this user");

  nlohmann::json report = {
      {"appPid", nullptr},
      {"appProtocolVersion", nullptr},
      {"appStatus", nullptr},
      {"cliProtocolVersion", cli_protocol::protocol_version},
      {"endpoint", nullptr},
      {"endpointReachable", nullptr},
      {"handshakeFile", utf8::lossy(path->string())},
      {"handshakePresent", false},
  };

  // A handshake that cannot be used for any reason counts as absent; why is not the report's
  // business, since the other findings then say nothing either.
  if (auto handshake = reach::read_handshake(reach::Wording::command_line, environment)) {
    report["appPid"] = handshake->pid;
    report["appProtocolVersion"] = handshake->version;
    report["endpoint"] = handshake->socket;

    // This first connection only tests reachability and its stream is dropped; on failure the
    // finding holds the error text instead of true.
    if (auto probe = reach::connect_step(*handshake))
      report["endpointReachable"] = true;
    else
      report["endpointReachable"] = probe.error().text;

    std::optional<std::string_view> explicit_client;
    if (options.client) explicit_client = *options.client;
    auto client = cli_protocol::detect_client_if_known(explicit_client, environment);

    // A second, fresh connection carries the status request, so a failure here lands in appStatus
    // apart from the probe's finding.
    auto stream = reach::connect_step(*handshake);
    if (!stream) {
      report["appStatus"] = unavailable("could not reach the app on " + handshake->socket + ": " +
                                        stream.error().text);
    } else {
      auto answer = reach::send_connected(*handshake, std::move(*stream), "status",
                                          nlohmann::json::object(), std::move(client));
      report["appStatus"] = answer ? status_finding(*answer) : unavailable(answer.error());
    }
  }

  struct stat st {};
  // Checked on its own after the read, so a file that exists but could not be used shows as
  // present while the app findings stay null.
  report["handshakePresent"] = ::stat(path->c_str(), &st) == 0;
  return report;
}

std::expected<int, std::string> doctor(const options::Options& options) {
  auto report = PV_TRY(diagnose(options));
  // A failure of `diagnose` passes through PV_TRY as the error message.
  return output::print_json(report) ? 0 : 1;
}

}  // namespace doctor
