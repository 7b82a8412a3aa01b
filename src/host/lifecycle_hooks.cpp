/*
 * Connects the framework builder and the running application to the other subsystems, one function
 * for each step of start-up, setup, window destruction and exit. The builder functions register
 * states and plugins. The `App` functions either pass the call on or act on a state only when that
 * state is registered. The service locations are lambdas, so each directory is worked out only
 * when the document service asks for it.
 */
#include "host/lifecycle_hooks.h"

#include <filesystem>

#include "host/cli_control_commands.h"

#include "automation/ai_connect.h"
#include "common/env.h"
#include "common/os_error.h"
#include "common/try.h"
#include "config/app_config.h"
#include "config/permissions.h"
#include "host/artifact_watch.h"
#include "host/native_tabs.h"
#include "host/pending_documents.h"
#include "host/recent_files.h"
#include "host/resource_files.h"
#include "services/font_downloads.h"
#include "services/http.h"
#include "services/profile_service.h"
#include "webview/asset_scheme.h"
#include "webview/plugin_dialog.h"
#include "webview/plugin_fs.h"
#include "webview/plugin_process.h"
#include "webview/single_instance.h"
#include "webview/updater.h"

namespace lifecycle_hooks {

void attach_renderer_lifecycle(wv::Builder& builder) {
  cli_control_host::attach(builder);
}

// The launch documents are moved into the pending-document queue.
void register_early_states(wv::Builder& builder, std::vector<std::string> launch_documents) {
  builder.manage_new<pending_documents::PendingDocuments>(std::move(launch_documents));
  builder.manage_new<native_tabs::NativeTabs>();
  builder.manage_new<recent_files::RecentFiles>();
}

// The admission hook and the asset scheme are installed before any plugin.
void add_plugins(wv::Builder& builder, std::optional<wv::updater::Settings> updater_settings) {
  // Every framework command a page sends passes the compiled-in permission table first, and the
  // asset scheme serves what the asset scope admits.
  builder.admission(permissions::admission_hook(permissions::compiled_in()));
  wv::install_asset_scheme(builder);
  // On a second launch, its arguments and working directory go to the pending documents first, and
  // only then is the control channel told.
  builder.plugin(wv::single_instance_plugin(
      [](wv::App& app, std::vector<std::string> args, std::string cwd) {
        pending_documents::on_second_launch(app, std::move(args), std::move(cwd));
        cli_control_host::on_second_launch(app);
      },
      cli_control_host::on_launch_handed_over));
  builder.plugin(wv::dialog_plugin::plugin());
  builder.plugin(wv::fs_plugin::plugin());
  builder.plugin(wv::process_plugin::plugin());
  // The updater's endpoint and key are the compiled-in configuration's, which the application
  // context carries by the time the plugins are initialised.
  builder.plugin(wv::updater::plugin(
      [updater_settings](wv::App& app) -> std::expected<wv::updater::Settings, std::string> {
        if (updater_settings) return *updater_settings;
        const auto& plugins = app.state<app_config::ApplicationContext>().config.plugins;
        auto updater = plugins.find("updater");
        if (updater == plugins.end())
          return std::unexpected("the configuration has no updater settings");
        return wv::updater::settings_from_config(updater->second);
      }));
}

namespace {

// The document service's directories come from the application's path resolver. The installed
// program's resource directory is "lib/<product name>" beside the folder that holds the executable,
// where the packages put the files that ship with it.
profile_service::Locations service_locations(const wv::App& app) {
  using Found = std::expected<std::string, std::string>;
  // The executable's path is the target of /proc/self/exe; a failed read gives the system's error
  // text.
  auto executable = []() -> Found {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(os_error::text(error.value()));
    return path.string();
  };
  return {
      [app]() -> Found { return app.paths().app_data_dir(); },
      [app]() -> Found { return app.paths().app_cache_dir(); },
      [app, executable]() -> Found {
        // Two parents up from the executable give the prefix: /usr/bin/prog gives /usr, so the
        // resources are in /usr/lib/<product name>. A failure to read the executable's path is
        // passed on.
        auto program = PV_TRY(executable());
        auto prefix = std::filesystem::path(program).parent_path().parent_path();
        return (prefix / "lib" / app.product_name()).string();
      },
      executable,
  };
}

}  // namespace

// Each of these states is registered on the builder before the document-window registry.
void register_service_states(wv::Builder& builder) {
  builder.manage_new<profile_service::ProfileService>(service_locations(builder.app()));
  builder.manage_new<font_downloads::FontDownloadLock>();
  builder.manage_new<http::StopFlag>();
  builder.manage_new<artifact_watch::ArtifactWatchState>();
}

// The application is not used; cleanup works from the process environment alone.
void remove_temporary_resources(const wv::App& app) {
  (void)app;
  resource_files::cleanup(env::process());
}

void start_control_channel(const wv::App& app) {
  cli_control_host::start(app);
}

void refresh_ai_connections(const wv::App& app) {
  (void)app;
  ai_connect::refresh_installed_connections();
}

void stop_document_service(const wv::App& app) {
  // `try_state` gives null when the service was never registered, and then nothing is stopped.
  if (auto* service = app.try_state<profile_service::ProfileService>()) service->shutdown();
}

void stop_network_transfers(const wv::App& app) {
  // Raises the shared stop flag that the feedback and font transfers were given; with no flag
  // registered nothing happens.
  if (auto* stop = app.try_state<http::StopFlag>()) stop->request();
}

void shutdown_control_channel(const wv::App& app) {
  cli_control_host::stop(app);
}

void forget_artifact_watches(const wv::App& app, std::string_view label) {
  artifact_watch::forget_window(app, label);
}

}  // namespace lifecycle_hooks
