#include "webview/app.h"
#include "webview/asset_scheme.h"
#include "webview/builder.h"
#include "webview/command.h"
#include "webview/plugin.h"
#include "webview/window.h"

#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/diagnostic.h"
#include "common/json_text.h"
#include "common/try.h"
#include "webview/detail/app_internal.h"
#include "webview/single_instance.h"

namespace wv {

namespace detail {
void install_core_commands(AppCore& core);
void register_schemes(AppCore& core, WebKitWebContext* context);
}  // namespace detail

namespace {
std::atomic<std::thread::id> g_main_thread{};

// How long the exit waits for the jobs already running on the pools. The exit steps have already
// saved and removed what they own by then, and every caller that still waits is answered; what
// remains is a job that can answer nobody, such as a read blocked in the kernel on a FIFO nobody
// writes or on a hung network mount, which may never end. Short enough that a stop asked by the
// session is not felt as a hang. A write into a user's file is not bound by it: cutting it would
// leave the file torn, so the exit waits for it without limit
// (`ThreadPool::current_job_must_finish`), and a write that blocks on a hung network or FUSE file
// holds the exit, and the single-instance claim with it, for as long as it blocks.
constexpr std::chrono::seconds kExitGrace{5};

// The signals by which the session or the user asks the program to stop.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Whether a stop signal has come since the loop began. The main loop learns of a stop only when
// it dispatches the signal's source, and the exit stops looking at the loop before it gives up its
// claim; a stop that comes from then on must still keep a restart from starting the program again.
// So the handler notes each stop itself, at once, before it passes the signal on to GLib's.
std::atomic<bool> g_stop_caught{false};
static_assert(std::atomic<bool>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");
struct sigaction g_passed_on[NSIG];

extern "C" void note_stop(int signal_number, siginfo_t* info, void* context) {
  g_stop_caught.store(true);
  const struct sigaction& next = g_passed_on[signal_number];
  if (next.sa_flags & SA_SIGINFO) {
    if (next.sa_sigaction) next.sa_sigaction(signal_number, info, context);
  } else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN) {
    next.sa_handler(signal_number);
  }
}

// Puts `note_stop` in front of the handler GLib installed for each stop signal.
void note_stops() {
  g_stop_caught.store(false);
  for (int signal_number : kStopSignals) {
    struct sigaction noting {};
    noting.sa_sigaction = note_stop;
    noting.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&noting.sa_mask);
    if (sigaction(signal_number, nullptr, &g_passed_on[signal_number]) == 0)
      sigaction(signal_number, &noting, nullptr);
  }
}

std::size_t task_threads() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

void restart_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  diagnostic::line("webview", "could not restart the program");
}
}  // namespace

// ---- AppCore -------------------------------------------------------------------------------

namespace detail {

AppCore::AppCore()
    : tasks(std::make_unique<ThreadPool>("wv-task", 0, task_threads())),
      blocking(std::make_unique<ThreadPool>("wv-blocking", 0, 64)) {}

AppCore::~AppCore() {
  stop_posting();
  tasks->shutdown();
  blocking->shutdown();
  if (context) g_object_unref(context);
  if (loop) g_main_loop_unref(loop);
}

bool AppCore::post(std::function<void()> job) {
  auto queue = posted.lock();
  if (queue->stopped) return false;
  queue->jobs.push_back(std::move(job));
  schedule_drain(*queue);
  return true;
}

void AppCore::drain() {
  // The jobs queued when this turn began run now, one at a time from the shared queue; later
  // ones wait for the next turn, so a steady stream of posts never starves the loop.
  std::size_t budget = 0;
  {
    auto queue = posted.lock();
    queue->drain_scheduled = false;
    queue->drain_source = 0;
    budget = queue->jobs.size();
  }
  for (; budget > 0; --budget) {
    std::function<void()> job;
    {
      auto queue = posted.lock();
      if (queue->jobs.empty()) return;
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
      // Should this job run a main loop of its own (a modal dialog), the jobs behind it are served
      // from that loop by a turn of their own instead of waiting for the job to end.
      if (!queue->jobs.empty()) schedule_drain(*queue);
    }
    try {
      job();
    } catch (...) {
      diagnostic::line("webview", "a job posted to the main thread failed: " +
                                      failure_text(std::current_exception()));
    }
  }
}

void AppCore::schedule_drain(PostQueue& queue) {
  if (queue.drain_scheduled || queue.stopped) return;
  queue.drain_scheduled = true;
  queue.drain_source = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        static_cast<AppCore*>(data)->drain();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void AppCore::stop_posting() {
  std::deque<std::function<void()>> dropped;
  {
    auto queue = posted.lock();
    queue->stopped = true;
    dropped.swap(queue->jobs);
    if (queue->drain_source) g_source_remove(queue->drain_source);
    queue->drain_source = 0;
    queue->drain_scheduled = false;
  }
  // Dropping the jobs outside the lock releases whoever waits on them (run_on_main).
}

std::shared_ptr<WindowCore> AppCore::find_window(std::string_view label) const {
  for (const auto& window : live)
    if (!window->closing && window->label == label) return window;
  return nullptr;
}

bool AppCore::hears_events(const WindowCore& window) const {
  if (window.closing || !window.view) return false;
  // The page is judged when the event is delivered, not when it is emitted: a window that may
  // leave the application's origin can show another page by then.
  const char* page_uri = webkit_web_view_get_uri(window.view);
  return page_uri && may_hear_events(admission, window.label, page_uri);
}

std::expected<WebKitWebContext*, std::string> AppCore::ensure_context() {
  if (context) return context;
  auto data = PV_TRY(paths.app_data_dir());
  auto cache = PV_TRY(paths.app_cache_dir());
  // Each application keeps its web storage (local storage, IndexedDB, caches) in its own
  // directories, so that it survives restarts and never mixes with another program's.
  std::string data_dir = data + "/webview";
  std::string cache_dir = cache + "/webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  register_schemes(*this, context);
  return context;
}

void AppCore::request_exit(int code) {
  if (exit_requested) return;
  exit_requested = true;
  exit_code = code;
  App app(self.lock());
  if (on_run_event) on_run_event(app, RunEvent::exit_requested);
  for (auto& plugin : plugins) plugin->on_exit_requested(app);
  if (loop) g_main_loop_quit(loop);
}

void grant_chosen_path(const App& app, const std::string& path, std::string_view module) {
  struct stat info {};
  bool directory = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  for (PathScope* scope :
       {static_cast<PathScope*>(&app.file_scope()), static_cast<PathScope*>(&app.asset_scope())}) {
    auto granted = directory ? scope->allow_directory(path, true) : scope->allow_file(path);
    if (!granted) diagnostic::line(module, "could not allow " + path + ": " + granted.error());
  }
}

// ---- events --------------------------------------------------------------------------------

std::expected<void, std::string> EventEmitter::emit_to(std::string_view label,
                                                       std::string_view event,
                                                       const EventPayload& payload) {
  if (!core_.registry.contains(label)) return std::unexpected(window_not_open_text(label));
  std::string script = event_script(event, payload.json);
  AppCore* core = &core_;
  bool queued = core_.post([core, target = std::string(label), script = std::move(script)] {
    if (auto window = core->find_window(target); window && core->hears_events(*window))
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
  });
  if (!queued) return std::unexpected(App::kLoopStopped);
  return {};
}

std::expected<void, std::string> EventEmitter::emit_to_or(std::string_view label,
                                                          std::string_view event,
                                                          const EventPayload& payload,
                                                          std::function<void()> undelivered) {
  if (!core_.registry.contains(label)) return std::unexpected(window_not_open_text(label));
  std::string script = event_script(event, payload.json);
  AppCore* core = &core_;
  bool queued = core_.post([core, target = std::string(label), script = std::move(script),
                            undelivered = std::move(undelivered)]() mutable {
    auto window = core->find_window(target);
    if (!window || !core->hears_events(*window)) {
      if (undelivered) undelivered();
      return;
    }
    // The script answers true only when the page's receiver took the event; a missing receiver
    // answers false, and a renderer that is gone fails the evaluation.
    Window(window).eval_with_result(
        script, [undelivered = std::move(undelivered)](std::expected<std::string, std::string> r) {
          if ((!r || *r != "true") && undelivered) undelivered();
        });
  });
  if (!queued) return std::unexpected(App::kLoopStopped);
  return {};
}

std::expected<void, std::string> EventEmitter::emit_all(std::string_view event,
                                                        const EventPayload& payload) {
  std::string script = event_script(event, payload.json);
  AppCore* core = &core_;
  bool queued = core_.post([core, script = std::move(script)] {
    for (const auto& window : core->live)
      if (core->hears_events(*window))
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
  });
  if (!queued) return std::unexpected(App::kLoopStopped);
  return {};
}

}  // namespace detail

// ---- App -----------------------------------------------------------------------------------

const std::string& App::identifier() const {
  return core_->identifier;
}
const std::string& App::product_name() const {
  return core_->product_name;
}
const std::string& App::version() const {
  return core_->version;
}
StateRegistry& App::states() const {
  return core_->states;
}
EventSink& App::events() const {
  return core_->events;
}
const WindowsView& App::windows_view() const {
  return core_->registry;
}
FileScope& App::file_scope() const {
  return core_->file_scope;
}
AssetScope& App::asset_scope() const {
  return core_->asset_scope;
}
const PathResolver& App::paths() const {
  return core_->paths;
}
ThreadPool& App::tasks() const {
  return *core_->tasks;
}
ThreadPool& App::blocking() const {
  return *core_->blocking;
}

bool App::post(std::function<void()> job) const {
  return core_->post(std::move(job));
}

bool App::on_main_thread() {
  return g_main_thread.load() == std::this_thread::get_id();
}

void App::exit(int code) const {
  auto* core = core_.get();
  if (on_main_thread()) {
    core->request_exit(code);
  } else {
    core->post([core, code] { core->request_exit(code); });
  }
}

void App::restart() const {
  core_->restart_requested = true;
  exit(0);
}

std::optional<Window> App::window(std::string_view label) const {
  if (auto found = core_->find_window(label)) return Window(found);
  return std::nullopt;
}

std::vector<Window> App::windows() const {
  std::vector<Window> out;
  for (const auto& window : core_->live)
    if (!window->closing) out.emplace_back(window);
  return out;
}

int App::run(RunEventHook on_run_event) const {
  auto* core = core_.get();
  core->on_run_event = std::move(on_run_event);
  core->loop = g_main_loop_new(nullptr, FALSE);
  App self = *this;

  // The setup step runs from the loop's first turn, so that windows it creates and jobs it
  // posts are served by the running loop.
  post([self] {
    auto* app_core = self.core().get();
    if (app_core->setup) {
      App app = self;
      std::expected<void, std::string> result;
      try {
        result = app_core->setup(app);
      } catch (...) {
        result = std::unexpected(failure_text(std::current_exception()));
      }
      if (!result) stop_program("Failed to setup app: " + result.error());
    }
    if (app_core->on_run_event) {
      App app = self;
      app_core->on_run_event(app, RunEvent::ready);
    }
  });

  // A stop asked from outside (log-out, `kill`, Ctrl-C in a terminal) ends the loop as `exit`
  // does, so the exit steps run and nothing the program published is left behind. The handlers stay
  // until the exit steps and the pools are done: a second stop (a session that repeats its
  // request, an impatient Ctrl-C) would otherwise end the program with the default action in the
  // middle of its clean-up. Once the exit is under way a stop asks for one thing more: that a
  // restart under way ends instead of starting the program again.
  std::vector<guint> stop_signals;
  for (int signal_number : kStopSignals) {
    stop_signals.push_back(g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          auto* stopped = static_cast<detail::AppCore*>(data);
          stopped->stop_requested = true;
          stopped->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        core));
  }
  note_stops();
  if (!core->exit_requested) g_main_loop_run(core->loop);

  if (core->on_run_event) {
    App app = self;
    core->on_run_event(app, RunEvent::exit);
  }
  for (auto& plugin : core->plugins) {
    App app = self;
    plugin->on_exit(app);
  }
  // The layer's own clean-up: calls still waiting for their answer get an error while their
  // windows exist, nothing more reaches the main thread, the remaining windows go away, and the
  // pools finish the jobs already running; jobs still queued on either pool are dropped unrun
  // (their callers are answered an error), so none of them starts work, a side program say, while
  // the program ends.
  core->cancel_pending_calls();
  core->stop_posting();
  auto remaining = core->live;
  for (auto& window : remaining)
    if (window->alive) gtk_widget_destroy(window->window);
  core->live.clear();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // Both pools stop taking jobs and drop their queued ones before either is waited for: a job
  // queued on the blocking pool would otherwise still start while the task pool's grace runs.
  // A task that hands work to the blocking pool from now on gets `kTaskCancelled` back. The
  // blocking pool stops first, so a task that finds its own pool stopped finds that one stopped
  // too.
  core->blocking->stop_taking(ThreadPool::Queued::cancel);
  core->tasks->stop_taking(ThreadPool::Queued::cancel);
  // One grace for both pools: a task waiting on a blocked worker job ends no sooner than that
  // job. A job that writes into a user's file is waited for past the grace, without limit, since
  // ending under it would leave the file torn.
  const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
  const auto left = [deadline] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  const bool tasks_ended = core->tasks->shutdown(ThreadPool::Queued::cancel, left());
  const bool blocking_ended = core->blocking->shutdown(ThreadPool::Queued::cancel, left());
  // A stop that came while the exit steps ran or the pools were waited for has only been noted by
  // the signal's handler so far; its source runs here. This is the loop's last turn.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // Every write into a user's file that marked itself as one that must finish has ended: the pools
  // waited for those without limit. Other jobs that outlived the grace may still run until the
  // process ends below, and two kinds of them change a user's files, in system calls that each
  // leave nothing half written: `fs.open` with `truncate` empties the file as it opens it (and with
  // `create` makes it), and `fs.mkdir` makes folders. Neither is marked, since an open may wait for
  // a FIFO's reader, and that no exit should wait for. A hung network or FUSE file system may still
  // carry such a call out after the next program has started; the next program starts all the
  // same, since a call held there may never return.
  for (auto& plugin : core->plugins) {
    App app = self;
    plugin->on_ended(app);
  }
  // Removing the handlers restores the default actions, which a restarted program starts with. A
  // stop from here on ends this process, or the new image before it installs handlers of its own;
  // one that came earlier, while the claim was given up included, was noted and ends it below.
  for (guint source : stop_signals) g_source_remove(source);
  for (int signal_number : kStopSignals) std::signal(signal_number, SIG_DFL);
  if (core->restart_requested && !core->stop_requested && !g_stop_caught.load())
    restart_process(own_command_line());
  // What remains until the process ends (the web engine's own teardown takes a moment) cleans up
  // nothing of the user's; a stop then would only turn an orderly end into a killed one.
  for (int signal_number : kStopSignals) std::signal(signal_number, SIG_IGN);
  if (!tasks_ended || !blocking_ended) {
    // A thread blocked in the kernel can neither be joined nor stopped, and the application's
    // clean-up would wait for it; ending the process is the only end that does not wait on it.
    // Only the flush of the standard streams stands between here and the end of a normal exit.
    diagnostic::line("webview", "ending with background jobs still running after " +
                                    std::to_string(kExitGrace.count()) + " s");
    std::fflush(nullptr);
    ::_exit(core->exit_code);
  }
  return core->exit_code;
}

// ---- Builder -------------------------------------------------------------------------------

Builder::Builder() : core_(std::make_shared<detail::AppCore>()) {
  core_->self = core_;
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::identifier(std::string identifier) {
  core_->identifier = std::move(identifier);
  core_->paths = PathResolver(*core_->environment, core_->identifier);
  return *this;
}
Builder& Builder::product_name(std::string name) {
  core_->product_name = std::move(name);
  return *this;
}
Builder& Builder::version(std::string version) {
  core_->version = std::move(version);
  return *this;
}
Builder& Builder::environment(const env::Environment& environment) {
  core_->environment = &environment;
  core_->paths = PathResolver(environment, core_->identifier);
  return *this;
}
Builder& Builder::assets(AssetSource source) {
  core_->assets = std::move(source);
  return *this;
}
Builder& Builder::default_icon(std::vector<std::uint8_t> png) {
  core_->default_icon = std::move(png);
  return *this;
}
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  core_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::command(std::string name, Mode mode, CommandHandler handler) {
  auto key = std::make_pair(CommandKind::app, name);
  if (!core_->commands.emplace(key, detail::Command{mode, std::move(handler)}).second &&
      core_->duplicate.empty())
    core_->duplicate = name;
  return *this;
}
Builder& Builder::core_command(std::string name, Mode mode, CommandHandler handler) {
  auto key = std::make_pair(CommandKind::core, name);
  if (!core_->commands.emplace(key, detail::Command{mode, std::move(handler)}).second &&
      core_->duplicate.empty())
    core_->duplicate = name;
  return *this;
}
Builder& Builder::admission(AdmissionHook hook) {
  core_->admission = std::move(hook);
  return *this;
}
Builder& Builder::scheme(std::string name, SchemeHandler handler) {
  core_->schemes[std::move(name)] = std::move(handler);
  return *this;
}
Builder& Builder::on_page_load(PageLoadHook hook) {
  core_->on_page_load = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  core_->on_window_event = std::move(hook);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}

App Builder::app() const {
  return App(core_);
}

namespace {
class Registry final : public CommandRegistry {
 public:
  explicit Registry(detail::AppCore& core) : core_(core) {}
  bool add(CommandKind kind, std::string name, Mode mode, CommandHandler handler) override {
    return core_.commands
        .emplace(std::make_pair(kind, std::move(name)), detail::Command{mode, std::move(handler)})
        .second;
  }

 private:
  detail::AppCore& core_;
};
}  // namespace

std::expected<App, std::string> Builder::build() {
  if (core_->built) return std::unexpected("the application was built already");
  if (!core_->duplicate.empty())
    return std::unexpected("the command " + core_->duplicate + " is registered twice");
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  g_main_thread = std::this_thread::get_id();
  detail::install_core_commands(*core_);
  App app(core_);
  Registry registry(*core_);
  for (auto& plugin : core_->plugins) {
    auto result = plugin->init(app, registry);
    if (!result) return std::unexpected(plugin->name() + ": " + result.error());
  }
  core_->built = true;
  return app;
}

// ---- OpenDecision, Call --------------------------------------------------------------------

OpenDecision OpenDecision::create(Window window) {
  OpenDecision decision(Kind::create);
  decision.window_ = window.core();
  return decision;
}

const std::string& Call::command() const {
  return data_->command;
}
const std::string& Call::window_label() const {
  return data_->window_label;
}
const std::string& Call::window_url() const {
  return data_->window_url;
}
Window Call::window() const {
  return Window(data_->window.lock());
}
App& Call::app() const {
  return data_->app;
}
Completion Call::complete_later() const {
  return Completion(data_->responder.lock());
}
bool Call::raw_body() const {
  return data_->raw;
}
std::span<const std::uint8_t> Call::body() const {
  return data_->body;
}

std::optional<std::string> Call::header(std::string_view name) const {
  for (const auto& [key, value] : data_->headers)
    if (g_ascii_strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
  return std::nullopt;
}

const Args& Call::args() const {
  std::call_once(data_->args_once, [this] {
    if (data_->raw) {
      data_->args = Args::from_bytes(data_->command);
    } else {
      std::string_view text(reinterpret_cast<const char*>(data_->body.data()), data_->body.size());
      data_->args = Args::from_json(data_->command, text);
    }
  });
  return *data_->args;
}

// The asset scheme's answers are the layer's core; serving them through a scheme is the backend's.
void install_asset_scheme(Builder& builder) {
  builder.scheme(kAssetScheme, [](App& app, const SchemeRequest& request) {
    return serve_asset_file(app.asset_scope(), request.uri, request.headers);
  });
}

}  // namespace wv
