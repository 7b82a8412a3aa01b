// Start-up and command round trip of the webview layer, side by side with a bare WebKitGTK
// window that serves its page and answers its requests from one custom scheme, measured by the
// same harness in one run. Run it on a display (for instance under xvfb-run); it prints the
// figures of both and their ratios.
//
// Start-up: the time from starting a fresh process to the page's load finished, as the parent
// sees it (the child writes one line when the load has finished). Round trip: the page makes
// `fetch` calls of a command that answers null, one after another, and the native side times
// the gaps between their arrivals.
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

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

const char* kIndex =
    "<!doctype html><html><head><meta charset=utf-8><script type=module src=/main.js></script>"
    "</head><body>bench</body></html>";

// The page's call loop. The page's own clock is coarsened to whole milliseconds, so the native
// side times the calls: the gap between two consecutive arrivals is one full round trip (answer
// to the page, the page's next call).
std::string page_script(const std::string& call, const std::string& report) {
  return R"JS(
const params = new URLSearchParams(location.search);
if (params.get('mode') === 'rt') {
  (async () => {
    for (let i = 0; i < )JS" +
         std::to_string(kRoundTrips + kWarmUp + 1) + R"JS(; i++) {
      const res = await )JS" +
         call + R"JS(;
      await res.json();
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
const std::string kBareReport =
    "fetch('bare://localhost/report', {method: 'POST', body: '{}', headers: {'Content-Type': "
    "'application/json'}})";

// Arrival times of the page's calls, and the line that reports their gaps.
std::vector<std::chrono::steady_clock::time_point> g_arrivals;

std::string round_trip_line() {
  std::vector<double> gaps;
  for (std::size_t i = kWarmUp + 1; i < g_arrivals.size(); ++i)
    gaps.push_back(
        std::chrono::duration<double, std::milli>(g_arrivals[i] - g_arrivals[i - 1]).count());
  std::sort(gaps.begin(), gaps.end());
  if (gaps.empty()) return "rt -1 -1";
  double median = gaps[gaps.size() / 2];
  double p99 = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
  return "rt " + std::to_string(median) + " " + std::to_string(p99);
}

std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// ---- child: the webview layer --------------------------------------------------------------

int child_wv(bool round_trip) {
  static std::map<std::string, std::vector<std::uint8_t>, std::less<>> entries = {
      {"/index.html", compress(kIndex)}, {"/main.js", compress(page_script(kWvCall, kWvReport))}};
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
  builder.setup([round_trip](wv::App& app) -> std::expected<void, std::string> {
    wv::WindowConfig config;
    config.label = "main";
    config.url = round_trip ? "index.html?mode=rt" : "index.html";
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
      g_strdup(body.c_str()), static_cast<gssize>(body.size()), g_free);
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

int child_bare(bool round_trip) {
  g_bare_round_trip = round_trip;
  g_bare_script = page_script(kBareCall, kBareReport);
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
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), round_trip ? "bare://localhost/index.html?mode=rt"
                                                             : "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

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
  double bare_median = median(bare_medians), bare_p99 = median(bare_p99s);
  double wv_median = median(wv_medians), wv_p99 = median(wv_p99s);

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
  return parent("/proc/self/exe");
}
