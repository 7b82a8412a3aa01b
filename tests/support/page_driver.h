#pragma once
// Drives the desktop program from a test thread: the program runs in-process with
// `desktop_host::run`, and the test evaluates scripts in its windows and waits for their results.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "host/desktop_host.h"
#include "support/poll.h"
#include "webview/app.h"

namespace test_support {

class PageDriver {
 public:
  explicit PageDriver(wv::App app, std::shared_ptr<const std::atomic<bool>> loop_ended = nullptr);

  wv::App& app() { return app_; }

  // Evaluates the expression `script` in the window `label` and answers its value (null for a
  // script without one).
  std::expected<nlohmann::json, std::string> eval(const std::string& script,
                                                  const std::string& label = "main");

  // Starts `script` in the window `label` without waiting for its value, for a script after which
  // the program may end before the engine could hand that value back (a restart, say): what such
  // a script did shows in how the program ends. False when the window is not open, or the event
  // loop has ended.
  [[nodiscard]] bool start(const std::string& script, const std::string& label = "main");

  // Evaluates the expression `script`, which may give a promise, and answers what it settles to:
  // {"ok": value} or {"error": text}.
  nlohmann::json settle(const std::string& script, const std::string& label = "main");

  // Waits until the page in `label` has started: it marks its root element ready then.
  [[nodiscard]] bool page_ready(const std::string& label = "main");

  // Navigates the window `label` from the native side, which works whatever page it shows now.
  [[nodiscard]] bool navigate(const std::string& url, const std::string& label = "main");

  // Opens the window "asset-probe" on the refusal page of `ungranted`, an existing file outside
  // the asset scope, and waits until it shows. The application's pages may show asset files but
  // not fetch them (their policy admits the scheme for pictures and media only), so a test fetches
  // them from this page of the scheme's own origin.
  [[nodiscard]] bool open_asset_probe(const std::string& ungranted);

  // Whether the program's event loop has ended. A scenario that ends the program itself waits for
  // this rather than for the main thread, which takes no more jobs once the loop has ended.
  bool loop_ended() const { return loop_ended_ && loop_ended_->load(); }

 private:
  wv::App app_;
  std::shared_ptr<const std::atomic<bool>> loop_ended_;
  int next_id_ = 0;
};

// Runs the desktop program with `hooks` (their `after_setup` is taken); once setup is done,
// `scenario` runs on a thread of its own with a driver, and the program is asked to exit when the
// scenario returns. Returns when both the event loop and the scenario have ended.
void run_program(desktop_host::TestHooks hooks, const std::function<void(PageDriver&)>& scenario);

}  // namespace test_support
