#include "host/desktop_host.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "automation/cli_control.h"
#include "common/diagnostic.h"
#include "common/json_text.h"
#include "common/os_error.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "config/app_config.h"
#include "config/asset_table.h"
#include "config/window_icon.h"
#include "host/command_table.h"
#include "host/document_windows.h"
#include "host/lifecycle_hooks.h"
#include "host/pending_documents.h"
#include "host/presentation_window.h"
#include "host/printing.h"
#include "webview/single_instance.h"

namespace desktop_host {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

void trace(const TestHooks& hooks, std::string_view line) {
  if (hooks.trace) hooks.trace(line);
}

void trace_window_event(const TestHooks& hooks, const wv::Window& window,
                        const wv::WindowEvent& event) {
  if (!hooks.trace) return;
  std::string line = "window " + window.label() + " ";
  switch (event.kind()) {
    case wv::WindowEvent::Kind::close_requested:
      line += "close_requested";
      break;
    case wv::WindowEvent::Kind::destroyed:
      line += "destroyed";
      break;
    case wv::WindowEvent::Kind::focus_changed:
      line += event.focused() ? "focused" : "unfocused";
      break;
    case wv::WindowEvent::Kind::moved:
      line += "moved";
      break;
    case wv::WindowEvent::Kind::resized:
      line += "resized";
      break;
  }
  if (event.close_prevented()) line += " vetoed";
  hooks.trace(line);
}

struct ContextJob {
  AssetTable assets;
  std::expected<app_config::ApplicationContext, std::string> result =
      std::unexpected(std::string());
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "app-context");
  try {
    job->result = app_context::build(job->assets);
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}

// Builds the application context on its own thread with an 8 MiB stack while this thread waits.
app_config::ApplicationContext context_on_own_thread(AssetTable assets) {
  ContextJob job{assets};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) wv::stop_program("unable to create thread with 8MiB stack: " + os_error::text(rc));
  pthread_join(thread, nullptr);
  if (!job.result) {
    diagnostic::line("host",
                     "creating the generated application context failed: " + job.result.error());
    std::exit(101);
  }
  return std::move(*job.result);
}

}  // namespace

std::vector<std::string> launch_documents(std::span<const std::string> command_line) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < command_line.size(); ++i) {
    const std::string& arg = command_line[i];
    if (arg.starts_with('-')) continue;
    // The page names documents with text, so a name that is not UTF-8 would reach it with its
    // bytes replaced and name a file that does not exist. Such a name is left out, and said so.
    if (!utf8::valid(arg)) {
      diagnostic::line("host", "not opening a launch argument that is not UTF-8 text: " +
                                   json_write::compact(nlohmann::json(arg)));
      continue;
    }
    out.push_back(arg);
  }
  return out;
}

std::expected<void, std::string> app_setup(wv::App& app, const TestHooks& test_hooks) {
  lifecycle_hooks::remove_temporary_resources(app);
  // Before the page loads, so that its first take finds them.
  pending_documents::queue_kept_documents(app);
  if (auto created = presentation_window::create_main_window(app); !created) return created;
  lifecycle_hooks::start_control_channel(app);
  // The refresh runs on the layer's blocking pool, which gives it the exit's grace to finish; an
  // exit that ends it sooner still leaves each configuration file whole, as every rewrite is one
  // rename.
  try {
    app.blocking().post([app] { lifecycle_hooks::refresh_ai_connections(app); });
  } catch (const std::system_error&) {
    wv::stop_program("failed to spawn thread");
  }
  if (test_hooks.after_setup) test_hooks.after_setup(app);
  return {};
}

void on_run_event(wv::App& app, wv::RunEvent event, const TestHooks& test_hooks) {
  // An open print dialog would otherwise stay on screen after the windows are gone, its print
  // unanswered.
  if (event == wv::RunEvent::exit_requested) printing::abort_open_dialog();
  if (event != wv::RunEvent::exit) return;
  // No launch is taken and the page takes nothing once the loop has ended, and the data directory
  // is still this program's, so the next program finds what is kept here.
  pending_documents::keep_untaken_documents(app);
  // Asking transfers to stop takes no time, while the later steps may wait (the document service
  // up to half a second for its side program); transfers must not run on during those waits.
  trace(test_hooks, "shutdown stop network transfers");
  lifecycle_hooks::stop_network_transfers(app);
  trace(test_hooks, "shutdown remove temporary resources");
  lifecycle_hooks::remove_temporary_resources(app);
  trace(test_hooks, "shutdown stop document service");
  lifecycle_hooks::stop_document_service(app);
  trace(test_hooks, "shutdown shut down control channel");
  lifecycle_hooks::shutdown_control_channel(app);
}

void run() {
  run(TestHooks{});
}

void run(TestHooks test_hooks) {
  // GLib ignores SIGPIPE for the whole process once its first socket exists; doing so from the
  // start means that a standard error whose reader has gone (the client that started this program
  // stopped waiting for it) can never end the program with unsaved documents.
  ::signal(SIGPIPE, SIG_IGN);
  cli_control::prepare_allocator();
  // The hooks travel with the builder's own hooks, which hold them for as long as the
  // application may call them.
  auto hooks = std::make_shared<const TestHooks>(std::move(test_hooks));

  wv::Builder builder;
  lifecycle_hooks::attach_renderer_lifecycle(builder);

  lifecycle_hooks::register_early_states(builder, launch_documents(wv::own_command_line()));
  lifecycle_hooks::add_plugins(builder, hooks->updater);
  lifecycle_hooks::register_service_states(builder);
  builder.manage_new<document_windows::DocumentWindows>();

  auto commands = command_table::build();
  if (hooks->add_commands) hooks->add_commands(commands);
  commands.install(builder);
  builder.setup([hooks](wv::App& app) { return app_setup(app, *hooks); });
  builder.on_window_event([app = builder.app(), hooks](wv::Window& window, wv::WindowEvent& event) {
    document_windows::on_window_event(app, window, event);
    trace_window_event(*hooks, window, event);
  });

  auto context = std::make_shared<app_config::ApplicationContext>(
      context_on_own_thread(AssetTable::compiled_in()));
  const auto& config = context->config;
  auto icon = window_icon::png();
  builder.identifier(config.identifier)
      .product_name(config.product_name.value_or(""))
      .version(config.version.value_or(""))
      .assets(asset_table::source(context->assets, config.security.csp.value_or("")))
      .default_icon(std::vector<std::uint8_t>(icon.begin(), icon.end()));
  builder.manage<app_config::ApplicationContext>(context);

  auto app = builder.build();
  if (!app) {
    const std::string name = config.product_name.value_or("");
    wv::stop_program("error while building " + std::string(unicode::trim(name)) + ": " +
                     app.error());
  }
  app->run([hooks](wv::App& running, wv::RunEvent event) { on_run_event(running, event, *hooks); });
}

}  // namespace desktop_host
