#pragma once
// The places where start-up, setup, window destruction and shutdown reach the other subsystems of
// the desktop program: the pending documents and recent files, the framework's plugins, the file
// watching, the temporary resource files, the control channel and the AI-application connections.
// Each function is called at its one place in the order of start-up and shutdown.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/app.h"
#include "webview/builder.h"
#include "webview/updater.h"

namespace lifecycle_hooks {

// Start-up, before any state is registered: the control channel's page-load hook.
void attach_renderer_lifecycle(wv::Builder& builder);
// Start-up, before the plugins: the pending-document queue with the launch documents and the
// recent-files store.
void register_early_states(wv::Builder& builder, std::vector<std::string> launch_documents);
// Start-up: the framework's plugins, in order: single instance, dialogs, file-system access,
// process control, updater. The updater takes the compiled-in configuration's settings, or
// `updater_settings` when a test gives them.
void add_plugins(wv::Builder& builder,
                 std::optional<wv::updater::Settings> updater_settings = std::nullopt);
// Start-up, after the plugins: the document service, the font-download lock, the transfers' stop
// flag and the file-watch state. The document-window registry is the host's
// own and is registered right after it.
void register_service_states(wv::Builder& builder);

// Setup and shutdown.
void remove_temporary_resources(const wv::App& app);
void start_control_channel(const wv::App& app);
void refresh_ai_connections(const wv::App& app);
// Exit: stops the document-service side program, if one runs, failing the requests that wait
// for it; and ends the HTTPS transfers in flight (downloads, collector requests), so neither
// holds the exit for its time-out.
void stop_document_service(const wv::App& app);
void stop_network_transfers(const wv::App& app);
void shutdown_control_channel(const wv::App& app);

// A document window was destroyed: its file watches are forgotten.
void forget_artifact_watches(const wv::App& app, std::string_view label);

}  // namespace lifecycle_hooks
