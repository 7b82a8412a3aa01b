/*
 * Checks, with GoogleTest, the window registry's labels and focus, an event sink that records what
 * it emits, the key order of event payloads, emission from many threads, and jobs run on the main
 * thread. Each test makes its own registry or app, so no state passes between tests. The
 * run_on_main tests need the test's own thread to iterate the default GLib context while a worker
 * thread waits on the job.
 */
#include "webview/events.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <stdexcept>
#include <thread>

#include "webview/app.h"
#include "webview/builder.h"
#include "webview/command.h"
#include "webview/detail/app_internal.h"
#include "webview/windows_view.h"

namespace {

TEST(WindowRegistry, LabelsFocusAndLastFocused) {
  wv::WindowRegistry registry;
  EXPECT_TRUE(registry.add("main"));
  // A second add of a label already held is refused and leaves only one entry.
  EXPECT_FALSE(registry.add("main"));
  EXPECT_TRUE(registry.add("presentation-audience"));
  // Labels come back in the order they were added.
  EXPECT_EQ(registry.labels(), (std::vector<std::string>{"main", "presentation-audience"}));
  EXPECT_EQ(registry.focused(), std::nullopt);
  EXPECT_EQ(registry.last_focused(), std::nullopt);

  registry.set_focused("main", true);
  registry.set_focused("main", false);
  registry.set_focused("presentation-audience", true);
  // An unregistered label changes nothing; `is_focused` reports no value for it instead of false.
  registry.set_focused("ghost", true);
  EXPECT_EQ(registry.focused(), "presentation-audience");
  EXPECT_EQ(registry.is_focused("main"), false);
  EXPECT_EQ(registry.is_focused("ghost"), std::nullopt);
  EXPECT_EQ(registry.last_focused(), "presentation-audience");

  // A removed window leaves the view at once and its label is free again.
  EXPECT_TRUE(registry.remove("presentation-audience"));
  EXPECT_FALSE(registry.remove("presentation-audience"));
  EXPECT_EQ(registry.focused(), std::nullopt);
  // Removing the last focused window falls back to the one focused before it, even though `main`
  // has lost focus since.
  EXPECT_EQ(registry.last_focused(), "main");
  EXPECT_TRUE(registry.add("presentation-audience"));
  // A label added again starts unfocused and keeps none of its earlier focus.
  EXPECT_EQ(registry.is_focused("presentation-audience"), false);
}

TEST(RecordingEvents, RecordsAndFailsLikeTheRealOne) {
  wv::RecordingEvents events;
  // Before any open labels are set, an emit to any label succeeds and is recorded.
  ASSERT_TRUE(events.emit_to("main", "desktop:close-requested", nullptr));
  ASSERT_TRUE(events.emit_all("desktop:open-documents", nullptr));
  events.set_open_labels({"main"});
  // Once open labels are set, an emit to a label outside them is refused with this text.
  EXPECT_EQ(events.emit_to("document-1", "x", nlohmann::json(1)).error(),
            "window `document-1` is not open");
  // From here every emit fails with the given text; neither refused emit shows up in `emitted()`.
  events.fail_with("the event loop has stopped");
  EXPECT_EQ(events.emit_all("x", nlohmann::json(1)).error(), "the event loop has stopped");
  using E = wv::RecordingEvents::Emitted;
  // Each record holds the target (no value for `emit_all`), the event name, the payload and its
  // JSON text.
  EXPECT_EQ(events.emitted(),
            (std::vector<E>{{"main", "desktop:close-requested", nullptr, "null"},
                            {std::nullopt, "desktop:open-documents", nullptr, "null"}}));
}

// An `ordered_json` keeps keys in insertion order, while a plain `nlohmann::json` object sorts
// them, as the second expectation shows.
TEST(EventPayload, ARecordKeepsTheOrderItWasWrittenIn) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["revision"] = 2;
  record["entries"] = nlohmann::ordered_json::array();
  record["changed"] = true;
  EXPECT_EQ(wv::EventPayload(record).json, R"({"revision":2,"entries":[],"changed":true})");
  // A plain value is written in the value model's order, as before.
  EXPECT_EQ(wv::EventPayload(nlohmann::json(record)).json,
            R"({"changed":true,"entries":[],"revision":2})");
}

// Eight threads each make 100 `emit_to` calls to `main`, a window that is not open, so all 800
// must come back refused.
TEST(AppEvents, EmittingFromThreadsNeverWaitsForTheMainThread) {
  // No loop runs on this thread: an emitter that waited for the main thread would hang here.
  wv::Builder builder;
  wv::App app = builder.app();
  std::vector<std::thread> threads;
  std::atomic<int> refused = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&app, &refused] {
      for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(app.events().emit_all("tick", nlohmann::json(i)));
        auto to_missing = app.events().emit_to("main", "tick", nlohmann::json(i));
        if (!to_missing && to_missing.error() == "window `main` is not open") ++refused;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(refused, 800);
}

// The test thread polls the default context without blocking until the worker is done; each
// `run_on_main` call in the worker returns only after its job has run here.
TEST(AppRunOnMain, RunsOnTheThreadThatDrainsTheLoopAndPassesFailuresBack) {
  wv::Builder builder;
  wv::App app = builder.app();
  std::atomic<bool> done = false;
  std::expected<std::thread::id, std::string> where;
  std::expected<int, std::string> failed;
  std::thread worker([&] {
    where = app.run_on_main([] { return std::this_thread::get_id(); });
    // An exception thrown by the job comes back as an error whose text is prefixed with "a
    // background task failed: ".
    failed = app.run_on_main([]() -> int { throw std::runtime_error("no window"); });
    done = true;
  });
  while (!done) g_main_context_iteration(nullptr, FALSE);
  worker.join();
  ASSERT_TRUE(where);
  EXPECT_EQ(*where, std::this_thread::get_id());
  EXPECT_EQ(failed.error(), "a background task failed: no window");
}

}  // namespace

namespace {

// The same app command name under two modes fails the build; the core command of that name is not
// counted as a clash.
TEST(Builder, ACommandNameRegisteredTwiceFailsTheBuild) {
  wv::Builder builder;
  auto answer = [](wv::Call&) -> wv::Answer { return nlohmann::json(nullptr); };
  builder.command("current_os_actor", wv::Mode::at_once, answer);
  builder.command("current_os_actor", wv::Mode::task, answer);
  // The same name of another kind is a different command.
  builder.core_command("current_os_actor", wv::Mode::at_once, answer);
  auto built = builder.build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "the command current_os_actor is registered twice");
}

}  // namespace

namespace {

TEST(AppRunOnMain, ReleasedWhenTheLoopStopsBeforeTheJobRan) {
  wv::Builder builder;
  wv::App app = builder.app();
  auto& core = *app.core();
  std::expected<int, std::string> result = 0;
  std::thread caller([&] { result = app.run_on_main([] { return 3; }); });
  // Wait until the job is queued, then end the loop's queue without running it.
  while (core.posted.read()->jobs.empty()) {
  }
  core.stop_posting();
  caller.join();
  EXPECT_EQ(result.error(), "the event loop has stopped");
  // After the queue has stopped, a new call fails at once, with no loop needed to answer it.
  EXPECT_EQ(app.run_on_main([] { return 4; }).error(), "the event loop has stopped");
}

}  // namespace
