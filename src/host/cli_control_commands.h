#pragma once
// The host's side of the control channel: what the channel reads of the host's own state, and the
// start-up, page-load and shutdown calls that the host's hooks make.
#include "automation/cli_control.h"
#include "host/document_windows.h"
#include "host/native_tabs.h"
#include "webview/app.h"
#include "webview/builder.h"

namespace cli_control_host {

// The host's state as the channel's serving threads read it: the document-window label rule, the
// focus order and the tab transfers of `DocumentWindows`, and the native tab model.
[[nodiscard]] cli_control::HostView host_view(const wv::App& app);
// The same over the two states themselves; either may be missing, which reads as no tabs and
// no moves.
[[nodiscard]] cli_control::HostView host_view(document_windows::DocumentWindows* windows,
                                              native_tabs::NativeTabs* tabs);

// Start-up: the page-load hook that marks a reloading page's renderer lost.
void attach(wv::Builder& builder);
// Setup: opens the channel and registers its state.
void start(const wv::App& app);
// Exit: stops the channel, joining its threads, and removes the handshake file and the socket
// file.
void stop(const wv::App& app);
// A second launch: a client that found no handshake is waiting for one, so a publication that
// failed earlier is tried again now.
void on_second_launch(const wv::App& app);
// This launch was handed to the running instance (in the process `owner`, when known) and ends
// now: it says so for the client that started it, as `cli_control::report_handed_over` does.
void on_launch_handed_over(std::optional<pid_t> owner);

}  // namespace cli_control_host
