/*
 * Implements the driver by posting jobs to the program's main thread through the app handle and
 * waiting for their outcome on the test thread. Most of the waiting goes through eval: start and
 * navigate only post a job, while settle, page_ready and open_asset_probe call eval again and
 * again through wait_for until the page shows what they expect. run_program starts the program and
 * runs the scenario on a thread of its own once setup is done.
 */
#include "support/page_driver.h"

#include <future>
#include <thread>

#include "webview/asset_scheme.h"

namespace test_support {

using nlohmann::json;

namespace {

// Runs `act` on the main thread with the window `label`; false when that window is not open, or
// the event loop has ended.
bool with_window(const wv::App& app, const std::string& label,
                 const std::function<void(wv::Window&)>& act) {
  // The job gives false for a missing window, and an empty outcome from run_on_main means the job
  // never ran; both end as false.
  auto done = app.run_on_main([&] {
    auto window = app.window(label);
    if (!window) return false;
    act(*window);
    return true;
  });
  return done && *done;
}

}  // namespace

PageDriver::PageDriver(wv::App app, std::shared_ptr<const std::atomic<bool>> loop_ended)
    : app_(std::move(app)), loop_ended_(std::move(loop_ended)) {}

std::expected<json, std::string> PageDriver::eval(const std::string& script,
                                                  const std::string& label) {
  // Shared, so the engine's callback can still set the promise after eval has stopped waiting and
  // returned.
  auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = promise->get_future();
  auto started = app_.run_on_main([&] {
    auto window = app_.window(label);
    if (!window) {
      promise->set_value(std::unexpected("window " + label + " is not open"));
      return;
    }
    window->eval_with_result(script, [promise](std::expected<std::string, std::string> result) {
      promise->set_value(std::move(result));
    });
  });
  if (!started) return std::unexpected(started.error());
  // On a time-out the future is dropped, and a late callback then sets a promise that no one
  // reads.
  if (future.wait_for(kStepLimit) != std::future_status::ready)
    return std::unexpected("script did not finish: " + script);
  auto text = future.get();
  if (!text) return std::unexpected(text.error());
  // A script without a value comes back as empty text.
  if (text->empty()) return json(nullptr);
  // Parsed without exceptions: text that is not JSON gives a discarded value instead of a throw.
  return json::parse(*text, nullptr, false);
}

bool PageDriver::start(const std::string& script, const std::string& label) {
  return with_window(app_, label, [&](wv::Window& window) { window.eval(script); });
}

json PageDriver::settle(const std::string& script, const std::string& label) {
  // The outcome lands in a slot of its own on the page, which later evaluations read back.
  const std::string slot = "window.__e2e[" + std::to_string(++next_id_) + "]";
  // Promise.resolve().then runs the script later, so a synchronous throw also lands as {error}.
  // The value is wrapped in an object, so even a null or undefined outcome leaves a non-null slot.
  // The first settle of a driver uses window.__e2e[1], the next one [2].
  auto started =
      eval("(() => { window.__e2e = window.__e2e || {}; Promise.resolve().then(() => (" + script +
               ")).then(v => { " + slot + " = {ok: v === undefined ? null : v}; }, e => { " + slot +
               " = {error: String(e)}; }); return true; })()",
           label);
  if (!started) return {{"error", "could not start: " + started.error()}};
  json result;
  // Polls until the slot is filled; an eval that fails counts as not yet.
  const bool done = wait_for([&] {
    auto got = eval("(window.__e2e && " + slot + ") || null", label);
    if (got && !got->is_null()) result = *got;
    return got && !got->is_null();
  });
  if (!done) return {{"error", "did not settle: " + script}};
  return result;
}

bool PageDriver::page_ready(const std::string& label) {
  return wait_for([&] {
    auto ready = eval("document.documentElement.dataset.ready === 'true'", label);
    return ready && *ready == json(true);
  });
}

bool PageDriver::navigate(const std::string& url, const std::string& label) {
  return with_window(app_, label, [&](wv::Window& window) { window.load_url(url); });
}

bool PageDriver::open_asset_probe(const std::string& ungranted) {
  auto created = app_.run_on_main([&] {
    wv::WindowConfig config;
    config.label = "asset-probe";
    config.url = wv::asset_url(ungranted);
    config.keep_on_app_origin = false;
    // Only the windows under test take part in drags.
    config.file_drop = false;
    return app_.create_window(std::move(config)).has_value();
  });
  // True only when the window was created and its page shows the refusal text within the step
  // limit.
  return created && *created && wait_for([&] {
           auto text =
               eval("document.readyState === 'complete' && document.body.innerText", "asset-probe");
           return text && *text == nlohmann::json("asset path is outside the allowed scope");
         });
}

void run_program(desktop_host::TestHooks hooks, const std::function<void(PageDriver&)>& scenario) {
  auto loop_ended = std::make_shared<std::atomic<bool>>(false);
  std::thread driver;
  // The driver thread takes its own copies of the app handle and the flag.
  hooks.after_setup = [&](wv::App& app) {
    driver = std::thread([&scenario, app, loop_ended] {
      PageDriver d(app, loop_ended);
      scenario(d);
      app.exit();
    });
  };
  // Blocks until the event loop ends; only then is the flag set that loop_ended reports.
  desktop_host::run(std::move(hooks));
  *loop_ended = true;
  // Not joinable when after_setup never ran, because then no thread was started.
  if (driver.joinable()) driver.join();
}

}  // namespace test_support
