// One application with one window and a test page, driven end to end on a real display: the page
// calls commands of every answer kind over the ipc scheme and reports what it saw; a page of
// another origin tries the same and must get nothing.
#include <brotli/encode.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "webview/app.h"
#include "webview/builder.h"
#include "webview/command.h"
#include "webview/window.h"

namespace {

using nlohmann::json;

// The page's only content is a module script loaded from /test.js, which the asset map below
// serves.
const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/test.js"></script></head>
<body>test</body></html>)";

// The page's own small client of the wire described in webview/ipc.h.
const char* kScript = R"JS(
async function invoke(kind, name, body, headers) {
  const raw = body instanceof Uint8Array;
  const res = await fetch(`ipc://localhost/${kind}/${encodeURIComponent(name)}`, {
    method: 'POST',
    body: raw ? body : JSON.stringify(body ?? {}),
    headers: { 'Content-Type': raw ? 'application/octet-stream' : 'application/json', ...(headers ?? {}) },
  });
  const type = res.headers.get('Content-Type') ?? '';
  if (!res.ok) throw await res.json();
  return type.startsWith('application/json') ? res.json() : res.arrayBuffer();
}
const app = (name, body, headers) => invoke('app', name, body, headers);
const settle = (p) => p.then((value) => ({ value }), (error) => ({ error: String(error) }));

const waiting = new Map();
window.__wvReceive = (name, payload) => {
  const resolve = waiting.get(name);
  if (resolve) { waiting.delete(name); resolve(payload); }
};
const next = (name) => new Promise((resolve) => waiting.set(name, resolve));

(async () => {
  const report = {};
  localStorage.setItem('webview-e2e', 'kept');
  report.json = await settle(app('echo_json', { value: { a: [1, 'x', null], b: true } }));
  const bytes = await app('bytes', {});
  report.bytes = Array.from(new Uint8Array(bytes));
  report.error = await settle(app('fail', {}));
  report.raw = await settle(app('raw_echo', new Uint8Array([9, 8, 7, 0, 255]), { 'x-test-title': 'Quarterly report' }));
  report.raw_with_json = await settle(app('raw_echo', { not: 'bytes' }));
  report.byte_array_arg = await settle(app('sum_bytes', { bytes: [1, 2, 3, 250] }));
  // Large payloads: a byte array of 4 MiB as JSON numbers, and a raw body of 16 MiB.
  const big = new Array(4 << 20);
  for (let i = 0; i < big.length; i++) big[i] = (i * 7) & 255;
  report.big_array = await settle(app('sum_bytes', { bytes: big }));
  const bigRaw = new Uint8Array(16 << 20);
  bigRaw[bigRaw.length - 1] = 77;
  report.big_raw = await settle(app('raw_echo', bigRaw, { 'x-test-title': 'big' }));
  report.wrong_type = await settle(app('typed', { n: 'x' }));
  report.bytes_payload = await settle(app('typed', new Uint8Array([1])));
  report.not_found = await settle(app('Echo_json', {}));
  report.state_missing = await settle(app('needs_state', {}));
  report.worker_failure = await settle(app('worker_fails', {}));

  // The slow task waits until `release` has answered, so its answer comes last.
  const order = [];
  const slow = app('slow', {}).then((v) => order.push(v));
  const quick = app('release', {}).then((v) => order.push(v));
  await Promise.all([slow, quick]);
  report.order = order;

  // More waits than the task pool has threads stay open while other calls are answered; then
  // they are answered from another thread, one of them twice, one dropped.
  const held = app('park', { n: -1 });
  const limit = await app('park_limit', {});
  const parked = [];
  for (let i = 0; i < limit; i++) parked.push(settle(app('park', { n: i })));
  while ((await app('parked_count', {})) < limit + 1) await new Promise((r) => setTimeout(r, 10));
  report.parked_other = await settle(app('raw_echo', new Uint8Array([1]), { 'x-test-title': 'busy' }));
  report.parked_busy = await app('busy_tasks', {});
  report.unparked = await app('unpark', {});
  report.parked = await Promise.all(parked);

  const event = next('test:event');
  report.emit_answer = await settle(app('emit_me', { payload: { n: 42, s: 'é"</script>' } }));
  report.event = await event;

  // Window-open: the hook builds a related window, and the page can script it at once.
  const popup = window.open('about:blank#popup', '', 'width=300,height=200');
  popup.document.body.innerHTML = '<p id=x>written by the opener</p>';
  report.popup_text = popup.document.getElementById('x').textContent;
  report.popup_call = await settle(popup.fetch('ipc://localhost/core/window.current', {
    method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' } }).then((r) => r.json()));
  const second = window.open('about:blank#popup', '');
  report.popup_replaced = second !== null && second !== popup;
  report.popup_labels = await invoke('core', 'window.labels', {});
  report.denied = window.open('about:blank#deny') === null;
  report.allowed = window.open('https://example.com/') === null;
  // A window that could go anywhere is never handed to the page that asked for it.
  report.free = window.open('about:blank#free') === null;
  report.popup_close = await settle(invoke('core', 'window.close', { label: 'popup' }));

  const vetoed = next('test:close-vetoed');
  report.close_answer = await settle(invoke('core', 'window.close', {}));
  report.close_event = await vetoed;
  report.labels = await settle(invoke('core', 'window.labels', {}));

  report.csp = document.querySelector('meta') ? 'page-loaded' : 'no-meta';
  await app('report', { report });
})();
)JS";

// The page of another origin: it tries a command and records what happened.
const char* kForeign =
    "data:text/html,<script>fetch('ipc://localhost/app/probe',{method:'POST',body:'{}',"
    "headers:{'Content-Type':'application/json'}}).then(r=>r.text().then(t=>{window.__result="
    "'answered:'+t}),e=>{window.__result='rejected'})</script>";

// Stores assets Brotli-compressed at quality 5. The buffer is sized to the encoder's bound plus 16
// spare bytes and then shrunk to the size the encoder wrote back through `size`.
std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Never registered as managed state, so `needs_state` always meets the framework's missing-state
// error.
struct NeverManaged {};

// The calls the test command `park` answers later.
struct Parked {
  std::mutex mutex;
  // Calls parked with n >= 0, tagged with n so `unpark` can answer them in order.
  std::vector<std::pair<int, wv::Completion>> calls;
  // The call parked with n < 0; it stays open until `app.run` has returned.
  wv::Completion held_to_exit;
  // Set with `held_to_exit`, so `parked_count` counts the held call as one more.
  bool holding = false;
  // Whether the held call still took an answer once the program had ended.
  bool answered_after_exit = true;
};

// What one run of the application observed.
struct Observed {
  // Stays null if the page never calls `report`, which `AnswerKindsRoundTrip` asserts against.
  json report;
  // Holds "answered:…" or "rejected" as set by the foreign page, or "could not open: …" when its
  // window failed.
  std::string foreign_result;
  // Counts runs of `probe`, which only the foreign page calls; it must stay 0.
  int probe_calls = 0;
  std::vector<std::string> run_events;
  std::vector<std::string> page_loads;
  std::vector<std::string> window_events;
  std::vector<std::string> open_requests;
  std::string url_after_navigation;
  int exit_code = -1;
  bool timed_out = false;
  // Shared so that the `park`, `parked_count` and `unpark` handlers and the code after `run` all
  // reach the same calls.
  std::shared_ptr<Parked> parked = std::make_shared<Parked>();
  // A job posted behind one that ran a main loop of its own ran inside that loop.
  bool served_behind_nested_loop = false;
};

// Filled once by the single run of the application; every test only reads it.
Observed g_observed;

class WebviewE2E : public testing::Test {
 public:
  // The application runs once for the whole suite, and each test checks a different part of what
  // it recorded.
  static void SetUpTestSuite() { run_app(); }

 private:
  static void run_app() {
    // Static so the captureless asset lambda can reach it and it outlives the builder;
    // `std::less<>` lets `find` take a string_view without building a string.
    static std::map<std::string, std::vector<std::uint8_t>, std::less<>> entries = {
        {"/index.html", compress(kIndex)}, {"/test.js", compress(kScript)}};
    wv::Builder builder;
    // The identifier chooses the data directory that
    // `WebStorageLivesUnderTheApplicationsDataDirectory` looks in.
    builder.identifier("com.penvora.webview-e2e").product_name("Webview E2E").version("1.2.3");
    // Unknown keys give nullopt; known ones give the compressed bytes with an empty second field.
    builder.assets({[](std::string_view key) -> std::optional<wv::AssetEntry> {
                      auto found = entries.find(key);
                      if (found == entries.end()) return std::nullopt;
                      return wv::AssetEntry{found->second, ""};
                    },
                    "default-src 'self'; script-src 'self'; connect-src 'self' ipc:"});

    // The lock and condition shared by `slow` and `release`.
    auto release = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto released = std::make_shared<bool>(false);
    // Counts close requests on main, so that only the first one is vetoed.
    auto close_vetoes = std::make_shared<int>(0);
    // A reference to the global, so lambdas capturing `&seen` stay valid after `run_app` returns.
    Observed& seen = g_observed;

    builder.command("echo_json", wv::Mode::at_once, [](wv::Call& call) -> wv::Answer {
      auto value = call.arg<json>("value");
      if (!value) return std::unexpected(value.error());
      return *value;
    });
    builder.command("bytes", wv::Mode::blocking, [](wv::Call&) -> wv::Answer {
      return wv::Bytes{0, 1, 2, 255};
    });
    builder.command("fail", wv::Mode::task, [](wv::Call&) -> wv::Answer {
      return std::unexpected("The file could not be saved.");
    });
    // Refuses JSON bodies, which is the `raw_with_json` case. The page sends the header as
    // x-test-title and the test expects the title back, so this lookup is expected to match
    // regardless of case.
    builder.command("raw_echo", wv::Mode::task, [](wv::Call& call) -> wv::Answer {
      if (!call.raw_body()) return std::unexpected("Expected binary PDF data.");
      auto body = call.body();
      return json{{"size", body.size()},
                  {"last", body.empty() ? 0 : body.back()},
                  {"title", call.header("X-Test-Title").value_or("<none>")}};
    });
    // For [1, 2, 3, 250] the sum is 256, as the test expects; the page also sends a 4 MiB array
    // here as a large JSON argument.
    builder.command("sum_bytes", wv::Mode::at_once, [](wv::Call& call) -> wv::Answer {
      auto bytes = call.arg<wv::Bytes>("bytes");
      if (!bytes) return std::unexpected(bytes.error());
      long long sum = 0;
      for (auto b : *bytes) sum += b;
      return json(sum);
    });
    // A string `n` and a bytes payload give the two errors that `FrameworkErrorsNameCommandAndKey`
    // compares word for word.
    builder.command("typed", wv::Mode::at_once, [](wv::Call& call) -> wv::Answer {
      auto n = call.arg<std::uint32_t>("n");
      if (!n) return std::unexpected(n.error());
      return json(*n);
    });
    builder.command("needs_state", wv::Mode::at_once, [](wv::Call& call) -> wv::Answer {
      auto state = call.state<NeverManaged>();
      if (!state) return std::unexpected(state.error());
      return json(nullptr);
    });
    builder.command("worker_fails", wv::Mode::task, [](wv::Call& call) -> wv::Answer {
      // The worker throws, so `wait()` yields an unexpected value whose text ends in "disk gone".
      auto result =
          call.app().spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); }).wait();
      if (!result) return std::unexpected(result.error());
      return json(*result);
    });
    builder.command("slow", wv::Mode::task, [release, released](wv::Call&) -> wv::Answer {
      std::unique_lock lock(release->first);
      // Holds a task thread until `release` sets the flag. The predicate form also covers a
      // release that lands before the wait starts.
      release->second.wait(lock, [&] { return *released; });
      return json("slow");
    });
    // Runs at once rather than as a task, so it can answer "quick" while `slow` still blocks.
    builder.command("release", wv::Mode::at_once, [release, released](wv::Call&) -> wv::Answer {
      std::lock_guard lock(release->first);
      *released = true;
      release->second.notify_all();
      return json("quick");
    });
    builder.command("emit_me", wv::Mode::blocking, [](wv::Call& call) -> wv::Answer {
      auto payload = call.arg<json>("payload");
      if (!payload) return std::unexpected(payload.error());
      // Sends to the caller's own window; the page registered its waiter for test:event before
      // calling.
      auto sent = call.app().events().emit_to(call.window_label(), "test:event", *payload);
      if (!sent) return std::unexpected(sent.error());
      return json(nullptr);
    });
    auto parked = seen.parked;
    // Returning `wv::later` frees the task thread while the call stays open;
    // `CallsAnsweredLaterHoldNoTaskThread` checks that other calls are still served meanwhile.
    builder.command("park", wv::Mode::task, [parked](wv::Call& call) -> wv::Outcome {
      auto value = call.arg<std::int32_t>("n");
      if (!value) return std::unexpected(value.error());
      const std::int32_t n = *value;
      std::lock_guard lock(parked->mutex);
      if (n < 0) {
        parked->held_to_exit = call.complete_later();
        parked->holding = true;
      } else {
        parked->calls.emplace_back(n, call.complete_later());
      }
      return wv::later;
    });
    builder.command("park_limit", wv::Mode::at_once, [](wv::Call&) -> wv::Answer {
      // Four more than max(4, hardware threads): 8 hardware threads give 12. The floor of 4 also
      // covers `hardware_concurrency()` returning 0.
      return json(std::max(4U, std::thread::hardware_concurrency()) + 4);
    });
    builder.command("parked_count", wv::Mode::at_once, [parked](wv::Call&) -> wv::Answer {
      std::lock_guard lock(parked->mutex);
      // The page polls this until it reaches limit + 1, the parked calls plus the held one.
      return json(parked->calls.size() + (parked->holding ? 1 : 0));
    });
    builder.command("busy_tasks", wv::Mode::task,
                    [](wv::Call& call) -> wv::Answer { return json(call.app().tasks().busy()); });
    // Answers the parked calls from a blocking worker: the first one twice, the last one never.
    builder.command("unpark", wv::Mode::task, [parked](wv::Call& call) -> wv::Outcome {
      // Swapped out under the lock so that the worker answers without holding the mutex.
      std::vector<std::pair<int, wv::Completion>> calls;
      {
        std::lock_guard lock(parked->mutex);
        calls.swap(parked->calls);
      }
      call.app().blocking().post(
          [calls = std::move(calls), done = call.complete_later()]() mutable {
            // Sorted by n, so index 0 is n = 0 and the last entry is n = limit - 1.
            std::sort(calls.begin(), calls.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            json firsts = json::array();
            bool again = true;
            // `i + 1 < size` leaves the last call unanswered; its completion is dropped with the
            // job, and the page sees "command park ended without an answer". With no calls the
            // loop does not run.
            for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
              firsts.push_back(calls[i].second.answer(json(calls[i].first)));
              // A second answer to the first call; the test expects it to be refused (false).
              if (i == 0) again = calls[i].second.answer(json("again"));
            }
            done.answer(json{{"firsts", firsts}, {"again", again}});
          });
      return wv::later;
    });
    // Registered only so that a foreign call would have something to reach.
    builder.command("probe", wv::Mode::at_once, [&seen](wv::Call&) -> wv::Answer {
      ++seen.probe_calls;
      return json("probed");
    });
    // Stores the report, then queues two jobs: an attempt to navigate main away, and after it the
    // foreign window.
    builder.command("report", wv::Mode::at_once, [&seen](wv::Call& call) -> wv::Answer {
      auto report = call.arg<json>("report");
      if (!report) return std::unexpected(report.error());
      seen.report = *report;
      wv::App app = call.app();
      // Next: a document window must not navigate away, then a foreign page tries a command.
      app.post([app] {
        auto main = app.window("main");
        main->eval("location.href = 'data:text/html,away';");
        // Posted from inside the first job, so the foreign window opens only after the navigation
        // attempt has been made.
        app.post([app] { start_foreign(app); });
      });
      return json(nullptr);
    });

    // The first entry must be main:started, and a main:finished must follow somewhere.
    builder.on_page_load([&seen](wv::App&, wv::Window& window, wv::PageLoad event) {
      seen.page_loads.push_back(window.label() +
                                (event == wv::PageLoad::started ? ":started" : ":finished"));
    });
    builder.on_window_event([&seen, close_vetoes](wv::Window& window, wv::WindowEvent& event) {
      if (event.kind() == wv::WindowEvent::Kind::close_requested) {
        seen.window_events.push_back(window.label() + ":close_requested");
        // The post-increment makes only the first close request on main a veto, and the page is
        // told of it. The later request from `poll_foreign` goes through, giving two requests and
        // one destroyed.
        if (window.label() == "main" && (*close_vetoes)++ == 0) {
          event.prevent_close();
          window.eval("window.__wvReceive('test:close-vetoed', 'vetoed')");
        }
      } else if (event.kind() == wv::WindowEvent::Kind::destroyed) {
        seen.window_events.push_back(window.label() + ":destroyed");
      }
    });
    builder.setup([&seen](wv::App& app) -> std::expected<void, std::string> {
      // Two jobs queued together: the first runs a loop of its own (as a modal dialog does) until
      // the second has run, or until a limit far beyond a prompt answer.
      static GMainLoop* nested = nullptr;
      // Set by the second job; if jobs are served inside a nested loop, the first job sees it set
      // before its loop ends.
      static bool second_ran = false;
      app.post([&seen] {
        // A 10-second timer quits the loop if the second job is never served, leaving
        // `served_behind_nested_loop` false.
        nested = g_main_loop_new(nullptr, FALSE);
        guint limit = g_timeout_add_seconds(
            10,
            [](gpointer) -> gboolean {
              g_main_loop_quit(nested);
              return G_SOURCE_REMOVE;
            },
            nullptr);
        // Skipped if the second job already ran, since nothing would then quit the loop before the
        // limit.
        if (!second_ran) g_main_loop_run(nested);
        seen.served_behind_nested_loop = second_ran;
        // Removed only when the timer has not fired; a fired timer has already removed itself by
        // returning G_SOURCE_REMOVE.
        if (second_ran) g_source_remove(limit);
        g_main_loop_unref(nested);
        nested = nullptr;
      });
      app.post([] {
        second_ran = true;
        if (nested != nullptr) g_main_loop_quit(nested);
      });

      wv::WindowConfig config;
      config.label = "main";
      // Denies #deny and allows any other URL that ends in neither #popup nor #free; the page gets
      // null back for the https URL. #popup and #free get a new window of their own.
      config.on_open = [&seen](wv::App& owner, wv::Window& opener, const wv::OpenRequest& request) {
        seen.open_requests.push_back(request.url);
        if (request.url.ends_with("#deny")) return wv::OpenDecision::deny();
        const bool free = request.url.ends_with("#free");
        if (!free && !request.url.ends_with("#popup")) return wv::OpenDecision::allow();
        // Destroying the earlier popup frees its label, which is why two popup:destroyed events
        // are expected.
        if (auto old = owner.window("popup"); old && !free) old->destroy();
        wv::WindowConfig popup;
        popup.label = free ? "free" : "popup";
        popup.title = "Popup";
        // Related to the opener, so the opener can script the new document directly.
        popup.related_to = opener.core();
        popup.keep_on_app_origin = false;
        // The free window is not kept on its first page, and the page must not receive it.
        popup.keep_on_initial_page = !free;
        auto window = owner.create_window(std::move(popup));
        // Any failure to create the window becomes a denial.
        if (!window) return wv::OpenDecision::deny();
        return wv::OpenDecision::create(*window);
      };
      config.url = "index.html";
      config.title = "Webview E2E";
      config.width = 640;
      config.height = 480;
      auto window = app.create_window(config);
      if (!window) return std::unexpected(window.error());
      // Labels are unique: a second window labelled main must fail, or setup fails.
      auto again = app.create_window(config);
      if (again) return std::unexpected("a second window got the label main");
      return {};
    });

    auto built = builder.build();
    ASSERT_TRUE(built) << built.error();
    wv::App app = *built;
    // A limit for a hung run only, within the test's own time-out; a busy machine takes its time.
    g_timeout_add_seconds(
        150,
        [](gpointer data) -> gboolean {
          // Marks the run as hung and exits with 3, so both `timed_out` and the exit code show it.
          g_observed.timed_out = true;
          static_cast<wv::App*>(data)->exit(3);
          return G_SOURCE_REMOVE;
        },
        new wv::App(app));
    // Exits 0 once the last window closes; the expected events are ready, exit_requested and exit.
    seen.exit_code = app.run([&seen](wv::App&, wv::RunEvent event) {
      seen.run_events.push_back(event == wv::RunEvent::ready            ? "ready"
                                : event == wv::RunEvent::exit_requested ? "exit_requested"
                                                                        : "exit");
    });
    // The completion goes before the application does.
    seen.parked->answered_after_exit = seen.parked->held_to_exit.answer(json("late"));
    seen.parked->held_to_exit = {};
  }

  // `keep_on_app_origin` is off so the window can load a data: URL. If creation fails, the run
  // exits with 2, which the exit-code test reports.
  static void start_foreign(wv::App app) {
    wv::WindowConfig config;
    config.label = "foreign";
    config.url = kForeign;
    config.keep_on_app_origin = false;
    config.width = 200;
    config.height = 200;
    auto window = app.create_window(config);
    if (!window) {
      g_observed.foreign_result = "could not open: " + window.error();
      app.exit(2);
      return;
    }
    poll_foreign(app);
  }

  // Reads the foreign page's outcome once it has one; then closes everything.
  static void poll_foreign(wv::App app) {
    // Stops quietly once the foreign window is gone.
    auto foreign = app.window("foreign");
    if (!foreign) return;
    // The result is JSON text, which stays "null" until the page's fetch has settled.
    foreign->eval_with_result("window.__result ?? null",
                              [app](std::expected<std::string, std::string> got) {
                                if (got && *got != "null") {
                                  g_observed.foreign_result = json::parse(*got).get<std::string>();
                                  if (auto main = app.window("main"))
                                    g_observed.url_after_navigation = main->url();
                                  // Closing every window ends the run; main's close request is the
                                  // second one, so it is not vetoed.
                                  for (auto window : app.windows()) window.close();
                                  return;
                                }
                                // Retries every 50 ms. Each retry owns its App copy through a
                                // unique_ptr and frees it after polling.
                                g_timeout_add(
                                    50,
                                    [](gpointer data) -> gboolean {
                                      std::unique_ptr<wv::App> held(static_cast<wv::App*>(data));
                                      poll_foreign(*held);
                                      return G_SOURCE_REMOVE;
                                    },
                                    new wv::App(app));
                              });
  }
};

TEST_F(WebviewE2E, RunsToTheEndAndExitsWhenTheLastWindowCloses) {
  EXPECT_FALSE(g_observed.timed_out);
  EXPECT_EQ(g_observed.exit_code, 0);
  // The run events must come in exactly this order.
  EXPECT_EQ(g_observed.run_events, (std::vector<std::string>{"ready", "exit_requested", "exit"}));
  ASSERT_FALSE(g_observed.page_loads.empty());
  EXPECT_EQ(g_observed.page_loads.front(), "main:started");
  EXPECT_NE(std::find(g_observed.page_loads.begin(), g_observed.page_loads.end(), "main:finished"),
            g_observed.page_loads.end());
}

TEST_F(WebviewE2E, WebStorageLivesUnderTheApplicationsDataDirectory) {
  // The test environment must set XDG_DATA_HOME; the page's localStorage write must leave a file
  // under it.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data_home, nullptr);
  std::string dir = std::string(data_home) + "/com.penvora.webview-e2e/webview";
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
  bool any_file = false;
  std::error_code error;
  // With an error code a missing directory gives the end iterator, so the loop ends instead of
  // throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
       it != std::filesystem::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) any_file = true;
  EXPECT_TRUE(any_file) << "nothing was stored under " << dir;
}

TEST_F(WebviewE2E, AnswerKindsRoundTrip) {
  const json& r = g_observed.report;
  ASSERT_FALSE(r.is_null()) << "the page never reported";
  // `settle` wraps results as {value} or {error}; `bytes` is read directly as an array.
  EXPECT_EQ(r["json"], json({{"value", {{"a", {1, "x", nullptr}}, {"b", true}}}}));
  EXPECT_EQ(r["bytes"], json({0, 1, 2, 255}));
  EXPECT_EQ(r["error"], json({{"error", "The file could not be saved."}}));
  EXPECT_EQ(r["raw"],
            json({{"value", {{"last", 255}, {"size", 5}, {"title", "Quarterly report"}}}}));
  EXPECT_EQ(r["raw_with_json"], json({{"error", "Expected binary PDF data."}}));
  EXPECT_EQ(r["byte_array_arg"], json({{"value", 256}}));
  long long big_sum = 0;
  // The same formula the page used to fill its 4 MiB array.
  for (long long i = 0; i < (4 << 20); ++i) big_sum += (i * 7) & 255;
  EXPECT_EQ(r["big_array"], json({{"value", big_sum}}));
  // 16 << 20 is 16777216 bytes, and the page set the last byte to 77.
  EXPECT_EQ(r["big_raw"], json({{"value", {{"last", 77}, {"size", 16 << 20}, {"title", "big"}}}}));
}

TEST_F(WebviewE2E, FrameworkErrorsNameCommandAndKey) {
  const json& r = g_observed.report;
  // The exact framework texts, naming both the command and the argument key.
  EXPECT_EQ(r["wrong_type"]["error"],
            "invalid args `n` for command `typed`: invalid type: string \"x\", expected u32");
  EXPECT_EQ(r["bytes_payload"]["error"],
            "invalid args `n` for command `typed`: expected a value for key n but the call used a "
            "bytes payload");
  EXPECT_EQ(r["not_found"]["error"], "command Echo_json not found");
  EXPECT_EQ(r["state_missing"]["error"],
            "state not managed for field `state` on command `needs_state`: register the state "
            "before the page can call the command");
  EXPECT_EQ(r["worker_failure"]["error"], "a background task failed: disk gone");
}

TEST_F(WebviewE2E, TasksFinishOutOfOrder) {
  // `release` was called second but answered first.
  EXPECT_EQ(g_observed.report["order"], json({"quick", "slow"}));
}

TEST_F(WebviewE2E, CallsAnsweredLaterHoldNoTaskThread) {
  const json& r = g_observed.report;
  // The same formula as `park_limit`.
  const unsigned limit = std::max(4U, std::thread::hardware_concurrency()) + 4;
  // While more calls wait than the pool has threads, another task is answered, and only the
  // thread asking is busy.
  EXPECT_EQ(r["parked_other"], json({{"value", {{"last", 1}, {"size", 1}, {"title", "busy"}}}}));
  // Counts the thread running `busy_tasks` itself, with room for one more still finishing.
  EXPECT_GE(r["parked_busy"], 1);
  EXPECT_LE(r["parked_busy"], 2);
  // Every answer from the worker was the one the page got; a second answer was refused.
  EXPECT_EQ(r["unparked"]["firsts"], json(std::vector<bool>(limit - 1, true)));
  EXPECT_EQ(r["unparked"]["again"], false);
  ASSERT_EQ(r["parked"].size(), limit);
  for (unsigned i = 0; i + 1 < limit; ++i) EXPECT_EQ(r["parked"][i], json({{"value", i}}));
  EXPECT_EQ(r["parked"][limit - 1], json({{"error", "command park ended without an answer"}}));
  // A call still waiting when the program ended was answered by the exit.
  EXPECT_FALSE(g_observed.parked->answered_after_exit);
}

TEST_F(WebviewE2E, JobsBehindANestedLoopAreServedInsideIt) {
  EXPECT_TRUE(g_observed.served_behind_nested_loop);
}

TEST_F(WebviewE2E, EventsReachThePageFromWorkerThreads) {
  const json& r = g_observed.report;
  EXPECT_EQ(r["emit_answer"], json({{"value", nullptr}}));
  // A non-ASCII character, a quote and "</script>" must reach the page unchanged.
  EXPECT_EQ(r["event"], json({{"n", 42}, {"s", "é\"</script>"}}));
}

TEST_F(WebviewE2E, CloseRequestCanBeVetoed) {
  const json& r = g_observed.report;
  // The veto still answers the close call with null, and main is then the only window left.
  EXPECT_EQ(r["close_answer"], json({{"value", nullptr}}));
  EXPECT_EQ(r["close_event"], "vetoed");
  EXPECT_EQ(r["labels"], json({{"value", {"main"}}}));
  auto& events = g_observed.window_events;
  // One vetoed request and one from `poll_foreign`'s final close.
  EXPECT_EQ(std::count(events.begin(), events.end(), "main:close_requested"), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "main:destroyed"), 1);
}

TEST_F(WebviewE2E, WindowOpenHookCreatesScriptableRelatedWindows) {
  const json& r = g_observed.report;
  EXPECT_EQ(r["popup_text"], "written by the opener");
  EXPECT_EQ(r["popup_replaced"], true);
  // The opened document carries the opener's origin, so its calls are served, as its own window.
  EXPECT_EQ(r["popup_call"], json({{"value", "popup"}}));
  // Taken after the replacement, so only main and the second popup exist.
  EXPECT_EQ(r["popup_labels"], json({"main", "popup"}));
  EXPECT_EQ(r["denied"], true);
  EXPECT_EQ(r["allowed"], true);
  EXPECT_EQ(r["free"], true);
  EXPECT_EQ(r["popup_close"], json({{"value", nullptr}}));
  // One request for each `window.open`, in the page's order.
  EXPECT_EQ(g_observed.open_requests,
            (std::vector<std::string>{"about:blank#popup", "about:blank#popup", "about:blank#deny",
                                      "https://example.com/", "about:blank#free"}));
  auto& events = g_observed.window_events;
  // The first popup was destroyed on replacement and the second by `window.close`.
  EXPECT_EQ(std::count(events.begin(), events.end(), "popup:destroyed"), 2);
  // The free window was created by the hook and later destroyed once.
  EXPECT_EQ(std::count(events.begin(), events.end(), "free:destroyed"), 1);
}

TEST_F(WebviewE2E, OtherOriginsGetNoCommandAnswered) {
  // The foreign fetch must be rejected and `probe` must never run.
  EXPECT_EQ(g_observed.foreign_result, "rejected");
  EXPECT_EQ(g_observed.probe_calls, 0);
}

TEST_F(WebviewE2E, DocumentWindowStaysOnTheApplicationsOrigin) {
  // The navigation to a data: URL is blocked, so main keeps its app-scheme index URL.
  EXPECT_EQ(g_observed.url_after_navigation, "app://localhost/index.html");
}

}  // namespace
