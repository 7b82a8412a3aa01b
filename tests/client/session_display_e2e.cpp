// The real desktop program started by a client that was given nothing but HOME and PATH, as an AI
// application's MCP client starts it: the program opens its window on the display that the user's
// session manager names, and a program that cannot open its window ends the client's wait at once.
// Runs on the virtual display and bus of tests/run_gui.sh; the stand-in `systemctl` reports them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
using harness::bad_request;
using harness::Result;
using harness::Sandbox;
using nlohmann::json;

// The state letter of process `pid` in /proc, or 0 when there is no such process.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

bool gone(pid_t pid) {
  char state = process_state(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// The started desktop program outlives the client by design: when the test ends, it is stopped
// through the process id in its handshake, so nothing is left running.
class StopsTheApp {
 public:
  explicit StopsTheApp(const Sandbox& box) : box_(box) {}
  ~StopsTheApp() {
    auto app = pid();
    if (!app) return;
    ::kill(*app, SIGTERM);
    if (!test_support::wait_for([&] { return gone(*app); })) ::kill(*app, SIGKILL);
    (void)test_support::wait_for([&] { return gone(*app); });
  }
  std::optional<pid_t> pid() const {
    std::ifstream in(box_.handshake_path());
    if (!in) return std::nullopt;
    auto handshake = json::parse(in, nullptr, false);
    if (!handshake.is_object() || !handshake.contains("pid")) return std::nullopt;
    return handshake["pid"].get<pid_t>();
  }

 private:
  const Sandbox& box_;
};

// A client with only HOME and PATH, the real desktop program beside it, and a stand-in session
// manager that reports this test's display and bus, with `display` in place of the display.
void prepare(Sandbox& box, const std::string& display) {
  fs::create_symlink(PENVORA_APP_PATH, box.bin() / "penvora-app");
  box.env.erase("DISPLAY");
  std::string printed = "DISPLAY=" + display + "\n";
  for (const char* name : {"XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
    if (const char* value = std::getenv(name)) printed += std::string(name) + "=" + value + "\n";
  box.add_tool("systemctl", "[ \"$*\" = '--user show-environment' ] || exit 1\ncat <<'EOF'\n" +
                                printed + "EOF\n");
}

// The page's own status answer, exit status 0: the first request after a start reaches a page
// that is already running.
bool program_answered(const Result& result) {
  if (result.status != 0) return false;
  auto status = json::parse(result.out, nullptr, false);
  return status ==
         json{{"actions", false}, {"canSave", false}, {"rendererGeneration", 2}, {"version", 3}};
}

TEST(SessionDisplay, TheStartedProgramOpensOnTheSessionsDisplayAndAnswers) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "run this under tests/run_gui.sh";
  Sandbox box;
  prepare(box, display);
  StopsTheApp stop(box);

  Result result = box.penvora({"status"});
  EXPECT_TRUE(program_answered(result))
      << "status " << result.status << "\nout: " << result.out << "\nerr: " << result.err;
  auto app = stop.pid();
  ASSERT_TRUE(app) << "the program published no handshake";
  auto environment = harness::environment_of(*app);
  EXPECT_NE(std::ranges::find(environment, "DISPLAY=" + std::string(display)), environment.end());
}

TEST(SessionDisplay, AProgramThatCannotOpenTheDisplayEndsTheWaitAtOnce) {
  Sandbox box;
  // No X server answers on this display number.
  prepare(box, ":2999");
  StopsTheApp stop(box);

  Result result = box.penvora({"status"});
  EXPECT_EQ(result.err, bad_request("started " + (box.bin() / "penvora-app").string() +
                                    " but it quit with exit status 101 before it opened its "
                                    "control channel"));
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(fs::exists(box.handshake_path()));
}

}  // namespace
