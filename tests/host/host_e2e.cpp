// The desktop program's spine, run in-process on a virtual display: the real start-up, setup,
// main window, page, command table and shutdown of `desktop_host::run`, driven from a test thread
// that evaluates scripts in the windows and waits for their results. Each test runs the program
// once; CTest starts every test in a process of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "common/diagnostic.h"
#include "common/fd.h"
#include "control/cli_protocol.h"
#include "host/desktop_host.h"
#include "host/document_windows.h"
#include "host/native_tabs.h"
#include "host/presentation_window.h"
#include "support/captured_stderr.h"
#include "support/files.h"
#include "support/loopback_http.h"
#include "support/page_driver.h"
#include "support/temp_dir.h"
#include "webview/command.h"
#include "webview/window.h"

namespace {

using nlohmann::json;
using test_support::CapturedStderr;
using test_support::PageDriver;
using test_support::wait_for;

// Runs `job` on the main thread; a loop that has stopped fails the test and gives an empty value.
template <class F>
auto on_main(PageDriver& d, F&& job) {
  using R = std::invoke_result_t<F>;
  auto result = d.app().run_on_main(std::forward<F>(job));
  EXPECT_TRUE(result) << result.error();
  if constexpr (!std::is_void_v<R>) return result ? std::move(*result) : R{};
}

// Commands only this test adds to the table, one of each answer kind.
std::atomic<int> counted_calls{0};

void add_test_commands(command_table::CommandTable& table) {
  table.add("e2e_echo", wv::Mode::at_once, [](wv::Call& call) -> wv::Answer {
    auto text = call.arg<std::string>("text");
    if (!text) return std::unexpected(text.error());
    auto n = call.arg<std::uint32_t>("n");
    if (!n) return std::unexpected(n.error());
    return json{{"text", *text}, {"n", *n}, {"window", call.window_label()}};
  });
  table.add("e2e_bytes", wv::Mode::blocking, [](wv::Call&) -> wv::Answer {
    return wv::Bytes{0, 1, 2, 254, 255};
  });
  table.add("e2e_fail", wv::Mode::task, [](wv::Call&) -> wv::Answer {
    return std::unexpected(std::string("The test command failed on purpose."));
  });
  table.add("e2e_raw", wv::Mode::at_once, [](wv::Call& call) -> wv::Answer {
    if (!call.raw_body()) return std::unexpected(std::string("Expected binary data."));
    auto body = call.body();
    return json{{"size", body.size()},
                {"last", body.empty() ? -1 : body.back()},
                {"title", call.header("x-e2e-title").value_or("")}};
  });
  // Answers the raw body's bytes themselves, for calls whose every byte is checked.
  table.add("e2e_body", wv::Mode::at_once, [](wv::Call& call) -> wv::Answer {
    if (!call.raw_body()) return std::unexpected(std::string("Expected binary data."));
    auto body = call.body();
    return json(std::vector<std::uint8_t>(body.begin(), body.end()));
  });
  table.add("e2e_ordered", wv::Mode::at_once, [](wv::Call&) -> wv::Answer {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["zone"] = 1;
    record["alpha"] = 2;
    return record;
  });
  table.add("e2e_count", wv::Mode::at_once,
            [](wv::Call&) -> wv::Answer { return json(++counted_calls); });
}

struct Run {
  std::vector<std::string> trace;
};

// Runs the program with `scenario` on a driver thread once setup is done. The scenario ends the
// program itself or leaves it to the exit requested when it returns.
Run run_program(const std::function<void(PageDriver&)>& scenario) {
  Run run;
  std::mutex trace_mutex;
  desktop_host::TestHooks hooks;
  hooks.add_commands = add_test_commands;
  hooks.trace = [&](std::string_view line) {
    std::lock_guard lock(trace_mutex);
    run.trace.emplace_back(line);
  };
  test_support::run_program(std::move(hooks), scenario);
  return run;
}

std::vector<std::string> lines_starting(const std::vector<std::string>& trace,
                                        const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const auto& line : trace)
    for (const auto& p : prefixes)
      if (line.starts_with(p)) {
        out.push_back(line);
        break;
      }
  return out;
}

TEST(HostE2E, PageRunsItsModuleUnderThePolicyAndRefusesInlineScriptAndEval) {
  run_program([](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    EXPECT_EQ(d.eval("location.href"), json("app://localhost/index.html"));
    EXPECT_EQ(d.eval("document.querySelectorAll('#titlebar button').length"), json(3));

    // An inline script that is allowed runs as it is inserted, so its effect is visible right
    // after the insertion; a refused one is reported by the policy's violation event, which the
    // test waits for instead of giving the script time to run.
    auto inline_script = d.settle(R"JS(new Promise((resolve) => {
        document.addEventListener('securitypolicyviolation', (e) => resolve({
          ran: window.__inlineRan === true, refused: e.effectiveDirective }), { once: true });
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.head.append(s);
        if (window.__inlineRan === true) resolve({ ran: true, refused: null });
      }))JS");
    EXPECT_EQ(inline_script, (json{{"ok", {{"ran", false}, {"refused", "script-src-elem"}}}}));

    EXPECT_EQ(
        d.eval("(() => { try { eval('1 + 1'); return 'ran'; } catch (e) { return e.name; } })()"),
        json("EvalError"));

    auto unknown = d.settle(R"JS(fetch('/no/such/page?x=1').then(async (r) => ({
        status: r.status, type: r.headers.get('content-type'),
        policy: r.headers.get('content-security-policy'), body: await r.text() })))JS");
    ASSERT_TRUE(unknown.contains("ok")) << unknown.dump();
    EXPECT_EQ(unknown["ok"]["status"], 200);
    EXPECT_EQ(unknown["ok"]["type"], "text/html");
    EXPECT_NE(unknown["ok"]["body"].get<std::string>().find("<main id=\"app\"></main>"),
              std::string::npos);
    std::string policy = unknown["ok"]["policy"];
    EXPECT_NE(policy.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-"), std::string::npos)
        << policy;
  });
}

TEST(HostE2E, CommandsAnswerEachKindFromThePage) {
  run_program([](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    EXPECT_EQ(
        d.settle("penvora.invoke('e2e_echo', { text: 'é \"quoted\"', n: 4294967295, extra: [1] })"),
        (json{{"ok", {{"text", "é \"quoted\""}, {"n", 4294967295u}, {"window", "main"}}}}));
    EXPECT_EQ(d.settle("penvora.invoke('e2e_bytes').then((b) => [b instanceof ArrayBuffer, "
                       "Array.from(new Uint8Array(b))])"),
              (json{{"ok", {true, {0, 1, 2, 254, 255}}}}));
    EXPECT_EQ(d.settle("penvora.invoke('e2e_fail')"),
              (json{{"error", "The test command failed on purpose."}}));
    EXPECT_EQ(d.settle("penvora.invoke('e2e_raw', new Uint8Array([5, 6, 7]), { headers: { "
                       "'x-e2e-title': 'Quarterly report' } })"),
              (json{{"ok", {{"size", 3}, {"last", 7}, {"title", "Quarterly report"}}}}));

    // A record written member by member reaches the page in that order.
    EXPECT_EQ(d.settle("penvora.invoke('e2e_ordered').then((r) => Object.keys(r))"),
              (json{{"ok", {"zone", "alpha"}}}));

    auto wrong = d.settle("penvora.invoke('e2e_echo', { text: 5, n: 1 })");
    ASSERT_TRUE(wrong.contains("error")) << wrong.dump();
    std::string text = wrong["error"];
    EXPECT_NE(text.find("e2e_echo"), std::string::npos) << text;
    EXPECT_NE(text.find("text"), std::string::npos) << text;
    auto range = d.settle("penvora.invoke('e2e_echo', { text: 'x', n: 4294967296 })");
    ASSERT_TRUE(range.contains("error")) << range.dump();
    EXPECT_NE(range["error"].get<std::string>().find("`n`"), std::string::npos);

    for (const char* name : {"no_such_command", "E2e_echo", "e2e_echo ", "e2e_ech"}) {
      auto missing = d.settle(std::string("penvora.invoke('") + name + "', {})");
      EXPECT_EQ(missing, (json{{"error", wv::command_not_found_text(name)}})) << name;
    }
  });
}

// Through the real dispatcher, each native-tab and tab-transfer command reads its arguments and
// refuses; none of them enters a tab, records a move or sends the page a tab event.
TEST(HostE2E, NativeTabCommandsRefuseFromThePageAndChangeNothing) {
  run_program([](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    ASSERT_EQ(d.settle("(() => { window.__tabEvents = []; for (const name of "
                       "['desktop:native-tabs', 'desktop:native-drop', "
                       "'desktop:native-drag-state', 'desktop:native-drag-end']) "
                       "penvora.listen(name, () => window.__tabEvents.push(name)); return true; "
                       "})()"),
              (json{{"ok", true}}));
    const json refusal = {{"error", "Linux document tabs stay in a single window"}};
    struct Case {
      const char* call;
      json answer;
    };
    const Case cases[] = {
        {"penvora.invoke('native_tabs_state')", refusal},
        {"penvora.invoke('open_native_tab', { payload: { path: '/tmp/a.docx' } })", refusal},
        {"penvora.invoke('set_tab_drop_zone', { zone: { left: 0, top: 0, width: 10, height: 5, "
         "tabs: [] } })",
         refusal},
        {"penvora.invoke('tab_transfer_state', { action: 'commit' })",
         {{"error",
           "invalid args `id` for command `tab_transfer_state`: missing required key id"}}},
        {"penvora.invoke('stage_tab_transfer', { destination: { x: 1 }, payload: {} })",
         {{"error",
           "invalid args `destination` for command `stage_tab_transfer`: missing field `y`"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(d.settle(c.call), c.answer) << c.call;
    EXPECT_EQ(d.settle("window.__tabEvents"), (json{{"ok", json::array()}}));

    on_main(d, [&] {
      auto tabs = d.app().state<native_tabs::NativeTabs>().read();
      ASSERT_TRUE(tabs);
      EXPECT_EQ((*tabs)->revision, 0u);
      EXPECT_TRUE((*tabs)->metadata.empty());
      EXPECT_TRUE((*tabs)->groups.empty());
      auto windows = d.app().state<document_windows::DocumentWindows>().read();
      ASSERT_TRUE(windows);
      EXPECT_TRUE((*windows)->transfers.empty());
      EXPECT_TRUE((*windows)->drop_zones.empty());
      EXPECT_EQ(d.app().windows().size(), 1u);
    });
  });
}

// A destroyed document window reaches the tab model from the window events: it publishes once
// itself and once more from the background reselection, and with no tabs no window hears of it.
TEST(HostE2E, ADestroyedDocumentWindowPublishesTheEmptyTabModelTwiceAndSendsNothing) {
  run_program([](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    ASSERT_EQ(d.settle("(() => { window.__tabEvents = []; "
                       "penvora.listen('desktop:native-tabs', () => window.__tabEvents.push(1)); "
                       "return true; })()"),
              (json{{"ok", true}}));
    auto revision = [&] {
      auto tabs = d.app().state<native_tabs::NativeTabs>().read();
      return tabs ? (*tabs)->revision : 0;
    };
    on_main(d, [&] {
      wv::WindowConfig config;
      config.label = "document-1";
      config.url = "index.html";
      auto window = d.app().create_window(config);
      ASSERT_TRUE(window) << window.error();
      window->destroy();
    });
    EXPECT_TRUE(wait_for([&] { return revision() == 2; }));
    EXPECT_EQ(d.settle("window.__tabEvents"), (json{{"ok", json::array()}}));
    EXPECT_EQ(revision(), 2u);
  });
}

TEST(HostE2E, ClosingMainIsVetoedUntilThePageConfirmsThenTheProgramShutsDownInOrder) {
  std::filesystem::path leftover;
  auto run = run_program([&](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    // A temporary resource left behind while the program runs must be gone after the exit.
    const char* tmp = std::getenv("TMPDIR");
    leftover =
        std::filesystem::path(tmp ? tmp : "/tmp") / "sylvantic-office-resources" / "leftover.txt";
    std::filesystem::create_directories(leftover.parent_path());
    std::ofstream(leftover) << "x";
    // The page confirms on "desktop:close-requested"; only that call lets the window go. The
    // program then ends by itself, so the driver only waits for the end of the loop.
    on_main(d, [&] { d.app().window("main")->close(); });
    EXPECT_TRUE(wait_for([&] { return d.loop_ended(); }));
  });
  auto steps = lines_starting(
      run.trace, {"window main close_requested", "window main destroyed", "shutdown "});
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "window main close_requested vetoed",
                       "window main close_requested",
                       "window main destroyed",
                       "shutdown stop network transfers",
                       "shutdown remove temporary resources",
                       "shutdown stop document service",
                       "shutdown shut down control channel",
                   }));
  EXPECT_FALSE(std::filesystem::exists(leftover.parent_path())) << leftover;
}

const std::vector<std::string> kShutdownSteps = {
    "shutdown stop network transfers",
    "shutdown remove temporary resources",
    "shutdown stop document service",
    "shutdown shut down control channel",
};

TEST(HostE2E, AWindowWhosePageCannotHearTheCloseRequestClosesAnyway) {
  auto run = run_program([&](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    // A page without its event receiver stands for one that never started: nobody could answer.
    ASSERT_TRUE(d.eval("delete window.__wvReceive; true"));
    on_main(d, [&] { d.app().window("main")->close(); });
    EXPECT_TRUE(wait_for([&] { return d.loop_ended(); }));
  });
  auto steps = lines_starting(run.trace, {"window main destroyed", "shutdown "});
  std::vector<std::string> expected = {"window main destroyed"};
  expected.insert(expected.end(), kShutdownSteps.begin(), kShutdownSteps.end());
  EXPECT_EQ(steps, expected);
}

// A stop asked from outside (log-out, `kill`, Ctrl-C) runs the same exit steps as a closed window.
void expect_exit_steps_after(int signal_number) {
  auto run = run_program([&](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    ASSERT_EQ(::kill(::getpid(), signal_number), 0);
    EXPECT_TRUE(wait_for([&] { return d.loop_ended(); }));
  });
  EXPECT_EQ(lines_starting(run.trace, {"shutdown "}), kShutdownSteps);
}

TEST(HostE2E, SigtermRunsTheExitSteps) {
  expect_exit_steps_after(SIGTERM);
}
TEST(HostE2E, SigintRunsTheExitSteps) {
  expect_exit_steps_after(SIGINT);
}
TEST(HostE2E, SighupRunsTheExitSteps) {
  expect_exit_steps_after(SIGHUP);
}

// What the program publishes while it runs and must take away at its exit: the control channel's
// handshake file and socket, and the single-instance socket beside the instance lock.
std::vector<std::filesystem::path> published_files() {
  const auto handshake = cli_protocol::handshake_path();
  const auto socket = cli_protocol::socket_path();
  const auto dir = cli_protocol::control_dir();
  if (!handshake || !socket || !dir) return {};
  return {*handshake, *socket, *dir / "instance.sock"};
}

// The program as a whole, in a child process, stopped with SIGTERM; every step of its exit is
// then hit by another stop signal, each of the three it handles in turn, sent from inside the
// step, and one more comes once its run has returned. Should a signal end the program, the child
// dies by it instead of ending with status 0.
void stop_again_during_the_exit_steps() {
  desktop_host::TestHooks hooks;
  hooks.trace = [](std::string_view line) {
    static const std::map<std::string_view, int> kStopAt = {
        {"shutdown stop network transfers", SIGTERM},
        {"shutdown remove temporary resources", SIGINT},
        {"shutdown stop document service", SIGHUP},
        {"shutdown shut down control channel", SIGTERM},
    };
    if (auto found = kStopAt.find(line); found != kStopAt.end()) {
      ASSERT_EQ(::kill(::getpid(), found->second), 0);
    }
  };
  test_support::run_program(std::move(hooks), [](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    const auto published = published_files();
    ASSERT_EQ(published.size(), 3U);
    for (const auto& file : published) ASSERT_TRUE(std::filesystem::exists(file)) << file;
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(wait_for([&] { return d.loop_ended(); }));
  });
  // One more while the program ends after its run, where its entry would return the status the
  // exit gave; a check that failed in this child shows as another status.
  EXPECT_EQ(::kill(::getpid(), SIGTERM), 0);
  std::fflush(nullptr);
  ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Further stop signals while the program ends do not cut its exit short: it ends as after one,
// and nothing it published is left behind.
TEST(HostE2E, StopSignalsDuringTheExitStepsDoNotCutThemShort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_again_during_the_exit_steps(), ::testing::ExitedWithCode(0), "");
  const auto published = published_files();
  ASSERT_EQ(published.size(), 3U);
  for (const auto& file : published) EXPECT_FALSE(std::filesystem::exists(file)) << file;
}

// The program as a whole, in a child process: it starts a command whose job blocks reading a pipe
// that nobody writes to (as a read of a FIFO or of a hung mount would), then is stopped with
// SIGTERM. Each trace line goes to `log` through a buffered stream that nothing here flushes.
// Should the exit wait for the job without end, the job is let go after a long while, so the
// program returns here instead of ending, which the death test reports.
void stop_with_a_job_blocked_in_the_kernel(const std::filesystem::path& log) {
  auto pipe = fd::make_pipe();
  ASSERT_TRUE(pipe);
  std::FILE* trace = std::fopen(log.c_str(), "w");
  ASSERT_NE(trace, nullptr);
  auto started = std::make_shared<std::atomic<bool>>(false);
  desktop_host::TestHooks hooks;
  hooks.add_commands = [&, started](command_table::CommandTable& table) {
    table.add("e2e_block", wv::Mode::blocking,
              [fd = pipe->read_end.get(), started](wv::Call&) -> wv::Answer {
                *started = true;
                char byte = 0;
                (void)::read(fd, &byte, 1);
                return json(nullptr);
              });
  };
  hooks.trace = [trace](std::string_view line) {
    std::fprintf(trace, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  test_support::run_program(std::move(hooks), [&](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    ASSERT_TRUE(d.eval("penvora.invoke('e2e_block'); true"));
    ASSERT_TRUE(wait_for([&] { return started->load(); }));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    if (!wait_for([&] { return d.loop_ended(); }, std::chrono::seconds(30)))
      (void)fd::write_all(pipe->write_end.get(), std::string_view("x"));
    EXPECT_TRUE(wait_for([&] { return d.loop_ended(); }));
  });
}

// A job that can never end does not hold the exit: the exit steps run, then the program ends
// after its grace with the status it would have had, its buffered output written.
TEST(HostE2E, AJobBlockedInTheKernelDoesNotHoldTheExit) {
  // The child starts afresh from this test rather than from a fork of a process with threads, so
  // it finds the log by a fixed name.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto log = std::filesystem::temp_directory_path() / "blocked-exit-trace.log";
  EXPECT_EXIT(stop_with_a_job_blocked_in_the_kernel(log), ::testing::ExitedWithCode(0),
              "ending with background jobs still running");
  std::vector<std::string> trace;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) trace.push_back(line);
  EXPECT_EQ(lines_starting(trace, {"shutdown "}), kShutdownSteps);
  std::filesystem::remove(log);
  const auto handshake = cli_protocol::handshake_path();
  ASSERT_TRUE(handshake);
  EXPECT_FALSE(std::filesystem::exists(*handshake));
}

TEST(HostE2E, AudienceWindowOpensForTheFixedAddressOneAtATime) {
  run_program([](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    auto labels = [&] {
      return on_main(d, [&] {
        std::vector<std::string> out;
        for (const auto& w : d.app().windows()) out.push_back(w.label());
        return out;
      });
    };
    EXPECT_EQ(d.eval("window.open('about:blank') === null"), json(true));
    EXPECT_EQ(d.eval("window.open('about:blank#another-view') === null"), json(true));
    EXPECT_EQ(labels(), std::vector<std::string>{"main"});

    EXPECT_EQ(
        d.eval("(window.__audience = window.open('about:blank#zel-office-presentation-audience', "
               "'audience', 'width=640,height=360')) !== null"),
        json(true));
    EXPECT_EQ(labels(), (std::vector<std::string>{"main", "presentation-audience"}));
    auto first = on_main(d, [&] { return *d.app().window("presentation-audience"); });
    EXPECT_EQ(on_main(d, [&] { return first.title(); }), "Slide Show");
    // The opener scripts the audience document, as the slide show does.
    EXPECT_EQ(d.eval("(window.__audience.document.body.textContent = 'audience', "
                     "window.__audience.document.body.textContent)"),
              json("audience"));

    EXPECT_EQ(d.eval("window.open('about:blank?x=1#zel-office-presentation-audience') !== null"),
              json(true));
    EXPECT_EQ(labels(), (std::vector<std::string>{"main", "presentation-audience"}));
    EXPECT_FALSE(on_main(d, [&] { return first.is_open(); }));
    auto second = on_main(d, [&] { return *d.app().window("presentation-audience"); });
    EXPECT_TRUE(on_main(d, [&] { return second.is_open(); }));
    EXPECT_EQ(on_main(d, [&] { return second.title(); }), "Slide Show");

    // Closing the audience window is never vetoed: it is not a document window.
    on_main(d, [&] { second.close(); });
    EXPECT_TRUE(wait_for([&] { return labels() == std::vector<std::string>{"main"}; }));
  });
}

// A page of another origin that records every event its receiver is handed.
constexpr const char* kForeignListener =
    "<script>window.__heard=[];window.__wvReceive=(name)=>window.__heard.push(name)</script>"
    "<body>foreign</body>";

TEST(HostE2E, EventsReachNeitherTheAudiencePageNorAForeignPage) {
  run_program([](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    ASSERT_EQ(d.eval("(window.__heard = [], ['e2e:probe', 'desktop:recent-files'].forEach((name) "
                     "=> penvora.listen(name, () => window.__heard.push(name))), true)"),
              json(true));
    ASSERT_EQ(
        d.eval("window.open('about:blank#zel-office-presentation-audience', 'audience') !== null"),
        json(true));
    // The audience page is written by the slide show; whatever receiver it defines hears nothing.
    ASSERT_EQ(
        d.eval("(window.__heard = [], window.__wvReceive = (name) => window.__heard.push(name), "
               "true)",
               "presentation-audience"),
        json(true));

    // Every road an event takes: a broadcast, a targeted emission and one that must be heard from
    // native code, the recent-files list (the user's paths) that a command broadcasts, and the
    // main page's own broadcast and targeted emission.
    const std::vector<std::string> round = {"e2e:probe", "e2e:probe", "desktop:recent-files"};
    std::vector<std::string> main_heard;
    auto send_every_kind = [&](const std::string& target) {
      auto& events = d.app().events();
      EXPECT_TRUE(events.emit_all("e2e:probe", json(1)));
      EXPECT_TRUE(events.emit_to(target, "e2e:probe", json(2)));
      auto undelivered = std::make_shared<std::atomic<bool>>(false);
      EXPECT_TRUE(
          events.emit_to_or(target, "e2e:probe", json(3), [undelivered] { *undelivered = true; }));
      EXPECT_TRUE(wait_for([&] { return undelivered->load(); }));
      EXPECT_EQ(d.settle("penvora.invokeCore('event.emit', {event: 'e2e:probe', payload: 4})"),
                (json{{"ok", nullptr}}));
      EXPECT_EQ(d.settle("penvora.invokeCore('event.emit_to', {target: '" + target +
                         "', event: 'e2e:probe', payload: 5})"),
                (json{{"ok", nullptr}}));
      auto recent = d.settle(
          "penvora.invoke('recent_files_state', {seed: null, change: {kind: 'remember', entry: "
          "{path: '/home/someone/private/plan.txt', name: 'plan.txt', format: 'txt', size: 4, "
          "openedAt: '2026-12-13T10:00:00Z'}}})");
      EXPECT_TRUE(recent.contains("ok")) << recent.dump();
      main_heard.insert(main_heard.end(), round.begin(), round.end());
      // The main page heard its events; the audience window's page is asked afterwards, so
      // whatever was sent to it has been evaluated there before.
      EXPECT_TRUE(wait_for([&] {
        auto heard = d.eval("window.__heard");
        return heard && *heard == json(main_heard);
      })) << d.eval("window.__heard").value_or(json("no answer")).dump();
    };

    // What the page in a window heard, or the reason it could not be asked.
    auto heard_in = [&](const std::string& label) {
      auto heard = d.eval("window.__heard", label);
      return heard ? *heard : json(heard.error());
    };

    send_every_kind("presentation-audience");
    EXPECT_EQ(heard_in("presentation-audience"), json::array());

    // A foreign page in a window of its own hears nothing either. (A data: page would inherit the
    // application's policy, which runs no inline script.)
    test_support::TempDir dir("events-e2e");
    const auto foreign = dir / "foreign.html";
    std::ofstream(foreign) << kForeignListener;
    ASSERT_TRUE(on_main(d, [&] {
      wv::WindowConfig config;
      config.label = "foreign";
      config.url = "file://" + foreign.string();
      config.keep_on_app_origin = false;
      return d.app().create_window(std::move(config)).has_value();
    }));
    ASSERT_TRUE(wait_for([&] {
      auto ready = d.eval("typeof window.__wvReceive === 'function' && document.body.textContent",
                          "foreign");
      return ready && *ready == json("foreign");
    }));
    send_every_kind("foreign");
    EXPECT_EQ(heard_in("foreign"), json::array());
  });
}

// A page of another origin that, shown in a window `main` opened, tries every way its opener link
// gives it to take `main`'s page away: to an empty document, to a fresh copy of the application's
// own page, and a reload.
constexpr const char* kOpenerNavigator = R"(<!doctype html><body>foreign<script>
const tries = [() => { opener.location = 'about:blank'; },
               () => { opener.location = 'about:srcdoc'; },
               () => { opener.location = 'app://localhost/index.html'; },
               () => { opener.location.reload(); }];
(function next() {
  const step = tries.shift();
  if (!step) return;
  try { step(); } catch (e) {}
  setTimeout(next, 100);
})();
</script>)";

TEST(HostE2E, TheAudienceWindowKeepsToItsPageSoNoForeignPageReachesMain) {
  test_support::LoopbackHttp http;
  http.route("/foreign", kOpenerNavigator);
  const std::string foreign = http.url("/foreign");
  // The engine may connect ahead to an address a page asks for, which would keep the one server
  // busy with a connection that never brings a request.
  test_support::LoopbackHttp elsewhere;
  const std::string audience = presentation_window::kAudienceLabel;
  const std::string address = presentation_window::kAudienceAddress;
  CapturedStderr diagnostics;
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    // Something only this very document of the main page holds: a new or reloaded page lacks it.
    ASSERT_EQ(d.eval("(window.__unsaved = 'draft', true)"), json(true));
    // A page of another origin opened from `main` gets no window at all.
    EXPECT_EQ(d.eval("window.open('" + elsewhere.url("/foreign") + "') === null"), json(true));

    ASSERT_EQ(d.eval("(window.__audience = window.open('" + address + "', 'audience')) !== null"),
              json(true));
    // The slides carry a link, as a presentation's text can.
    ASSERT_EQ(d.eval("(window.__audience.document.body.innerHTML = '<a id=\"away\" href=\"" +
                     foreign + "\">away</a>', true)"),
              json(true));

    // Every road away from the audience page, one after the other: the user follows the link, a
    // script assigns the address, and native code loads it.
    const std::string refused =
        "webview: refused to navigate window " + audience + " away from its page: " + foreign;
    const std::function<void()> roads[] = {
        [&] {
          EXPECT_EQ(d.eval("(document.getElementById('away').click(), true)", audience),
                    json(true));
        },
        [&] {
          EXPECT_EQ(d.eval("(location.href = '" + foreign + "', true)", audience), json(true));
        },
        [&] { EXPECT_TRUE(d.navigate(foreign, audience)); },
    };
    int taken = 0;
    for (const auto& road : roads) {
      road();
      ++taken;
      EXPECT_TRUE(wait_for([&] { return diagnostics.lines(refused) >= taken; }))
          << "road " << taken << ":\n"
          << diagnostics.text();
    }

    // The audience window still shows the page the slide show wrote.
    EXPECT_EQ(d.eval("location.href + ' ' + document.body.textContent", audience),
              json(address + " away"));
    // `main` still shows the same document, and answers.
    EXPECT_EQ(d.eval("location.href + ' ' + window.__unsaved"),
              json("app://localhost/index.html draft"));
    EXPECT_EQ(d.settle("penvora.invoke('e2e_echo', {text: 'still here', n: 7})"),
              (json{{"ok", {{"n", 7}, {"text", "still here"}, {"window", "main"}}}}));
  });
}

// A refused address is logged however long it is, as one line of bounded length that shows the
// address's start and says that it was cut.
TEST(HostE2E, ARefusedLongAddressIsLoggedOnAShortLine) {
  test_support::LoopbackHttp http;
  const std::string address = http.url("/far?") + std::string(1024 * 1024, 'a');
  const std::string start = "webview: refused to navigate window main away from the application: ";
  const std::string refused = start + address.substr(0, diagnostic::kShownAddressBytes) +
                              " ... (cut, " + std::to_string(address.size()) + " bytes in all)";
  ASSERT_LT(refused.size(), 400u);
  CapturedStderr diagnostics;
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    ASSERT_EQ(d.eval("(window.__unsaved = 'draft', true)"), json(true));
    EXPECT_TRUE(d.navigate(address));
    EXPECT_TRUE(wait_for([&] { return diagnostics.lines(refused) == 1; }))
        << diagnostics.text().size() << " bytes logged";
    EXPECT_EQ(diagnostics.text().find(start + address), std::string::npos);
    EXPECT_EQ(d.eval("location.href + ' ' + window.__unsaved"),
              json("app://localhost/index.html draft"));
  });
}

// Bodies that the engine sends by reference (a Blob, a File, form data holding one) cannot be
// read on the native side: asking the engine for one ends the program. Each kind of body a page
// can send gets the right result or a clear error, and the program answers the next call.
struct BodyCase {
  const char* body;  // an expression that makes the body
  json expected;     // what the call settles to
};

// The result of a raw-bytes call to `e2e_raw` that saw `size` bytes ending in `last`.
json raw_seen(std::size_t size, int last, const std::string& title = "") {
  return {{"ok", {{"size", size}, {"last", last}, {"title", title}}}};
}

// Evaluates each case's `call` (with BODY replaced by the case's body) and compares; then the
// program, which a body it cannot read would have ended, answers another call.
void expect_bodies(PageDriver& d, const std::string& call, const std::vector<BodyCase>& cases) {
  for (const auto& c : cases) {
    std::string script = call;
    script.replace(script.find("BODY"), 4, c.body);
    EXPECT_EQ(d.settle(script), c.expected) << c.body;
  }
  EXPECT_EQ(d.settle("penvora.invoke('e2e_echo', { text: 'after', n: 1 })"),
            (json{{"ok", {{"n", 1}, {"text", "after"}, {"window", "main"}}}}));
}

// What the layer's script answers for a body that it cannot send as bytes.
const json kRefusedInThePage = {{"error",
                                 "TypeError: a request to the ipc scheme takes bytes or text: read "
                                 "a Blob or form data into an ArrayBuffer first"}};

const char* kFormWithBlob =
    "(() => { const f = new FormData(); f.append('doc', new Blob(['%PDF-1.4 x']), 'a.pdf'); "
    "return f; })()";
const char* kFormWithText = "(() => { const f = new FormData(); f.append('a', 'b'); return f; })()";
const char* kStream =
    "new ReadableStream({ start(c) { c.enqueue(new Uint8Array([1, 2])); c.close(); } })";

TEST(HostE2E, EveryBodyThroughThePageClientIsAnsweredAndTheProgramLivesOn) {
  run_program([](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    auto memory = d.settle("penvora.invoke('system_memory_bytes', new Blob(['%PDF-1.4 x']))");
    ASSERT_TRUE(memory.contains("ok")) << memory.dump();
    EXPECT_TRUE(memory["ok"].is_number_unsigned() || memory["ok"].is_null()) << memory.dump();

    expect_bodies(
        d, "penvora.invoke('e2e_raw', BODY, { headers: { 'x-e2e-title': 'T' } })",
        {
            {"new Blob(['%PDF-1.4 x'])", raw_seen(10, 'x', "T")},
            {"new Blob(['%PDF'], { type: 'application/json' })", raw_seen(4, 'F', "T")},
            {"new File(['abc'], 'n.txt')", raw_seen(3, 'c', "T")},
            {"new Blob([new Uint8Array(10 << 20).fill(7)])", raw_seen(10 << 20, 7, "T")},
            {"new Blob([])", {{"error", "Expected binary data."}}},
            // Anything else is an object of named arguments, of which this command reads none.
            {kFormWithBlob, {{"error", "Expected binary data."}}},
            {"new URLSearchParams('a=1')", {{"error", "Expected binary data."}}},
            {kStream, {{"error", "Expected binary data."}}},
        });
    // A Blob sent to a command that reads named arguments gets the framework's argument error.
    auto named = d.settle("penvora.invoke('e2e_echo', new Blob(['{\"text\":\"x\",\"n\":1}']))");
    ASSERT_TRUE(named.contains("error")) << named.dump();
    EXPECT_NE(named["error"].get<std::string>().find("bytes"), std::string::npos) << named.dump();
  });
}

// A raw fetch to `e2e_raw` with the body BODY; an error sentence rejects.
const std::string kFetchRaw =
    "fetch('ipc://localhost/app/e2e_raw', { method: 'POST', duplex: 'half', body: BODY })"
    ".then((r) => r.json()).then((v) => typeof v === 'string' ? Promise.reject(v) : v)";

TEST(HostE2E, EveryBodyThroughARawFetchIsAnsweredAndTheProgramLivesOn) {
  run_program([](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    expect_bodies(d, kFetchRaw,
                  {
                      {"new Blob(['%PDF-1.4 x'])", raw_seen(10, 'x')},
                      {"new File(['abc'], 'n.txt')", raw_seen(3, 'c')},
                      {"new Blob([new Uint8Array(10 << 20).fill(7)])", raw_seen(10 << 20, 7)},
                      {"new URLSearchParams('a=1&b=2')", raw_seen(7, '2')},
                      {"new Uint8Array([5, 6])", raw_seen(2, 6)},
                      {"'plain text'", raw_seen(10, 't')},
                      // The engine uploads no stream itself; the layer's script reads it first.
                      {kStream, raw_seen(2, 2)},
                  });
  });
}

TEST(HostE2E, FormDataRequestsAndTypedBlobsThroughARawFetchAreAnswered) {
  run_program([](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    // Form data arrives as the multipart body the engine would send, of the same length; the
    // engine cannot read form data that holds a Blob, so that is refused in the page.
    auto sent = d.settle(std::string("(async () => { const f = ") + kFormWithText +
                         "; const size = (await new Response(f).arrayBuffer()).byteLength;"
                         " const r = await fetch('ipc://localhost/app/e2e_raw', { method: "
                         "'POST', body: f }); return { size, seen: await r.json() }; })()");
    ASSERT_TRUE(sent.contains("ok")) << sent.dump();
    EXPECT_EQ(sent["ok"]["seen"], raw_seen(sent["ok"]["size"].get<std::size_t>(), '\n')["ok"]);
    EXPECT_GT(sent["ok"]["size"].get<std::size_t>(), 40u);
    std::string with_blob = kFetchRaw;
    with_blob.replace(with_blob.find("BODY"), 4, kFormWithBlob);
    EXPECT_EQ(d.settle(with_blob), kRefusedInThePage);
    EXPECT_EQ(d.settle(R"JS(fetch(new Request('ipc://localhost/app/e2e_raw',
        { method: 'POST', body: new Blob(['xyz']), headers: { 'x-e2e-title': 'R' } }))
        .then((r) => r.json()))JS"),
              raw_seen(3, 'z', "R"));
    // A Blob whose type is JSON is read as the named arguments it holds.
    EXPECT_EQ(d.settle(R"JS(fetch('ipc://localhost/app/e2e_echo', { method: 'POST',
        body: new Blob(['{"text":"typed","n":2}'], { type: 'application/json' }) })
        .then((r) => r.json()))JS"),
              (json{{"ok", {{"n", 2}, {"text", "typed"}, {"window", "main"}}}}));
    // The layer's plugin commands take the same way.
    auto exists = d.settle(R"JS(fetch('ipc://localhost/plugin/fs.exists', { method: 'POST',
        body: new Blob(['{"path":"/nowhere/at/all"}']) }).then((r) => r.status))JS");
    EXPECT_EQ(exists, (json{{"ok", 400}}));
    EXPECT_EQ(d.settle("penvora.invoke('e2e_echo', { text: 'after', n: 1 })"),
              (json{{"ok", {{"n", 1}, {"text", "after"}, {"window", "main"}}}}));
  });
}

TEST(HostE2E, EveryBodyThroughXhrOrABeaconIsAnsweredAndTheProgramLivesOn) {
  run_program([](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    // XMLHttpRequest sends at once, so a Blob or form data is refused in the page; bytes and
    // text go through.
    const std::string xhr = R"JS(new Promise((resolve, reject) => {
        const x = new XMLHttpRequest();
        x.open('POST', 'ipc://localhost/app/e2e_raw');
        x.onload = () => resolve(JSON.parse(x.responseText));
        x.onerror = () => reject('network error');
        x.send(BODY);
      }))JS";
    const json& refused = kRefusedInThePage;
    expect_bodies(d, xhr,
                  {
                      {"new Blob(['%PDF-1.4 x'])", refused},
                      {"new File(['abc'], 'n.txt')", refused},
                      {kFormWithBlob, refused},
                      {kStream, refused},
                      {"new Uint8Array([5, 6, 9])", raw_seen(3, 9)},
                      {"new URLSearchParams('a=1')", raw_seen(3, '1')},
                  });
    // A beacon never reaches the scheme.
    auto beacon = d.settle("navigator.sendBeacon('ipc://localhost/app/e2e_raw', new Blob(['x']))");
    EXPECT_TRUE(beacon.value("error", "").starts_with("TypeError")) << beacon.dump();
  });
}

// What a worker, which the layer's script does not reach, gets for `fetch(ARGS)`: the answer's
// status and value, or the failure.
std::string worker_fetch(const std::string& args) {
  std::string script = R"JS(new Promise((resolve, reject) => {
      const code = `fetch(ARGS)
        .then(async (r) => postMessage({ status: r.status, body: await r.json() }),
              (e) => postMessage({ failed: String(e) }));`;
      const w = new Worker(URL.createObjectURL(new Blob([code])));
      w.onmessage = (e) => resolve(e.data);
      w.onerror = (e) => reject(e.message);
    }))JS";
  script.replace(script.find("ARGS"), 4, args);
  return script;
}

// What a worker gets for a fetch to `e2e_count` with the request options OPTIONS.
json from_worker(PageDriver& d, const std::string& options) {
  return d.settle(
      worker_fetch("'ipc://localhost/app/e2e_count', { method: 'POST', " + options + " }"));
}

// A document that the layer's script does not reach (a worker here) can still send a Blob; the
// native side reads the body of no call that the script did not send, and answers why.
TEST(HostE2E, ACallThatTheLayersScriptDidNotSendIsNotReadAndIsRefused) {
  counted_calls = 0;
  run_program([](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    const json unguarded = {
        {"ok", {{"status", 400}, {"body", wv::unguarded_call_text("e2e_count")}}}};
    for (std::string body : {"new Blob(['%PDF-1.4 x'])", "new Uint8Array([1])", "'{}'"})
      EXPECT_EQ(from_worker(d, "body: " + body), unguarded) << body;
    // A worker that names a guess at the page's token gets the same.
    EXPECT_EQ(from_worker(d, "body: '{}', headers: { 'Wv-Body-Length': '2', 'Wv-Guard': '" +
                                 std::string(32, '0') + "' }"),
              unguarded);
    // The same call that names its length runs.
    EXPECT_EQ(d.settle(R"JS(fetch('ipc://localhost/app/e2e_count', { method: 'POST',
        body: '{}', headers: { 'Wv-Body-Length': '2' } }).then((r) => r.json()))JS"),
              (json{{"ok", 1}}));
    EXPECT_EQ(counted_calls.load(), 1);
  });
}

// The layer's script tells a body by what it is, not by what it claims to be, and reads the
// address and each option once. Each call below names a length of its own, with which the engine
// would hand over a Blob that the native side cannot read; the program answers the next call.
TEST(HostE2E, ABodyIsToldByWhatItIsNotByWhatItClaims) {
  run_program([](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    const std::string named_fetch =
        "fetch('ipc://localhost/app/e2e_raw', { method: 'POST', duplex: 'half', "
        "headers: { 'Wv-Body-Length': '24' }, body: BODY }).then((r) => r.json())"
        ".then((v) => typeof v === 'string' ? Promise.reject(v) : v)";
    const std::string stream_failed = std::string("TypeError: ") + wv::kStreamFailedText;
    ASSERT_TRUE(
        d.eval("const f = document.createElement('iframe'); document.body.appendChild(f); "
               "window.frame = f.contentWindow; true"));
    expect_bodies(d, named_fetch,
                  {
                      {"Object.defineProperty(new Blob(['%PDF-1.4 x']), Symbol.toStringTag, "
                       "{ value: 'URLSearchParams' })",
                       raw_seen(10, 'x')},
                      {"Object.defineProperties(new Blob(['%PDF-1.4 x']), { [Symbol.toStringTag]: "
                       "{ value: 'ArrayBuffer' }, byteLength: { value: 10 } })",
                       raw_seen(10, 'x')},
                      // Bodies made in a frame of the page, which has a script of its own.
                      {"Object.defineProperty(new frame.Blob(['abc']), Symbol.toStringTag, "
                       "{ value: 'URLSearchParams' })",
                       raw_seen(3, 'c')},
                      {"new frame.URLSearchParams('a=1&b=2')", raw_seen(7, '2')},
                      {"new frame.Uint8Array([4, 5])", raw_seen(2, 5)},
                      // Text goes as its UTF-8 bytes, which the length counts.
                      {"'\\u00e9\\u{1f600}'", raw_seen(6, 0x80)},
                      {"new ReadableStream({ start(c) { c.error(new Error('disk gone')); } })",
                       {{"error", stream_failed + "Error: disk gone"}}},
                      {"new ReadableStream({ pull() { throw new RangeError('no more'); } })",
                       {{"error", stream_failed + "RangeError: no more"}}},
                  });
    // Options whose body is text on its first read and a Blob on its next.
    EXPECT_EQ(d.settle(R"JS(fetch('ipc://localhost/app/e2e_raw', (() => {
        let reads = 0;
        return { method: 'POST', headers: { 'Wv-Body-Length': '4' },
                 get body() { return reads++ === 0 ? 'text' : new Blob(['%PDF-1.4 x']); } };
      })()).then((r) => r.json()))JS"),
              raw_seen(4, 't'));
    // An address that names another page on its first read and the ipc scheme on its next: the
    // page that was judged is the one fetched.
    EXPECT_EQ(d.settle(R"JS(fetch((() => {
        let reads = 0;
        return { toString: () => reads++ === 0 ? 'app://localhost/index.html'
                                               : 'ipc://localhost/app/e2e_raw' };
      })(), { method: 'POST', headers: { 'Wv-Body-Length': '10' },
              body: new Blob(['%PDF-1.4 x']) }).then((r) => r.url))JS"),
              (json{{"ok", "app://localhost/index.html"}}));
    // The page's own replacements of the engine's checks mislead nothing.
    EXPECT_EQ(d.settle(R"JS((() => {
        const isView = ArrayBuffer.isView;
        ArrayBuffer.isView = () => true;
        try {
          return fetch('ipc://localhost/app/e2e_raw', { method: 'POST',
            body: Object.defineProperty(new Blob(['%PDF-1.4 x']), 'byteLength', { value: 10 }) });
        } finally {
          ArrayBuffer.isView = isView;
        }
      })().then((r) => r.json()))JS"),
              raw_seen(10, 'x'));
    // XMLHttpRequest names the length of what it sends, whatever the page names.
    EXPECT_EQ(d.settle(R"JS(new Promise((resolve, reject) => {
        const x = new XMLHttpRequest();
        x.open('POST', 'ipc://localhost/app/e2e_raw');
        x.setRequestHeader('Wv-Body-Length', '99');
        x.onload = () => resolve(JSON.parse(x.responseText));
        x.onerror = () => reject('network error');
        x.send('\u00e9\u{1f600}');
      }))JS"),
              raw_seen(6, 0x80));
    EXPECT_EQ(d.settle("penvora.invoke('e2e_echo', { text: 'still here', n: 2 })"),
              (json{{"ok", {{"n", 2}, {"text", "still here"}, {"window", "main"}}}}));
  });
}

// A frame's first empty document, while the frame waits for a page that the window refuses, runs
// without the layer's script; a Blob it sends by XMLHttpRequest would come out of the engine
// empty, under whatever length it names. Neither its calls nor a worker's run, whatever length
// they name, also the right one; the answer says why.
TEST(HostE2E, CallsFromDocumentsWithoutTheLayersScriptDoNotRun) {
  counted_calls = 0;
  run_program([](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    const std::string frame_xhr = R"JS(new Promise((resolve, reject) => {
        const f = document.createElement('iframe');
        f.src = 'https://example.invalid/';
        document.body.appendChild(f);
        const x = new f.contentWindow.XMLHttpRequest();
        x.open('POST', 'ipc://localhost/app/COMMAND');
        x.setRequestHeader('Wv-Body-Length', 'LENGTH');
        x.setRequestHeader('Content-Type', 'TYPE');
        x.onload = () => resolve({ status: x.status, body: JSON.parse(x.responseText) });
        x.onerror = () => reject('network error');
        x.send(new Blob(['BODY']));
      }))JS";
    auto frame_call = [&](const std::string& command, const std::string& type,
                          const std::string& body) {
      std::string script = frame_xhr;
      auto put = [&](const std::string& key, const std::string& value) {
        script.replace(script.find(key), key.size(), value);
      };
      put("COMMAND", command);
      put("LENGTH", std::to_string(body.size()));
      put("TYPE", type);
      put("BODY", body);
      return d.settle(script);
    };
    auto refused = [](const std::string& command) {
      return json{{"ok", {{"status", 400}, {"body", wv::unguarded_call_text(command)}}}};
    };
    EXPECT_EQ(frame_call("e2e_count", "application/octet-stream", "%PDF-1.4 x"),
              refused("e2e_count"));
    EXPECT_EQ(frame_call("e2e_echo", "application/json", R"({"text":"x","n":1})"),
              refused("e2e_echo"));

    // A worker names lengths of its own, the body's own among them.
    for (std::string length : {"5", "1", "0", "2", "002"})
      EXPECT_EQ(from_worker(d, "body: '{}', headers: { 'Wv-Body-Length': '" + length + "' }"),
                refused("e2e_count"))
          << length;
    EXPECT_EQ(counted_calls.load(), 0);
    EXPECT_EQ(d.settle("penvora.invoke('e2e_count')"), (json{{"ok", 1}}));
  });
}

// Makes `ipcFrame`, the window of a frame of the page whose addresses resolve against the ipc
// scheme's commands.
const char* kIpcBaseFrame = R"JS(new Promise((resolve) => {
    const f = document.createElement('iframe');
    f.srcdoc = '<base href="ipc://localhost/app/"><p>frame</p>';
    f.onload = () => {
      window.ipcFrame = f.contentWindow;
      resolve(true);
    };
    document.body.appendChild(f);
  }))JS";

// What a request from the page of the window `loopback` to the server's echo settles to: the
// value of the page's call token that arrived with it, or null. OPEN opens the request `x`, whose
// address ECHO is the echo's.
const char* kTokenAtEcho = R"JS(new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    OPEN
    x.onload = () => {
      const arrived = /^wv-guard: *(.*)$/im.exec(x.responseText);
      resolve(arrived ? arrived[1].trim() : null);
    };
    x.onerror = () => reject('network error');
    x.send();
  }))JS";

// Page calls that the layer's script once judged otherwise than the engine sent them. Each case
// settles to what the page now gets, and the program, which a body it cannot read would have
// ended, then answers a plain call. A case may use LEARNT, the value that the case before it
// settled to.
TEST(HostE2E, BodiesTheEngineSendsOtherwiseThanTheyLookAreJudgedAsSent) {
  counted_calls = 0;
  test_support::LoopbackHttp server;
  server.route("/page", "<!doctype html><title>loopback</title><body>loopback</body>");
  server.echo("/echo");
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    // A window whose page may reach the loopback server; the layer's script runs there too.
    ASSERT_TRUE(on_main(d, [&] {
      wv::WindowConfig config;
      config.label = "loopback";
      config.url = server.url("/page");
      config.keep_on_app_origin = false;
      return d.app().create_window(std::move(config)).has_value();
    }));
    ASSERT_TRUE(wait_for([&] {
      auto body = d.eval("document.body ? document.body.textContent : ''", "loopback");
      return body && *body == json("loopback");
    }));
    // `script` with the addresses ECHO, of the server's echo, and PAGE, of its page.
    auto at_server = [&](std::string script) {
      for (const auto& [name, path] : {std::pair{"ECHO", "/echo"}, std::pair{"PAGE", "/page"}})
        while (script.find(name) != std::string::npos)
          script.replace(script.find(name), 4, "'" + server.url(path) + "'");
      return script;
    };
    auto at_echo = [&](const std::string& open) {
      std::string script = kTokenAtEcho;
      script.replace(script.find("OPEN"), 4, open);
      return at_server(script);
    };
    ASSERT_EQ(d.settle(at_echo("x.open('GET', ECHO);"), "loopback"), (json{{"ok", nullptr}}));
    ASSERT_EQ(d.settle(kIpcBaseFrame), (json{{"ok", true}}));
    ASSERT_EQ(d.eval("(window.__audience = window.open('about:blank#zel-office-presentation-"
                     "audience', 'audience', 'width=640,height=360')) !== null"),
              json(true));
    const std::string stream_failed = std::string("TypeError: ") + wv::kStreamFailedText;
    const json unguarded = {
        {"ok", {{"status", 400}, {"body", wv::unguarded_call_text("e2e_count")}}}};
    struct Case {
      const char* what;
      std::string script;
      std::string label;
      json expected;
    };
    // A resizable buffer with the bytes 1 to 4, and maxByteLength room to grow.
    const std::string resizable =
        "(() => { const b = new ArrayBuffer(4, { maxByteLength: 8 }); "
        "new Uint8Array(b).set([1, 2, 3, 4]); return b; })()";
    const std::string fetch_raw =
        "fetch('ipc://localhost/app/e2e_raw', { method: 'POST', body: BODY }).then((r) => "
        "r.json())";
    auto raw_fetch = [&](const std::string& body) {
      std::string script = fetch_raw;
      script.replace(script.find("BODY"), 4, body);
      return script;
    };
    // A call whose stream body never ends, aborted by ABORT once its stream has been asked for
    // bytes, with the signal SIGNAL; CALL(stream, signal) makes the call. It settles to whether
    // the call rejected with the signal's reason and the stream was cancelled with it.
    auto aborted = [](const std::string& call, const std::string& abort) {
      std::string script = R"JS(new Promise((resolve) => {
          const control = new AbortController();
          let cancelled;
          const stream = new ReadableStream({
            pull() {
              queueMicrotask(() => ABORT);
              return new Promise(() => {});
            },
            cancel(reason) { cancelled = reason; },
          });
          const call = (CALL)(stream, control.signal);
          call.then(() => resolve('answered'), (e) => resolve({
            reason: e === control.signal.reason ? String(e) : 'another: ' + String(e),
            cancelled: cancelled === control.signal.reason }));
        }))JS";
      script.replace(script.find("ABORT"), 5, abort);
      script.replace(script.find("CALL"), 4, call);
      return script;
    };
    const std::string in_options =
        "(s, signal) => fetch('ipc://localhost/app/e2e_raw', "
        "{ method: 'POST', duplex: 'half', body: s, signal })";
    const std::string in_request =
        "(s, signal) => fetch(new Request('ipc://localhost/app/e2e_raw', "
        "{ method: 'POST', duplex: 'half', body: s, signal }))";
    // A call to `e2e_body` whose stream body comes from PULL, made by an expression: a function
    // (controller, n, give) called for the nth chunk, which hands each chunk to `give`. The stream
    // asks for a chunk only once the chunk before it was read, so what PULL does to a chunk it gave
    // before happens after that chunk was read. The call settles to the bytes that the command saw
    // and a copy of each chunk's bytes taken as the stream gave it.
    auto chunks_as_given = [](const std::string& pull) {
      std::string script = R"JS((async () => {
          const given = [];
          const give = (c, chunk) => {
            // A view on a detached buffer holds no bytes, and its iterator throws.
            if (chunk.byteLength > 0) given.push(...chunk);
            c.enqueue(chunk);
          };
          const make = PULL;
          let n = 0;
          const body = new ReadableStream({ pull: (c) => make(c, n++, give) },
                                          { highWaterMark: 0 });
          const r = await fetch('ipc://localhost/app/e2e_body',
                                { method: 'POST', duplex: 'half', body });
          return { seen: await r.json(), given };
        })())JS";
      script.replace(script.find("PULL"), 4, pull);
      return script;
    };
    auto as_given = [](const std::vector<int>& bytes) {
      return json{{"ok", {{"seen", bytes}, {"given", bytes}}}};
    };
    // An XMLHttpRequest `x` of the page, which CALLS opens on `raw`, gives a title header and
    // sends with the bytes `two`, each through the page's prototype or `p`, that of a same-origin
    // frame of the page.
    auto framed_header = [](const std::string& calls) {
      std::string script = R"JS(new Promise((resolve, reject) => {
          const f = document.createElement('iframe');
          document.body.appendChild(f);
          const p = f.contentWindow.XMLHttpRequest.prototype;
          const raw = 'ipc://localhost/app/e2e_raw';
          const two = new Uint8Array([1, 2]);
          const x = new XMLHttpRequest();
          x.onload = () => resolve(JSON.parse(x.responseText));
          x.onerror = () => reject('network error');
          CALLS;
        }))JS";
      script.replace(script.find("CALLS"), 5, calls);
      return script;
    };
    const std::vector<Case> cases = {
        // The page's token goes only with a request that the engine opened on the ipc scheme.
        {"an XMLHttpRequest to the server whose open on the ipc scheme then threw",
         at_echo("x.open('GET', ECHO); try { x.open('TRACE', 'ipc://localhost/app/e2e_count'); "
                 "} catch {}"),
         "loopback",
         {{"ok", nullptr}}},
        {"an XMLHttpRequest opened on the ipc scheme, then on the server by a frame's open",
         at_echo("const f = document.createElement('iframe'); document.body.appendChild(f); "
                 "x.open('GET', 'ipc://localhost/app/e2e_count'); "
                 "f.contentWindow.XMLHttpRequest.prototype.open.call(x, 'GET', ECHO);"),
         "loopback",
         {{"ok", nullptr}}},
        // A frame that waits for its page runs the engine's own open, which the script does not
        // see: once the frame has its page, the request goes where the script last opened it, with
        // the token; while the frame waits, the send is refused.
        {"an XMLHttpRequest opened on the ipc scheme, then on the server by a frame's open made "
         "before the frame loaded its page, sent after",
         at_server(R"JS(new Promise((resolve, reject) => {
             const f = document.createElement('iframe');
             f.src = PAGE;
             document.body.appendChild(f);
             const x = new XMLHttpRequest();
             x.open('GET', 'ipc://localhost/app/e2e_count');
             f.contentWindow.XMLHttpRequest.prototype.open.call(x, 'GET', ECHO);
             x.onload = () => resolve('answered');
             x.onerror = () => reject('network error');
             f.onload = () => x.send();
           }))JS"),
         "loopback",
         {{"error", "network error"}}},
        {"an XMLHttpRequest opened on the ipc scheme, then on the server by an empty frame's open",
         at_echo("const f = document.createElement('iframe'); f.src = 'https://example.invalid/'; "
                 "document.body.appendChild(f); "
                 "x.open('GET', 'ipc://localhost/app/e2e_count'); "
                 "f.contentWindow.XMLHttpRequest.prototype.open.call(x, 'GET', ECHO);"),
         "loopback",
         {{"error", std::string("TypeError: ") + wv::kUnguardedFrameText}}},
        {"a worker's Blob with whatever token the page learnt and its true length",
         worker_fetch("'ipc://localhost/app/e2e_count', { method: 'POST', "
                      "body: new Blob(['%PDF-1.4 x']), "
                      "headers: { 'Wv-Body-Length': '10', 'Wv-Guard': LEARNT ?? 'none' } }"),
         "main", unguarded},
        // A resizable buffer goes as its bytes.
        {"a resizable buffer", raw_fetch(resizable), "main", raw_seen(4, 4)},
        {"a view on part of a resizable buffer",
         raw_fetch("new Uint8Array(" + resizable + ", 1, 2)"), "main", raw_seen(2, 3)},
        {"a view that tracks a resizable buffer which grew",
         raw_fetch("(() => { const b = new ArrayBuffer(2, { maxByteLength: 8 }); "
                   "const v = new Uint8Array(b); b.resize(5); v[4] = 9; return v; })()"),
         "main", raw_seen(5, 9)},
        {"a DataView on a resizable buffer", raw_fetch("new DataView(" + resizable + ", 1)"),
         "main", raw_seen(3, 4)},
        {"a resizable buffer through XMLHttpRequest",
         R"JS(new Promise((resolve, reject) => {
             const x = new XMLHttpRequest();
             x.open('POST', 'ipc://localhost/app/e2e_raw');
             x.onload = () => resolve(JSON.parse(x.responseText));
             x.onerror = () => reject('network error');
             x.send(new Uint16Array()JS" +
             resizable + R"JS(, 2, 1));
           }))JS",
         "main", raw_seen(2, 4)},
        // An abort settles a call whose stream never ends at once, and cancels the stream.
        {"a stream in the options, aborted with a reason",
         aborted(in_options, "control.abort(new RangeError('enough'))"),
         "main",
         {{"ok", {{"reason", "RangeError: enough"}, {"cancelled", true}}}}},
        {"a stream inside a Request, aborted with a reason",
         aborted(in_request, "control.abort(new RangeError('enough'))"),
         "main",
         {{"ok", {{"reason", "RangeError: enough"}, {"cancelled", true}}}}},
        {"a stream in the options, aborted without a reason",
         aborted(in_options, "control.abort()"),
         "main",
         {{"ok", {{"reason", "AbortError: The operation was aborted."}, {"cancelled", true}}}}},
        {"a Request's own Blob, set aside with a null body",
         R"JS(fetch(new Request('ipc://localhost/app/e2e_raw', { method: 'POST',
             body: new Blob(['%PDF-1.4 x']) }), { body: null }).then((r) => r.json()))JS",
         "main", raw_seen(10, 'x')},
        {"the same in the audience window",
         R"JS(fetch(new Request('ipc://localhost/app/e2e_raw', { method: 'POST',
             body: new Blob(['%PDF-1.4 x']) }), { body: null }).then((r) => r.json()))JS",
         "presentation-audience", raw_seen(10, 'x')},
        {"a Request's own form data holding a file, set aside with a null body",
         std::string("fetch(new Request('ipc://localhost/app/e2e_raw', { method: 'POST', body: ") +
             kFormWithBlob + " }), { body: null })",
         "main", kRefusedInThePage},
        {"a worker's Blob that names its true length",
         worker_fetch("'ipc://localhost/app/e2e_count', { method: 'POST', "
                      "body: new Blob(['%PDF-1.4 x']), headers: { 'Wv-Body-Length': '10' } }"),
         "main", unguarded},
        {"a worker's Blob that names no bytes",
         worker_fetch("'ipc://localhost/app/e2e_count', { method: 'POST', "
                      "body: new Blob(['%PDF-1.4 x']), headers: { 'Wv-Body-Length': '0' } }"),
         "main", unguarded},
        {"a worker's Request holding a Blob",
         worker_fetch("new Request('ipc://localhost/app/e2e_count', { method: 'POST', "
                      "body: new Blob(['%PDF-1.4 x']), headers: { 'Wv-Body-Length': '10' } })"),
         "main", unguarded},
        {"the main page's fetch on behalf of a frame under an ipc base",
         R"JS(fetch.call(ipcFrame, 'e2e_raw', { method: 'POST', body: new Blob(['%PDF-1.4 x']),
             headers: { 'Wv-Body-Length': '10' } }).then((r) => r.json()))JS",
         "main", raw_seen(10, 'x')},
        {"the main page's XMLHttpRequest opening on a frame's request under an ipc base",
         R"JS(new Promise((resolve, reject) => {
             const x = new ipcFrame.XMLHttpRequest();
             XMLHttpRequest.prototype.open.call(x, 'POST', 'e2e_count');
             x.setRequestHeader('Wv-Body-Length', '0');
             x.onload = () => resolve(x.responseURL);
             x.onerror = () => reject('network error');
             x.send(new Blob(['{"text":"x","n":1}']));
           }))JS",
         "main",
         {{"ok", "app://localhost/e2e_count"}}},
        {"a Request carrying a stream that fails",
         R"JS(fetch(new Request('ipc://localhost/app/e2e_raw', { method: 'POST', duplex: 'half',
             body: new ReadableStream({ start(c) { c.error(new Error('disk gone')); } }) })))JS",
         "main",
         {{"error", stream_failed + "Error: disk gone"}}},
        {"a DataView over a detached buffer",
         R"JS((() => {
             const buffer = new ArrayBuffer(4);
             const view = new DataView(buffer);
             structuredClone(buffer, { transfer: [buffer] });
             let sent;
             try {
               sent = fetch('ipc://localhost/app/e2e_raw', { method: 'POST', body: view });
             } catch (e) {
               return 'threw ' + e.name;
             }
             return sent.then(() => 'answered', (e) => 'rejected ' + e.name);
           })())JS",
         "main",
         {{"ok", "rejected TypeError"}}},
        // The engine holds a request sent with keepalive to 64 KiB, a Blob read into bytes as
        // much as text.
        {"a Blob over 64 KiB sent with keepalive",
         R"JS(fetch('ipc://localhost/app/e2e_raw', { method: 'POST', keepalive: true,
             body: new Blob(['x'.repeat(70000)]) }).then((r) => r.json()))JS",
         "main",
         {{"error", "TypeError: Load failed"}}},
        {"a Blob sent with keepalive",
         R"JS(fetch('ipc://localhost/app/e2e_raw', { method: 'POST', keepalive: true,
             body: new Blob(['x'.repeat(1000)]) }).then((r) => r.json()))JS",
         "main", raw_seen(1000, 'x')},
        // A stream's chunks go with the bytes that they held when the stream gave them, whatever
        // the producer does to their buffers afterwards.
        {"one buffer refilled for each chunk",
         chunks_as_given("(() => { const b = new Uint8Array(2); return (c, n, give) => "
                         "n < 3 ? give(c, b.fill(n + 1)) : c.close(); })()"),
         "main", as_given({1, 1, 2, 2, 3, 3})},
        {"a ring of two buffers",
         chunks_as_given("(() => { const ring = [new Uint8Array(2), new Uint8Array(2)]; "
                         "return (c, n, give) => n < 4 ? give(c, ring[n % 2].fill(n + 1)) "
                         ": c.close(); })()"),
         "main", as_given({1, 1, 2, 2, 3, 3, 4, 4})},
        {"a chunk whose resizable buffer shrank after it was read",
         chunks_as_given(
             "(() => { const b = new ArrayBuffer(4, { maxByteLength: 8 }); "
             "return (c, n, give) => { if (n === 0) give(c, new Uint8Array(b).fill(5)); "
             "else if (n === 1) { b.resize(1); give(c, new Uint8Array([9])); } "
             "else c.close(); }; })()"),
         "main", as_given({5, 5, 5, 5, 9})},
        {"a chunk whose buffer was transferred after it was read",
         chunks_as_given("(() => { let first; return (c, n, give) => { "
                         "if (n === 0) give(c, first = new Uint8Array([1, 2, 3])); "
                         "else if (n === 1) { structuredClone(first.buffer, "
                         "{ transfer: [first.buffer] }); give(c, new Uint8Array([4])); } "
                         "else c.close(); }; })()"),
         "main", as_given({1, 2, 3, 4})},
        {"a view that tracks a resizable buffer which grew after it was read",
         chunks_as_given(
             "(() => { const b = new ArrayBuffer(2, { maxByteLength: 8 }); "
             "return (c, n, give) => { if (n === 0) give(c, new Uint8Array(b).fill(1)); "
             "else if (n === 1) { b.resize(6); new Uint8Array(b).fill(7); "
             "give(c, new Uint8Array([5])); } else c.close(); }; })()"),
         "main", as_given({1, 1, 5})},
        {"a chunk whose buffer was transferred before it was given",
         chunks_as_given("(c, n, give) => { if (n === 0) { const b = new Uint8Array([1, 2]); "
                         "structuredClone(b.buffer, { transfer: [b.buffer] }); give(c, b); } "
                         "else if (n === 1) give(c, new Uint8Array([3])); else c.close(); }"),
         "main", as_given({3})},
        {"a stream that gives a part that is not a Uint8Array",
         chunks_as_given("(c, n, give) => n === 0 ? c.enqueue(new Uint16Array([1])) : c.close()"),
         "main",
         {{"error", stream_failed + "TypeError: a part of it is not a Uint8Array"}}},
        // Every header that page script set on an XMLHttpRequest goes with it, also one set
        // through the prototype of a frame, whose script keeps records of its own.
        {"a header set through a same-origin frame's prototype",
         framed_header("x.open('POST', raw); "
                       "p.setRequestHeader.call(x, 'x-e2e-title', 'framed'); x.send(two)"),
         "main", raw_seen(2, 2, "framed")},
        {"headers of one name set through the page's prototype and a frame's, in that order",
         framed_header("x.open('POST', raw); x.setRequestHeader('x-e2e-title', 'page'); "
                       "p.setRequestHeader.call(x, 'x-e2e-title', 'framed'); x.send(two)"),
         "main", raw_seen(2, 2, "page, framed")},
        {"a header set through the page's prototype on a request that a frame opens and sends",
         framed_header("p.open.call(x, 'POST', raw); x.setRequestHeader('x-e2e-title', 'page'); "
                       "p.send.call(x, two)"),
         "main", raw_seen(2, 2, "page")},
        // A frame of another origin cannot reach the page's requests: the page sends with it.
        {"a header set through the page's prototype while a frame of another origin is loaded",
         framed_header("const s = document.createElement('iframe'); s.sandbox = 'allow-scripts'; "
                       "s.srcdoc = '<p>other</p>'; s.onload = () => { try { x.open('POST', raw); "
                       "x.setRequestHeader('x-e2e-title', 'page'); x.send(two); } "
                       "catch (e) { reject(e); } }; "
                       "document.body.appendChild(s)"),
         "main", raw_seen(2, 2, "page")},
        // A frame that waits for its page runs the engine's own setRequestHeader, which the
        // script does not see: rather than send without that header, the page's send refuses.
        {"a header set through the prototype of a same-origin frame that has not loaded its page",
         framed_header("const g = document.createElement('iframe'); "
                       "g.src = 'https://example.invalid/'; document.body.appendChild(g); "
                       "x.open('POST', raw); g.contentWindow.XMLHttpRequest.prototype"
                       ".setRequestHeader.call(x, 'x-e2e-title', 'unloaded'); "
                       "try { x.send(two); } finally { g.remove(); }"),
         "main",
         {{"error", std::string("TypeError: ") + wv::kUnguardedFrameText}}},
    };
    json learnt = nullptr;
    for (const auto& c : cases) {
      std::string script = c.script;
      if (auto at = script.find("LEARNT"); at != std::string::npos)
        script.replace(at, 6, learnt.dump());
      const json got = d.settle(script, c.label);
      EXPECT_EQ(got, c.expected) << c.what;
      learnt = got.value("ok", json(nullptr));
      EXPECT_EQ(d.settle("penvora.invoke('e2e_echo', { text: 'after', n: 1 })"),
                (json{{"ok", {{"n", 1}, {"text", "after"}, {"window", "main"}}}}))
          << c.what;
    }
    // Neither the worker's calls nor the request that opened elsewhere ran a command.
    EXPECT_EQ(counted_calls.load(), 0);
    EXPECT_EQ(d.settle("penvora.invoke('e2e_count')"), (json{{"ok", 1}}));
  });
}

TEST(HostE2E, RequestsFromAnotherOriginGetNoCommandAnswered) {
  counted_calls = 0;
  run_program([](PageDriver& d) {
    ASSERT_TRUE(d.page_ready());
    auto created = on_main(d, [&] {
      wv::WindowConfig config;
      config.label = "foreign";
      config.url = "data:text/html,<title>foreign</title><body>foreign</body>";
      config.keep_on_app_origin = false;
      return d.app().create_window(std::move(config)).has_value();
    });
    ASSERT_TRUE(created);
    ASSERT_TRUE(wait_for([&] {
      auto body = d.eval("document.body ? document.body.textContent : ''", "foreign");
      return body && *body == json("foreign");
    }));
    const std::string call =
        R"JS(fetch('ipc://localhost/app/e2e_count', { method: 'POST', body: '{}',
        headers: { 'Content-Type': 'application/json' } }).then((r) => r.status))JS";
    auto foreign = d.settle(call, "foreign");
    EXPECT_TRUE(foreign.contains("error")) << foreign.dump();
    EXPECT_EQ(counted_calls.load(), 0);
    EXPECT_EQ(d.settle("penvora.invoke('e2e_count')"), (json{{"ok", 1}}));
  });
}

}  // namespace
