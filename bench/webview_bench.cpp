// Start-up, command round trip and 8 MiB raw answers of the webview layer, and the start-up and
// control requests of `penvora-app` itself with its real start page, side by side with a bare
// WebKitGTK window that serves its page and answers its requests from one custom scheme, measured
// by the same harness in one run with the two sides alternating. Run it on a display:
//   tests/run_gui.sh build/bench/webview_bench
// It prints the figures of both and their ratios.
//
// Start-up: the time from starting a fresh process to the page's load finished, as the parent
// sees it (the child writes one line when the load has finished). Round trip: the page makes
// `fetch` calls of a command that answers null, one after another, and the native side times
// the gaps between their arrivals.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compressed_asset.h"
#include "control/cli_protocol.h"
#include "control/control_channel.h"
#include "webview/app.h"
#include "webview/builder.h"
#include "webview/command.h"
#include "webview/window.h"

extern char** environ;

namespace {

using nlohmann::json;

constexpr int kStartups = 15;
constexpr int kRoundTrips = 2000;
constexpr int kWarmUp = 200;
constexpr int kRoundTripRuns = 5;
// The raw answer: 8 MiB of bytes per call, as a media file reaches the page.
constexpr std::size_t kRawBytes = std::size_t{8} << 20;
constexpr int kRawCalls = 40;
constexpr int kRawWarmUp = 5;
constexpr int kRawRuns = 5;
// The desktop program itself.
constexpr int kAppStartups = 7;
constexpr int kAppRequests = 200;

const char* kIndex =
    "<!doctype html><html><head><meta charset=utf-8><script type=module src=/main.js></script>"
    "</head><body>bench</body></html>";

// The page's call loop. The page's own clock is coarsened to whole milliseconds, so the native
// side times the calls: the gap between two consecutive arrivals is one full round trip (answer
// to the page, the page's next call).
// In the mode "raw" the page calls `raw_call` instead and reads each answer as an ArrayBuffer.
std::string page_script(const std::string& call, const std::string& raw_call,
                        const std::string& report) {
  return R"JS(
const params = new URLSearchParams(location.search);
const mode = params.get('mode');
if (mode === 'rt' || mode === 'raw') {
  (async () => {
    const count = mode === 'rt' ? )JS" +
         std::to_string(kRoundTrips + kWarmUp + 1) + " : " +
         std::to_string(kRawCalls + kRawWarmUp + 1) + R"JS(;
    for (let i = 0; i < count; i++) {
      if (mode === 'rt') {
        await (await )JS" +
         call + R"JS().json();
      } else {
        const bytes = await (await )JS" +
         raw_call + R"JS().arrayBuffer();
        if (bytes.byteLength !== )JS" +
         std::to_string(kRawBytes) + R"JS() throw new Error('short answer');
      }
    }
    await )JS" +
         report + R"JS(;
  })();
}
)JS";
}

const std::string kWvCall =
    "fetch('ipc://localhost/app/ping', {method: 'POST', body: '{}', headers: {'Content-Type': "
    "'application/json'}})";
const std::string kWvReport =
    "fetch('ipc://localhost/app/report', {method: 'POST', body: '{}', headers: {'Content-Type': "
    "'application/json'}})";
const std::string kBareCall =
    "fetch('bare://localhost/ping', {method: 'POST', body: '{}', headers: {'Content-Type': "
    "'application/json'}})";
const std::string kWvRawCall =
    "fetch('ipc://localhost/app/raw', {method: 'POST', body: '{}', headers: {'Content-Type': "
    "'application/json'}})";
const std::string kBareRawCall =
    "fetch('bare://localhost/raw', {method: 'POST', body: '{}', headers: {'Content-Type': "
    "'application/json'}})";
const std::string kBareReport =
    "fetch('bare://localhost/report', {method: 'POST', body: '{}', headers: {'Content-Type': "
    "'application/json'}})";

// Arrival times of the page's calls, and the line that reports their gaps.
std::vector<std::chrono::steady_clock::time_point> g_arrivals;

// The bytes of every raw answer; each answer copies them, as a file read would fill a buffer.
const std::vector<std::uint8_t>& raw_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out(kRawBytes);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return out;
  }();
  return bytes;
}
std::size_t g_warm_up = kWarmUp;

std::string round_trip_line() {
  std::vector<double> gaps;
  for (std::size_t i = g_warm_up + 1; i < g_arrivals.size(); ++i)
    gaps.push_back(
        std::chrono::duration<double, std::milli>(g_arrivals[i] - g_arrivals[i - 1]).count());
  std::sort(gaps.begin(), gaps.end());
  if (gaps.empty()) return "rt -1 -1";
  double median = gaps[gaps.size() / 2];
  double p99 = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
  return "rt " + std::to_string(median) + " " + std::to_string(p99);
}

using bench::compress;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// ---- child: the webview layer --------------------------------------------------------------

int child_wv(bool round_trip, const char* mode = "rt") {
  static std::map<std::string, std::vector<std::uint8_t>, std::less<>> entries = {
      {"/index.html", compress(kIndex)},
      {"/main.js", compress(page_script(kWvCall, kWvRawCall, kWvReport))}};
  wv::Builder builder;
  builder.identifier("com.penvora.webview-bench");
  builder.assets({[](std::string_view key) -> std::optional<wv::AssetEntry> {
                    auto found = entries.find(key);
                    if (found == entries.end()) return std::nullopt;
                    return wv::AssetEntry{found->second, ""};
                  },
                  "default-src 'self'; script-src 'self'; connect-src 'self' ipc:"});
  builder.command("ping", wv::Mode::at_once, [](wv::Call&) -> wv::Answer {
    g_arrivals.push_back(std::chrono::steady_clock::now());
    return json(nullptr);
  });
  builder.command("raw", wv::Mode::at_once, [](wv::Call&) -> wv::Answer {
    g_arrivals.push_back(std::chrono::steady_clock::now());
    return wv::Bytes(raw_bytes());
  });
  builder.command("report", wv::Mode::at_once, [](wv::Call& call) -> wv::Answer {
    say(round_trip_line());
    call.app().exit(0);
    return json(nullptr);
  });
  if (!round_trip) {
    builder.on_page_load([](wv::App& app, wv::Window&, wv::PageLoad event) {
      if (event != wv::PageLoad::finished) return;
      say("loaded");
      app.exit(0);
    });
  }
  builder.setup([round_trip, mode](wv::App& app) -> std::expected<void, std::string> {
    wv::WindowConfig config;
    config.label = "main";
    config.url = round_trip ? std::string("index.html?mode=") + mode : "index.html";
    config.width = 800;
    config.height = 600;
    auto window = app.create_window(config);
    if (!window) return std::unexpected(window.error());
    return {};
  });
  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "webview-bench: %s\n", app.error().c_str());
    return 1;
  }
  return app->run([](wv::App&, wv::RunEvent) {});
}

// ---- child: a bare WebKitGTK window --------------------------------------------------------

std::string g_bare_script;
bool g_bare_round_trip = false;

void bare_finish(WebKitURISchemeRequest* request, const std::string& body, const char* type) {
  GInputStream* stream = g_memory_input_stream_new_from_data(
      g_memdup2(body.data(), body.size()), static_cast<gssize>(body.size()), g_free);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void bare_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/ping") {
    g_arrivals.push_back(std::chrono::steady_clock::now());
    return bare_finish(request, "null", "application/json");
  }
  if (path == "/raw") {
    g_arrivals.push_back(std::chrono::steady_clock::now());
    const auto& bytes = raw_bytes();
    return bare_finish(request, std::string(bytes.begin(), bytes.end()),
                       "application/octet-stream");
  }
  if (path == "/main.js") return bare_finish(request, g_bare_script, "text/javascript");
  if (path == "/report") {
    say(round_trip_line());
    bare_finish(request, "null", "application/json");
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return;
  }
  bare_finish(request, kIndex, "text/html");
}

int child_bare(bool round_trip, const char* mode = "rt") {
  g_bare_round_trip = round_trip;
  g_bare_script = page_script(kBareCall, kBareRawCall, kBareReport);
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", bare_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "bare");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (!round_trip) {
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       say("loaded");
                       gtk_main_quit();
                     }),
                     nullptr);
  }
  const std::string address = round_trip ? std::string("bare://localhost/index.html?mode=") + mode
                                         : std::string("bare://localhost/index.html");
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---- the program itself --------------------------------------------------------------------
#ifdef PENVORA_APP_PATH

// The desktop program started afresh (its own data directories, so it never hands over to another
// instance), timed until its real start page answers "status" through the control channel: the
// page has loaded, run its modules and subscribed to requests by then. Then `kAppRequests` status
// requests through the channel, each an event to the page and its command back. Answers the
// start-up in milliseconds and the median request in milliseconds.
std::optional<std::pair<double, double>> run_app(int requests) {
  std::string scratch = std::filesystem::temp_directory_path() / "webview-bench-app-XXXXXX";
  if (!::mkdtemp(scratch.data())) return std::nullopt;
  for (const char* name : {"data", "config", "cache"})
    std::filesystem::create_directories(std::filesystem::path(scratch) / name);
  // The program and this process read the same directories; the bare window's runs get the
  // surrounding ones back afterwards.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  ::setenv("XDG_DATA_HOME", (scratch + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratch + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (scratch + "/cache").c_str(), 1);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(PENVORA_APP_PATH), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, PENVORA_APP_PATH, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;

  // The page's own answer, not the program's stand-in status for a page that is not there yet.
  auto page_status = [](const cli_protocol::Handshake& handshake) {
    auto stream = control_channel::ControlStream::connect(handshake.socket);
    if (!stream) return false;
    auto reader = stream->try_clone();
    cli_protocol::Request request{handshake.token, "status", nullptr, std::nullopt};
    if (!reader || !cli_protocol::write_frame(std::move(*stream), request)) return false;
    auto answer = cli_protocol::read_frame<cli_protocol::Response>(std::move(*reader));
    return answer && answer->ok && answer->data && !answer->data->contains("statusSource");
  };
  std::optional<cli_protocol::Handshake> handshake;
  std::optional<double> started_ms;
  while (std::chrono::steady_clock::now() - start < std::chrono::minutes(1)) {
    if (!handshake) {
      if (auto path = cli_protocol::handshake_path()) {
        std::ifstream file(*path);
        std::stringstream text;
        text << file.rdbuf();
        if (auto read = cli_protocol::decode_handshake(text.str())) handshake = *read;
      }
    }
    if (handshake && page_status(*handshake)) {
      started_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      break;
    }
    // Checking once a millisecond bounds what the check adds to the start-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<double> request_ms;
  for (int i = 0; started_ms && i < requests; ++i) {
    const auto before = std::chrono::steady_clock::now();
    if (!page_status(*handshake)) break;
    request_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
            .count());
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(scratch);
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  if (!started_ms || request_ms.size() != static_cast<std::size_t>(requests)) return std::nullopt;
  std::sort(request_ms.begin(), request_ms.end());
  return std::make_pair(*started_ms, request_ms[request_ms.size() / 2]);
}
#endif

// ---- parent --------------------------------------------------------------------------------

struct ChildRun {
  double elapsed_ms = 0;
  std::string line;
};

// Starts this program as a child with `mode`, and waits for its one line and its end.
ChildRun run_child(const char* self, const char* mode) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  ChildRun run;
  if (spawned != 0) {
    close(pipe_fds[0]);
    return run;
  }
  char c;
  while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') run.line += c;
  run.elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

int parent(const char* self) {
  std::vector<double> wv_start, bare_start;
  // Alternating the two keeps drifts of the machine from favouring either.
  run_child(self, "--startup-bare");  // warms the file cache
  run_child(self, "--startup-wv");
  for (int i = 0; i < kStartups; ++i) {
    auto bare = run_child(self, "--startup-bare");
    auto layer = run_child(self, "--startup-wv");
    if (bare.line == "loaded") bare_start.push_back(bare.elapsed_ms);
    if (layer.line == "loaded") wv_start.push_back(layer.elapsed_ms);
  }
  // Several round-trip runs of each, alternating; each figure is the median over the runs.
  std::vector<double> bare_medians, bare_p99s, wv_medians, wv_p99s;
  for (int i = 0; i < kRoundTripRuns; ++i) {
    double median_ms = 0, p99_ms = 0;
    if (std::sscanf(run_child(self, "--rt-bare").line.c_str(), "rt %lf %lf", &median_ms, &p99_ms) ==
        2) {
      bare_medians.push_back(median_ms);
      bare_p99s.push_back(p99_ms);
    }
    if (std::sscanf(run_child(self, "--rt-wv").line.c_str(), "rt %lf %lf", &median_ms, &p99_ms) ==
        2) {
      wv_medians.push_back(median_ms);
      wv_p99s.push_back(p99_ms);
    }
  }
  // The raw answers, alternating too; a gap between two arrivals is one 8 MiB answer read whole
  // by the page plus its next call.
  std::vector<double> bare_raw, wv_raw;
  for (int i = 0; i < kRawRuns; ++i) {
    double median_ms = 0, p99_ms = 0;
    const char* first = i % 2 ? "--raw-wv" : "--raw-bare";
    const char* second = i % 2 ? "--raw-bare" : "--raw-wv";
    for (const char* mode : {first, second}) {
      if (std::sscanf(run_child(self, mode).line.c_str(), "rt %lf %lf", &median_ms, &p99_ms) == 2)
        (std::string_view(mode) == "--raw-wv" ? wv_raw : bare_raw).push_back(median_ms);
    }
  }
  const double raw_bare = median(bare_raw), raw_wv = median(wv_raw);
  const double mib = static_cast<double>(kRawBytes) / (1 << 20);
  std::printf(
      "raw answer of 8 MiB (%d runs of %d calls): bare %.1f MiB/s, layer %.1f MiB/s, layer's "
      "share of the bare throughput %.3f\n",
      kRawRuns, kRawCalls, raw_bare > 0 ? mib * 1000 / raw_bare : 0,
      raw_wv > 0 ? mib * 1000 / raw_wv : 0, raw_wv > 0 ? raw_bare / raw_wv : 0);

  double bare_median = median(bare_medians), bare_p99 = median(bare_p99s);
  double wv_median = median(wv_medians), wv_p99 = median(wv_p99s);

#ifdef PENVORA_APP_PATH
  // The program itself, alternating with the bare window's start-up.
  std::vector<double> app_start, app_request, bare_beside_app;
  for (int i = 0; i < kAppStartups; ++i) {
    auto bare = run_child(self, "--startup-bare");
    if (bare.line == "loaded") bare_beside_app.push_back(bare.elapsed_ms);
    if (auto app = run_app(kAppRequests)) {
      app_start.push_back(app->first);
      app_request.push_back(app->second);
    }
  }
  const double s_app = median(app_start), s_bare_app = median(bare_beside_app);
  std::printf(
      "penvora-app start-up to its start page answering (median of %d): bare window to load "
      "finished %.1f ms, penvora-app %.1f ms, ratio %.3f\n",
      kAppStartups, s_bare_app, s_app, s_bare_app > 0 ? s_app / s_bare_app : 0);
  std::printf(
      "penvora-app status through its channel (event to the page, command back): median %.3f "
      "ms, %.2f bare command round trips\n",
      median(app_request),
      median(bare_medians) > 0 ? median(app_request) / median(bare_medians) : 0);
#endif

  double s_bare = median(bare_start), s_wv = median(wv_start);
  std::printf(
      "start-up to load finished (median of %d): bare %.1f ms, webview layer %.1f ms, ratio %.3f\n",
      kStartups, s_bare, s_wv, s_bare > 0 ? s_wv / s_bare : 0);
  std::printf(
      "command round trip (%d runs of %d calls): median bare %.3f ms, layer %.3f ms, ratio %.3f\n",
      kRoundTripRuns, kRoundTrips, bare_median, wv_median,
      bare_median > 0 ? wv_median / bare_median : 0);
  std::printf(
      "command round trip (%d runs of %d calls): p99 bare %.3f ms, layer %.3f ms, ratio %.3f\n",
      kRoundTripRuns, kRoundTrips, bare_p99, wv_p99, bare_p99 > 0 ? wv_p99 / bare_p99 : 0);
  bool complete = wv_start.size() == kStartups && bare_start.size() == kStartups &&
                  wv_medians.size() == kRoundTripRuns && bare_medians.size() == kRoundTripRuns;
  if (!complete) std::fprintf(stderr, "webview-bench: some runs did not report\n");
  return complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--startup-wv") return child_wv(false);
  if (mode == "--rt-wv") return child_wv(true);
  if (mode == "--startup-bare") return child_bare(false);
  if (mode == "--rt-bare") return child_bare(true);
  if (mode == "--raw-wv" || mode == "--raw-bare") {
    g_warm_up = kRawWarmUp;
    return mode == "--raw-wv" ? child_wv(true, "raw") : child_bare(true, "raw");
  }
  return parent("/proc/self/exe");
}
