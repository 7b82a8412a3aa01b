// The control channel's commands, called by a document window's page: `cli_control_respond`
// hands the page's answer to the connection that waits for it, `cli_control_status` tells the page
// about the channel and clears its window's renderer mark.
#include "host/cli_control_commands.h"

#include <string>
#include <utility>

#include "common/env.h"
#include "common/try.h"
#include "control/cli_protocol.h"
#include "host/command_table.h"
#include "host/document_windows.h"
#include "host/native_tabs.h"

namespace cli_control_host {
namespace {

[[nodiscard]] std::expected<cli_protocol::Response, std::string> decode_response(
    const nlohmann::json& value) {
  return cli_protocol::decode_response(
      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      cli_protocol::Reader::desktop);
}

}  // namespace

cli_control::HostView host_view(const wv::App& app) {
  // Both are registered before the application is built and live as long as it.
  return host_view(app.try_state<document_windows::DocumentWindows>(),
                   app.try_state<native_tabs::NativeTabs>());
}

cli_control::HostView host_view(document_windows::DocumentWindows* windows,
                                native_tabs::NativeTabs* tabs) {
  cli_control::HostView view;
  view.is_document_window = document_windows::is_document_window;
  view.window_for_tab = [tabs](const std::string& tab_id) -> std::optional<std::string> {
    if (tabs == nullptr) return std::nullopt;
    return native_tabs::window_for_tab(*tabs, tab_id);
  };
  view.last_active_document_window = [windows]() -> std::optional<std::string> {
    if (windows == nullptr) return std::nullopt;
    auto order = document_windows::focus_order(*windows);
    if (order.empty()) return std::nullopt;
    return order.front();
  };
  view.moving_tabs = [windows](std::string_view label) {
    if (windows == nullptr) return false;
    auto registry = windows->lock();
    // A registry that cannot be read may hide a move in progress: refuse rather than guess.
    if (!registry) return true;
    return document_windows::involved(**registry, label);
  };
  return view;
}

void attach(wv::Builder& builder) {
  builder.on_page_load(cli_control::with_renderer_lifecycle);
}

void start(const wv::App& app) {
  cli_control::init(app, host_view(app));
}

void stop(const wv::App& app) {
  cli_control::shutdown(app);
}

void on_second_launch(const wv::App& app) {
  if (auto* state = app.try_state<cli_control::CliControlState>())
    cli_control::retry_failed_publication(*state);
}

void on_launch_handed_over(std::optional<pid_t> owner) {
  cli_control::report_handed_over(owner, env::process());
}

}  // namespace cli_control_host

void register_cli_control_commands(command_table::CommandTable& table) {
  table.add("cli_control_respond", wv::Mode::at_once, [](wv::Call& call) -> wv::Answer {
    auto state = PV_TRY(call.state<cli_control::CliControlState>("state"));
    auto id = PV_TRY(call.arg<std::string>("id"));
    auto response = PV_TRY(
        call.args().record<cli_protocol::Response>("response", cli_control_host::decode_response));
    PV_TRY(cli_control::respond(*state, call.window_label(), id, std::move(response)));
    return nlohmann::json(nullptr);
  });
  table.add("cli_control_status", wv::Mode::at_once, [](wv::Call& call) -> wv::Answer {
    auto state = PV_TRY(call.state<cli_control::CliControlState>("state"));
    return cli_control::status(*state, call.window_label());
  });
}
