// The control channel end to end: the desktop program's own start-up, page and shutdown run
// in-process on a virtual display, and the real command-line client `penvora` talks to it over
// the published handshake and socket. The driver thread reaches into the page only to hold
// requests back and to reload or navigate it, as a slow page or a crashing renderer would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "control/cli_protocol.h"
#include "host/desktop_host.h"
#include "support/page_driver.h"
#include "support/run_client.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test_support::ClientOutcome;
using test_support::kStepLimit;
using test_support::PageDriver;
using test_support::run_client;
using test_support::wait_for;

constexpr const char* kReloaded =
    "The document renderer reloaded; inspect recovery before retrying writes.";

json parse_or_null(const std::string& text) {
  return json::parse(text, nullptr, false);
}

// `penvora status` until its answer satisfies `accept`; the last answer either way.
json status_until(const std::function<bool(const json&)>& accept) {
  json last;
  (void)wait_for([&] {
    ClientOutcome o = run_client({"status"});
    last = o.status == 0 ? parse_or_null(o.out) : json{{"failed", o.err}};
    return accept(last);
  });
  return last;
}

// Makes the page keep every control request to itself, as a page too busy to answer would.
bool hold_requests(PageDriver& d) {
  auto held = d.eval(
      "(() => { const real = window.__wvReceive; window.__held = [];"
      " window.__wvReceive = (name, payload) => name === 'cli-control:request'"
      " ? void window.__held.push(payload.id) : real(name, payload); return true; })()");
  EXPECT_TRUE(held) << held.error();
  return held && *held == true;
}

// Waits until the page holds `count` requests.
bool wait_until_held(PageDriver& d, int count) {
  return wait_for([&] {
    auto held = d.eval("window.__held ? window.__held.length : 0");
    return held && *held == count;
  });
}

bool is_recovery(const json& status) {
  return status.is_object() && status.contains("statusSource");
}
bool is_page_status(const json& status) {
  return status.is_object() && status.contains("version") && !is_recovery(status);
}

fs::path control_dir() {
  auto dir = cli_protocol::control_dir();
  return dir ? *dir : fs::path();
}

TEST(CliControlE2E, ClientDrivesThePageThroughReloadsAndTheEndpointGoesAtExit) {
  const fs::path document = fs::temp_directory_path() / "clicontrol-e2e.docx";
  std::ofstream(document) << "not really a document";

  test_support::run_program({}, [&](PageDriver& d) {
    // The page answers status once it has started: protocol version 3, and generation 2 since
    // its own first load counted as a renderer loss.
    const json first = status_until(is_page_status);
    EXPECT_EQ(
        first,
        (json{{"actions", false}, {"canSave", false}, {"rendererGeneration", 2}, {"version", 3}}));

    const ClientOutcome open = run_client({"open", "--path", document.string()});
    EXPECT_EQ(open.status, 1);
    EXPECT_NE(open.err.find("NotSupported"), std::string::npos) << open.err;
    EXPECT_NE(open.err.find("needs a document editor"), std::string::npos) << open.err;
    EXPECT_EQ(open.out, "");

    // Hold the next requests in the page, so they wait while the page reloads.
    ASSERT_TRUE(hold_requests(d));
    auto waiting_one = std::async(std::launch::async, run_client,
                                  std::vector<std::string>{"open", "--path", document.string()});
    auto waiting_two = std::async(std::launch::async, run_client, std::vector<std::string>{"save"});
    ASSERT_TRUE(wait_until_held(d, 2));
    ASSERT_TRUE(d.eval("location.reload(), true"));
    for (auto* waiting : {&waiting_one, &waiting_two}) {
      const ClientOutcome o = waiting->get();
      EXPECT_EQ(o.status, 1);
      EXPECT_NE(o.err.find("RendererUnavailable"), std::string::npos) << o.err;
      EXPECT_NE(o.err.find(kReloaded), std::string::npos) << o.err;
    }

    // Once the reloaded page answers status itself, it has called cli_control_status; the reload
    // counted as one more renderer loss.
    const json reloaded = status_until(is_page_status);
    ASSERT_TRUE(is_page_status(reloaded)) << reloaded.dump();
    EXPECT_EQ(reloaded["rendererGeneration"], 3);

    // A page without the handler never calls cli_control_status, so the window stays marked and
    // status is answered by the desktop program from what the page last told it.
    ASSERT_TRUE(d.navigate("app://localhost/assets/app.css"));
    const json recovery = status_until(is_recovery);
    ASSERT_TRUE(is_recovery(recovery)) << recovery.dump();
    EXPECT_EQ(recovery["statusSource"], "native-host");
    EXPECT_EQ(recovery["rendererAvailable"], false);
    EXPECT_EQ(recovery["lastKnownStatus"], reloaded);
    EXPECT_EQ(recovery["lastKnownStatusIsStale"], true);
    EXPECT_EQ(recovery["reason"], kReloaded);
    EXPECT_TRUE(recovery["lastKnownAt"].is_number());
    const json again = status_until([](const json&) { return true; });
    EXPECT_EQ(again, recovery);

    // Back on the real page, which calls cli_control_status at start: the page answers again.
    ASSERT_TRUE(d.navigate("app://localhost/index.html"));
    const json back = status_until(is_page_status);
    ASSERT_TRUE(is_page_status(back)) << back.dump();
    EXPECT_EQ(back["rendererGeneration"], recovery["rendererGeneration"].get<int>() + 1);

    EXPECT_TRUE(fs::exists(control_dir() / "cli-control.json"));
    EXPECT_TRUE(fs::exists(control_dir() / "cli-control.sock"));
  });

  EXPECT_FALSE(fs::exists(control_dir() / "cli-control.json"));
  EXPECT_FALSE(fs::exists(control_dir() / "cli-control.sock"));
  fs::remove(document);
}

TEST(CliControlE2E, AnExitAnswersTheRequestThePageHoldsAndEndsTheChannel) {
  const fs::path destination = fs::temp_directory_path() / "clicontrol-e2e-exit.pdf";
  std::future<ClientOutcome> waiting;
  test_support::run_program({}, [&](PageDriver& d) {
    ASSERT_TRUE(is_page_status(status_until(is_page_status)));
    ASSERT_TRUE(hold_requests(d));
    // An export waits up to 300 seconds for its page, far longer than the step limit below.
    waiting = std::async(
        std::launch::async, run_client,
        std::vector<std::string>{"export", "--path", destination.string(), "--format", "pdf"});
    ASSERT_TRUE(wait_until_held(d, 1));
    // The exit steps run on the main thread while this thread waits for the client: stopping the
    // channel must answer the held request, not wait for the page.
    d.app().exit();
    ASSERT_EQ(waiting.wait_for(kStepLimit), std::future_status::ready)
        << "the exit left the request waiting for its page";
  });
  ASSERT_TRUE(waiting.valid());
  const ClientOutcome o = waiting.get();
  EXPECT_EQ(o.status, 1);
  // The client is told that the program quit before its page answered, not that the 300 seconds
  // of an export passed.
  EXPECT_NE(o.err.find("\"code\":\"Unavailable\""), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("The app quit before the document window answered."), std::string::npos)
      << o.err;
  EXPECT_EQ(o.err.find("did not answer within"), std::string::npos) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fs::exists(control_dir() / "cli-control.json"));
  EXPECT_FALSE(fs::exists(control_dir() / "cli-control.sock"));
  EXPECT_FALSE(fs::exists(destination));
}

}  // namespace
