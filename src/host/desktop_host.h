#pragma once
// The spine of `penvora-app`: start-up (`run`), the setup step that runs once the event loop is
// ready (`app_setup`), and the run-event handler that cleans up when the loop ends
// (`on_run_event`).
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_table.h"
#include "webview/app.h"
#include "webview/updater.h"

namespace desktop_host {

// The documents named on a command line: every argument after the program name whose first
// character is not "-", in order and unchanged (an empty argument counts; "-" alone and every
// option are dropped). An argument that is not UTF-8 text is dropped too, with one line on
// standard error for each.
[[nodiscard]] std::vector<std::string> launch_documents(std::span<const std::string> command_line);

// Observation points for the end-to-end tests that run the program in-process, handed to `run`,
// which passes them on to the steps below. The program itself runs with none.
struct TestHooks {
  // Called while the dispatcher is installed, to add commands that only tests call.
  std::function<void(command_table::CommandTable&)> add_commands;
  // Called on the main thread right after the setup step succeeded.
  std::function<void(wv::App&)> after_setup;
  // Called on the main thread with one line per window event of the program's handler
  // ("window main close_requested vetoed") and per shutdown step ("shutdown shut down control
  // channel"), in the order they happen.
  std::function<void(std::string_view)> trace;
  // The updater's settings in place of the compiled-in configuration's (a loopback endpoint).
  std::optional<wv::updater::Settings> updater;
};

// Start-up, event loop and shutdown; returns when the event loop has ended.
void run();
void run(TestHooks hooks);

// The setup step: clears old temporary resources, creates `main`, starts the control channel and
// the AI-connection refresh (on the application's blocking pool), then calls the `after_setup`
// hook. An error stops the program ("Failed to setup app: " + error).
[[nodiscard]] std::expected<void, std::string> app_setup(wv::App& app, const TestHooks& test_hooks);

// Reacts to the run events: when exit is requested, closes an open print dialog; at the Exit
// event, asks the network transfers in flight to stop, removes the temporary resources, stops the
// document service and shuts the control channel down (joining its threads), in this order,
// tracing each step.
void on_run_event(wv::App& app, wv::RunEvent event, const TestHooks& test_hooks);

}  // namespace desktop_host
