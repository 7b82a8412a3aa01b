// The real desktop program started by a client that was given nothing but HOME and PATH, as an AI
// application's MCP client starts it: the program opens its window on the display that the user's
// session manager names, and a program that cannot open its window ends the client's wait at once.
// Runs on the virtual display and bus of tests/run_gui.sh; the stand-in `systemctl` reports them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "client/start_turn.h"
#include "common/fd.h"
#include "harness.h"
#include "support/foreign_addresses.h"
#include "support/full_queue.h"
#include "support/poll.h"
#include "support/proc_state.h"

namespace {

namespace fs = std::filesystem;
using harness::bad_request;
using harness::Result;
using harness::Sandbox;
using nlohmann::json;

using harness::gone;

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

// What the stand-in session manager reports besides the display.
struct Session {
  bool bus = true;  // this test's private bus; without it the session has none
  std::map<std::string, std::string> more;
};

// The file where the stand-in session manager notes each question, one line each.
fs::path asked_log(const Sandbox& box) {
  return box.bin() / "session-manager-asked.log";
}

// A client with only HOME and PATH, the real desktop program beside it, and a stand-in session
// manager that reports this test's display and bus, with `display` in place of the display.
void prepare(Sandbox& box, const std::string& display, const Session& session = {}) {
  fs::create_symlink(PENVORA_APP_PATH, box.bin() / "penvora-app");
  box.env.erase("DISPLAY");
  std::string printed = "DISPLAY=" + display + "\n";
  for (const char* name : {"XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (!session.bus && std::string_view(name) == "DBUS_SESSION_BUS_ADDRESS") continue;
    if (const char* value = std::getenv(name)) printed += std::string(name) + "=" + value + "\n";
  }
  for (const auto& [name, value] : session.more) printed += name + "=" + value + "\n";
  box.add_tool("systemctl", "[ \"$*\" = '--user show-environment' ] || exit 1\necho asked >> '" +
                                asked_log(box).string() + "'\ncat <<'EOF'\n" + printed + "EOF\n");
}

// The running processes whose first argument, the path they were started as, is `path`.
std::vector<pid_t> started_as(const fs::path& path) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string first;
    std::getline(in, first, '\0');
    pid_t pid = std::stoi(name);
    if (first == path.string() && !gone(pid)) found.push_back(pid);
  }
  return found;
}

// The desktop programs running from this sandbox.
std::vector<pid_t> programs_of(const Sandbox& box) {
  return started_as(box.bin() / "penvora-app");
}

// Ends every program of the sandbox when the test ends, however many there are.
class StopsEveryProgram {
 public:
  explicit StopsEveryProgram(const Sandbox& box) : box_(box) {}
  ~StopsEveryProgram() {
    for (pid_t pid : programs_of(box_)) ::kill(pid, SIGTERM);
    if (!test_support::wait_for([&] { return programs_of(box_).empty(); }))
      for (pid_t pid : programs_of(box_)) ::kill(pid, SIGKILL);
  }

 private:
  const Sandbox& box_;
};

// What a client says about the program of the sandbox that it started, and what a client says
// that waited for it, when `became` of it: each client says only what it did itself.
std::string started_but(const Sandbox& box, const std::string& became) {
  return "started " + (box.bin() / "penvora-app").string() + " but it " + became;
}
std::string waited_but(const Sandbox& box, const std::string& became) {
  return "waited for " + (box.bin() / "penvora-app").string() +
         ", which another client started, but it " + became;
}

// How a client's time runs out before the program that it started, or waited for, came up.
const std::string out_of_time = "did not open its control channel within 25s: ";

// The loader's text while no handshake has been published.
const std::string not_published =
    "Penvora has not published its control handshake. Is the app still starting, or did it just "
    "quit? Try again once it is running.";

// Whether `text` (a message, or a printed failure) starts with what a client that started the
// sandbox's program, or waited for it, says when `became` of it.
bool started_or_waited(const std::string& text, const Sandbox& box, const std::string& became) {
  auto printed = json::parse(text, nullptr, false);
  const std::string message = printed.is_object() && printed["error"]["message"].is_string()
                                  ? printed["error"]["message"].get<std::string>()
                                  : text;
  return message.starts_with(started_but(box, became)) ||
         message.starts_with(waited_but(box, became));
}

// Whether `text`, what a client reported, says that its time ran out before the program came up.
bool ran_out_of_time(const std::string& text, const Sandbox& box) {
  return started_or_waited(text, box, out_of_time);
}

// `result`, the answer to a `status`; but when the client's time ran out before the program came
// up, as on a machine slow enough, the answer of a client asked once the program has published. The
// first client then had the right answer, and the program is to answer the next.
Result once_up(const Sandbox& box, Result result) {
  if (result.status != 1 || !ran_out_of_time(result.err, box)) return result;
  (void)test_support::wait_for([&] { return fs::exists(box.handshake_path()); },
                               std::chrono::seconds(180));
  return box.penvora({"status"});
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

  Result result = once_up(box, box.penvora({"status"}));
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
  // The reason comes with it: the program's last line of standard error.
  EXPECT_EQ(result.err, bad_request("started " + (box.bin() / "penvora-app").string() +
                                    " but it quit with exit status 101 before it opened its "
                                    "control channel: error while building Penvora: cannot open "
                                    "the display"));
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(fs::exists(box.handshake_path()));
}

// Without a session bus (an SSH session, a container), two clients at once with nothing running
// are both answered by the one program that remains: the clients start one program between them,
// and a second program would hand itself to the first through the data directory.
TEST(SessionDisplay, WithoutABusTwoClientsAtOnceShareOneProgram) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "run this under tests/run_gui.sh";
  Sandbox box;
  prepare(box, display, {.bus = false});
  StopsEveryProgram stop(box);

  Result results[2];
  std::thread other([&] { results[1] = once_up(box, box.penvora({"status"})); });
  results[0] = once_up(box, box.penvora({"status"}));
  other.join();
  for (const Result& result : results)
    EXPECT_TRUE(program_answered(result))
        << "status " << result.status << "\nout: " << result.out << "\nerr: " << result.err;
  EXPECT_TRUE(test_support::wait_for([&] { return programs_of(box).size() == 1; }))
      << programs_of(box).size() << " programs";
  // A second look after both have answered: nothing else comes up or goes away.
  EXPECT_TRUE(program_answered(box.penvora({"status"})));
  std::ifstream in(box.handshake_path());
  auto handshake = json::parse(in, nullptr, false);
  ASSERT_TRUE(handshake.is_object());
  EXPECT_EQ(programs_of(box), std::vector<pid_t>{handshake["pid"].get<pid_t>()});
}

// The program runs with a data folder of its own; a client given only HOME and PATH learns it from
// the session manager, with the display, and reaches the program there instead of starting one
// that hands over and leaves the client waiting where nobody publishes.
TEST(SessionDisplay, AProgramWithAnotherDataFolderIsReachedFromATrimmedEnvironment) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "run this under tests/run_gui.sh";
  Sandbox box;
  const fs::path alt = box.home() / "alt";
  prepare(box, display, {.more = {{"XDG_DATA_HOME", alt.string()}}});
  StopsEveryProgram stop(box);
  // The program is running with that folder, on the session's display and bus, before the trimmed
  // client comes.
  const std::map<std::string, std::string> trimmed = box.env;
  box.env["XDG_DATA_HOME"] = alt.string();
  for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
    if (const char* value = std::getenv(name)) box.env[name] = value;
  Result started = once_up(box, box.penvora({"status"}));
  ASSERT_TRUE(program_answered(started)) << "the program did not come up: " << started.err;
  box.env = trimmed;
  ASSERT_TRUE(fs::exists(alt / "com.tavrex.vureri" / "cli-control.json"));
  auto first = programs_of(box);
  ASSERT_EQ(first.size(), 1u);

  Result result = box.penvora({"status"});
  EXPECT_TRUE(program_answered(result))
      << "status " << result.status << "\nout: " << result.out << "\nerr: " << result.err;
  EXPECT_EQ(programs_of(box), first);
}

// Data folders that cannot hold the control channel: a file stands where the folder belongs (as
// good as a read-only one for a test that runs as root), or the folder is so deep that its socket
// path does not fit a socket address. `reason` is what the program says about it.
struct UnusableFolder {
  std::string name;
  bool bus;
  bool too_deep;
  std::string reason;
};

const UnusableFolder unusable_folders[] = {
    {"a file where the data folder belongs, no bus", false, false, "Not a directory"},
    {"a file where the data folder belongs, with a bus", true, false, "Not a directory"},
    {"a socket path too long, no bus", false, true, "is too long for a Unix-domain socket"},
    {"a socket path too long, with a bus", true, true, "is too long for a Unix-domain socket"},
};

void make_unusable(Sandbox& box, const UnusableFolder& folder) {
  if (folder.too_deep) {
    const fs::path deep = box.home() / std::string(80, 'h');
    fs::create_directories(deep);
    box.env["HOME"] = deep.string();
  } else {
    std::ofstream(box.home() / "data") << "a file where a directory belongs";
    box.env["XDG_DATA_HOME"] = (box.home() / "data" / "share").string();
  }
}

// How a program that says clients cannot reach it ends, after "but it ".
const std::string told_to_quit = "cannot be reached, so it was told to quit: cli-control: ";

// Whether `text`, what a client reported, names the reason `folder` cannot hold the channel.
::testing::AssertionResult names_the_reason(const std::string& text, const Sandbox& box,
                                            const UnusableFolder& folder) {
  if (started_or_waited(text, box, told_to_quit + "not listening (") &&
      text.find(folder.reason) != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text;
}

// Checks that `result` is a client's failure that names the reason `folder` cannot hold the
// channel.
void expect_names_the_reason(const Result& result, const Sandbox& box,
                             const UnusableFolder& folder) {
  EXPECT_EQ(result.status, 1);
  auto printed = json::parse(result.err, nullptr, false);
  ASSERT_TRUE(printed.is_object()) << result.err;
  EXPECT_EQ(printed["error"]["code"], "BadRequest");
  EXPECT_TRUE(names_the_reason(printed["error"]["message"].get<std::string>(), box, folder));
}

// Runs `body` in a sandbox whose client has the real program beside it, on this test's display (and
// bus, with `bus`); every program started there is ended afterwards.
template <typename Body>
void in_session_sandbox(const std::string& name, bool bus, Body body) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "run this under tests/run_gui.sh";
  SCOPED_TRACE(name);
  Sandbox box;
  prepare(box, display, {.bus = bus});
  StopsEveryProgram stop(box);
  body(box);
}

// The same with the data folder `folder`.
template <typename Body>
void in_unusable_folder(const UnusableFolder& folder, Body body) {
  in_session_sandbox(folder.name, folder.bus, [&](Sandbox& box) {
    make_unusable(box, folder);
    body(box, folder);
  });
}

template <typename Body>
void in_each_unusable_folder(Body body) {
  for (const auto& folder : unusable_folders) in_unusable_folder(folder, body);
}

// A client's `status` and how long it took.
struct TimedResult {
  Result result;
  std::chrono::steady_clock::duration took{};
};
TimedResult timed_status(const Sandbox& box) {
  const auto began = std::chrono::steady_clock::now();
  Result result = box.penvora({"status"});
  return {std::move(result), std::chrono::steady_clock::now() - began};
}

// How long a client takes in this run to start the program on a usable data folder and have its
// answer. A client on an unusable folder starts the program just the same and is answered once the
// program has failed, so its bound is taken from this time, which a busy machine slows as well,
// plus a margin: far below the 25 seconds that a client used to wait for a program that never
// publishes.
std::chrono::steady_clock::duration usable_start() {
  const char* display = std::getenv("DISPLAY");
  EXPECT_NE(display, nullptr) << "run this under tests/run_gui.sh";
  if (display == nullptr) return {};
  Sandbox box;
  prepare(box, display);
  StopsEveryProgram stop(box);
  TimedResult timed = timed_status(box);
  EXPECT_TRUE(program_answered(once_up(box, timed.result)))
      << "the program did not come up: " << timed.result.err;
  return timed.took;
}
constexpr auto kPromptMargin = std::chrono::seconds(5);
// One client and its program.
std::chrono::milliseconds prompt(std::chrono::steady_clock::duration start) {
  return test_support::prompt_bound(start, 3, kPromptMargin);
}
// Several clients whose programs start at the same time and share the machine.
std::chrono::milliseconds prompt_together(std::chrono::steady_clock::duration start) {
  return test_support::prompt_bound(start, 8, kPromptMargin);
}

// Each client fails within seconds with the program's own reason, and clients one after another
// leave at most one program for the folder, instead of one more program each.
TEST(SessionDisplay, ADataFolderThatCannotHoldTheChannelIsReportedAtOnce) {
  const auto start = usable_start();
  in_each_unusable_folder([start](const Sandbox& box, const UnusableFolder& folder) {
    for (int client = 0; client < 3; ++client) {
      SCOPED_TRACE("client " + std::to_string(client + 1));
      TimedResult timed = timed_status(box);
      EXPECT_LT(timed.took, prompt(start));
      expect_names_the_reason(timed.result, box, folder);
      EXPECT_LE(programs_of(box).size(), 1u);
    }
  });
}

// Makes `bin/penvora-app` a script that notes each start in the returned file and then runs the
// real program under the same name, so the test can count the programs the clients started. With
// `before`, the script runs those shell lines first; with `afterwards`, it runs those once the
// program has ended, and ends with the program's status.
fs::path note_starts(const Sandbox& box, const std::string& afterwards = {},
                     const std::string& before = {}) {
  const fs::path log = box.bin() / "starts.log";
  const fs::path app = box.bin() / "penvora-app";
  fs::remove(app);
  const std::string run = "exec -a \"$0\" '" + std::string(PENVORA_APP_PATH) + "' \"$@\"";
  std::ofstream script(app);
  script << "#!/bin/bash\necho started >> '" << log.string() << "'\n" << before << "\n";
  if (afterwards.empty())
    script << run << "\n";
  else
    script << "(" << run << ")\nstatus=$?\n" << afterwards << "\nexit $status\n";
  script.close();
  fs::permissions(app, fs::perms::owner_all);
  return log;
}

// Five clients at once on such a folder: each names the reason, however the programs they start
// meet (one hands itself to another over the bus, or clients take turns in the folder), and no
// program is left running once they have all answered. Where clients take turns, those that waited
// take the reason from the one whose program failed rather than each starting one more.
TEST(SessionDisplay, FiveClientsAtOnceAllNameTheReasonADataFolderCannotHoldTheChannel) {
  const auto start = usable_start();
  in_each_unusable_folder([start](const Sandbox& box, const UnusableFolder& folder) {
    const fs::path starts = note_starts(box);
    TimedResult results[5];
    std::vector<std::thread> running;
    for (auto& result : results) running.emplace_back([&] { result = timed_status(box); });
    for (auto& thread : running) thread.join();

    for (std::size_t client = 0; client < std::size(results); ++client) {
      SCOPED_TRACE("client " + std::to_string(client + 1));
      expect_names_the_reason(results[client].result, box, folder);
      EXPECT_LT(results[client].took, prompt_together(start));
    }
    EXPECT_TRUE(test_support::wait_for([&] { return programs_of(box).empty(); }))
        << programs_of(box).size() << " programs left running";
    // Where the folder holds the clients' turn, the first program's failure answers the others.
    if (folder.too_deep) {
      EXPECT_LE(harness::read_lines(starts).size(), 2u);
    }
  });
}

// A `vureri_status` tool call with `id`, as one line for the MCP server.
std::string status_tool_call(int id) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", "vureri_status"}, {"arguments", json::object()}}}}
             .dump() +
         "\n";
}

// Reads the MCP server's answer to the tool call `id` and checks that it is an error result that
// names the reason `folder` cannot hold the channel.
void expect_tool_names_the_reason(Sandbox::Running& server, int id, const Sandbox& box,
                                  const UnusableFolder& folder) {
  auto reply = server.read_line(60);
  ASSERT_TRUE(reply);
  auto answer = json::parse(*reply);
  EXPECT_EQ(answer["id"], id);
  EXPECT_EQ(answer["result"]["isError"], true) << *reply;
  EXPECT_TRUE(
      names_the_reason(answer["result"]["content"][0]["text"].get<std::string>(), box, folder));
}

// Ends the MCP server by closing its input; its exit status.
int end_server(Sandbox::Running& server) {
  ::close(server.in);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  ::close(server.out);
  return status;
}

// The MCP server takes the same road: the tool call's error result names the program's reason.
TEST(SessionDisplay, AnMcpToolCallNamesTheReasonADataFolderCannotHoldTheChannel) {
  const UnusableFolder& folder = unusable_folders[0];
  ASSERT_FALSE(folder.bus);
  const auto start = usable_start();
  in_unusable_folder(folder, [&folder, start](const Sandbox& box, const UnusableFolder&) {
    auto mcp = box.start_penvora({"mcp"});
    const std::string call = status_tool_call(7);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(mcp.in, call.data(), call.size()), static_cast<ssize_t>(call.size()));
    expect_tool_names_the_reason(mcp, 7, box, folder);
    EXPECT_LT(std::chrono::steady_clock::now() - began, prompt(start));
    EXPECT_LE(programs_of(box).size(), 1u);

    const int status = end_server(mcp);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  });
}

// Two MCP servers whose tool calls start programs at the same time, with a session bus: one program
// hands its launch to the other (when the other has not ended yet), and both tool calls still name
// the reason, round after round.
TEST(SessionDisplay, TwoMcpToolCallsAtOnceBothNameTheReason) {
  const UnusableFolder& folder = unusable_folders[1];
  ASSERT_TRUE(folder.bus);
  in_unusable_folder(folder, [&folder](const Sandbox& box, const UnusableFolder&) {
    Sandbox::Running servers[] = {box.start_penvora({"mcp"}), box.start_penvora({"mcp"})};
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round + 1));
      const std::string call = status_tool_call(round);
      for (auto& server : servers)
        ASSERT_EQ(::write(server.in, call.data(), call.size()), static_cast<ssize_t>(call.size()));
      for (auto& server : servers) expect_tool_names_the_reason(server, round, box, folder);
    }
    for (auto& server : servers) (void)end_server(server);
    EXPECT_TRUE(test_support::wait_for([&] { return programs_of(box).empty(); }))
        << programs_of(box).size() << " programs left running";
  });
}

// An instance that takes a launch and then ends before it has published for the client that started
// the launch: with a bus it is killed, without one it is asked to quit.
struct EndingInstance {
  std::string name;
  bool bus;
  int signal;
};

const EndingInstance ending_instances[] = {
    {"with a bus, the instance is killed", true, SIGKILL},
    {"without a bus, the instance quits", false, SIGTERM},
};

// A client's program hands its launch to the running instance, which ends before the client finds
// its handshake: the client starts the program again, which now becomes the instance and answers,
// instead of waiting out its time for a handshake that nobody will write.
TEST(SessionDisplay, AClientWhoseProgramHandedItsLaunchToAnInstanceThatEndsStartsItAgain) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "run this under tests/run_gui.sh";
  for (const auto& instance : ending_instances)
    [&] {
      SCOPED_TRACE(instance.name);
      Sandbox box;
      prepare(box, display, {.bus = instance.bus});
      StopsEveryProgram stop(box);
      TimedResult first = timed_status(box);
      first.result = once_up(box, std::move(first.result));
      ASSERT_TRUE(program_answered(first.result))
          << "the instance did not come up: " << first.result.err;
      const auto running = programs_of(box);
      ASSERT_EQ(running.size(), 1u);
      const pid_t owner = running.front();
      // The instance has published nothing that the next client can find, as when it is still
      // starting; and it ends once it has taken the next program's launch.
      fs::remove(box.handshake_path());
      const fs::path ended = box.bin() / "instance-ended";
      const fs::path starts = note_starts(
          box, "if [ ! -e '" + ended.string() + "' ]; then touch '" + ended.string() + "'; kill -" +
                   std::to_string(instance.signal) + " " + std::to_string(owner) + "; fi");

      TimedResult timed = timed_status(box);
      const bool in_time = !ran_out_of_time(timed.result.err, box);
      timed.result = once_up(box, std::move(timed.result));
      EXPECT_TRUE(program_answered(timed.result))
          << "status " << timed.result.status << "\nout: " << timed.result.out
          << "\nerr: " << timed.result.err;
      // Two programs, one after the other, each as long to start as the first.
      if (in_time) {
        EXPECT_LT(timed.took, test_support::prompt_bound(first.took, 6, kPromptMargin));
      }
      EXPECT_TRUE(fs::exists(ended)) << "the first program did not hand its launch over";
      EXPECT_EQ(harness::read_lines(starts).size(), 2u);
      // The program that answered is the only one left.
      EXPECT_TRUE(gone(owner));
      StopsTheApp answered(box);
      auto now = answered.pid();
      ASSERT_TRUE(now);
      EXPECT_EQ(programs_of(box), std::vector<pid_t>{*now});
    }();
}

// A HOME on a small file system of its own that cannot hold the channel, as a user's full disk: no
// space left, no inodes left, or mounted read-only. `reason` is the system's text for it.
struct SmallHome {
  std::string name;
  enum class Kind { full, no_inodes, read_only } kind;
  bool bus;
  int clients;
  std::string reason;
};

const SmallHome small_homes[] = {
    {"a full HOME, no bus", SmallHome::Kind::full, false, 5, "No space left on device"},
    {"a full HOME, with a bus", SmallHome::Kind::full, true, 5, "No space left on device"},
    {"a HOME without inodes, no bus", SmallHome::Kind::no_inodes, false, 5,
     "No space left on device"},
    {"a HOME without inodes, with a bus", SmallHome::Kind::no_inodes, true, 5,
     "No space left on device"},
    {"a read-only HOME, no bus", SmallHome::Kind::read_only, false, 5, "Read-only file system"},
    {"a read-only HOME, with a bus", SmallHome::Kind::read_only, true, 5, "Read-only file system"},
    {"a full HOME, ten clients, no bus", SmallHome::Kind::full, false, 10,
     "No space left on device"},
    {"a full HOME, ten clients, with a bus", SmallHome::Kind::full, true, 10,
     "No space left on device"},
};

// Mounts a small file system for `home` in the sandbox and makes it the client's HOME; it is
// detached again when the test is done. Mounting needs the privilege that CI has; without it the
// test cannot be run here.
class MountedHome {
 public:
  MountedHome(Sandbox& box, const SmallHome& home) : at_(box.bin().parent_path() / "small-home") {
    fs::create_directories(at_);
    const char* options = home.kind == SmallHome::Kind::no_inodes
                              ? "size=16m,nr_inodes=64,mode=0755"
                              : "size=2m,mode=0755";
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
    box.env["HOME"] = at_.string();
    switch (home.kind) {
      case SmallHome::Kind::full: {
        // Filled to the last byte, as a disk that a download or a log has filled.
        std::ofstream filler(at_ / "filler", std::ios::binary);
        const std::string block(1 << 16, 'x');
        while (filler.write(block.data(), block.size())) {
        }
        // Then byte by byte, so that not even a small file finds a page.
        std::ofstream rest(at_ / "filler-rest", std::ios::binary);
        rest.rdbuf()->pubsetbuf(nullptr, 0);
        while (rest.put('x')) {
        }
        break;
      }
      case SmallHome::Kind::no_inodes:
        for (int file = 0; std::ofstream(at_ / ("f" + std::to_string(file))).is_open(); ++file) {
        }
        break;
      case SmallHome::Kind::read_only:
        if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
          error_ = std::strerror(errno);
        break;
    }
  }
  ~MountedHome() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  // Why the home could not be made, or nothing.
  const std::string& error() const { return error_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

// Whether `text`, what a client reported, is the reason that its program (or the one that it
// handed its launch to) gave for being out of reach: `reason` inside one of the two lines that say
// so.
::testing::AssertionResult names_the_folders_reason(const std::string& text, const Sandbox& box,
                                                    const std::string& reason) {
  if ((started_or_waited(text, box, told_to_quit + "not listening (") ||
       started_or_waited(text, box, told_to_quit + "could not publish the control handshake (")) &&
      text.find(reason) != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text;
}

// Starts `count` clients at once, each with `status`, and waits for them all.
std::vector<TimedResult> clients_at_once(const Sandbox& box, int count) {
  std::vector<TimedResult> results(static_cast<std::size_t>(count));
  std::vector<std::thread> running;
  for (auto& result : results) running.emplace_back([&] { result = timed_status(box); });
  for (auto& thread : running) thread.join();
  return results;
}

// What one client reported, and how long it took to.
struct Told {
  std::string text;
  std::chrono::steady_clock::duration took{};
};

// The message of a command's failure; the whole output when it did not fail as a command does.
Told told_by_command(const TimedResult& timed) {
  const Result& result = timed.result;
  auto printed = json::parse(result.err, nullptr, false);
  if (result.status != 1 || !printed.is_object() || !printed["error"]["message"].is_string())
    return {"status " + std::to_string(result.status) + ": " + result.out + result.err, timed.took};
  return {printed["error"]["message"].get<std::string>(), timed.took};
}

// Every client names `reason`, except one whose time ran out first, on a machine slow enough,
// which was right to say so.
void expect_each_names_it(const std::vector<TimedResult>& results, const Sandbox& box,
                          const std::string& reason) {
  for (std::size_t client = 0; client < results.size(); ++client) {
    SCOPED_TRACE("client " + std::to_string(client + 1));
    const std::string text = told_by_command(results[client]).text;
    if (!ran_out_of_time(text, box)) {
      EXPECT_TRUE(names_the_folders_reason(text, box, reason));
    }
  }
}

// Every client names `reason`, and each learns it promptly once the first one has: the first
// client's time, measured in the same run, is the baseline, and nobody waits far beyond it, as a
// client would that waited for its own turn to start a program or for the generic time limit.
// Where the folder cannot even hold the clients' turn, each client starts a program of its own, and
// on two busy cores the last of them comes up well after the first; a client that took turns
// instead would need about as many times the first's time as clients went before it.
void expect_all_name_it_together(const std::vector<Told>& told, const Sandbox& box,
                                 const std::string& reason) {
  auto first = std::ranges::min(told, {}, &Told::took).took;
  const auto bound = test_support::prompt_bound(first, 3, kPromptMargin);
  for (std::size_t client = 0; client < told.size(); ++client) {
    SCOPED_TRACE("client " + std::to_string(client + 1));
    // A client whose time ran out before the program came up, on a machine slow enough, was right
    // to say so.
    if (ran_out_of_time(told[client].text, box)) continue;
    EXPECT_TRUE(names_the_folders_reason(told[client].text, box, reason));
    EXPECT_LE(told[client].took, bound)
        << "the first client took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(first).count() << " ms, this one "
        << std::chrono::duration_cast<std::chrono::milliseconds>(told[client].took).count()
        << " ms";
  }
}

void expect_all_name_it_together(const std::vector<TimedResult>& results, const Sandbox& box,
                                 const std::string& reason) {
  std::vector<Told> told;
  std::ranges::transform(results, std::back_inserter(told), told_by_command);
  expect_all_name_it_together(told, box, reason);
}

// The same with the HOME `home`.
template <typename Body>
void in_small_home(const SmallHome& home, Body body) {
  in_session_sandbox(home.name, home.bus, [&](Sandbox& box) {
    MountedHome mounted(box, home);
    if (!mounted.error().empty()) GTEST_SKIP() << "cannot mount a small HOME: " << mounted.error();
    body(box);
  });
}

// Several clients at once with nothing running, on a HOME whose file system cannot hold the
// channel: all of them name the reason together, and no program is left once they have answered.
TEST(SessionDisplay, ClientsAtOnceOnAnExhaustedHomeAllNameTheReasonTogether) {
  for (const auto& home : small_homes)
    in_small_home(home, [&home](const Sandbox& box) {
      auto results = clients_at_once(box, home.clients);
      expect_all_name_it_together(results, box, home.reason);
      EXPECT_TRUE(test_support::wait_for([&] { return programs_of(box).empty(); }))
          << programs_of(box).size() << " programs left running";
    });
}

// The user's own program runs on a full HOME and could not publish its handshake; the programs
// that the clients start hand their launches to it. Every client names the reason together, none of
// their programs is left, and the user's program goes on running untouched.
TEST(SessionDisplay, ClientsOfAProgramThatRunsButCannotPublishNameTheReasonTogether) {
  for (const bool bus : {false, true}) {
    const SmallHome& home = small_homes[bus ? 1 : 0];
    ASSERT_EQ(home.kind, SmallHome::Kind::full);
    ASSERT_EQ(home.bus, bus);
    in_small_home(home, [&home, bus](const Sandbox& box) {
      // The user started the program on the desktop, with the session's display and bus.
      auto user_env = box.env;
      for (const char* name : {"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"})
        if (const char* value = std::getenv(name)) user_env[name] = value;
      if (const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS"); value && bus)
        user_env["DBUS_SESSION_BUS_ADDRESS"] = value;
      const fs::path said = box.bin().parent_path() / "user-program.err";
      const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(err, 0);
      const pid_t user =
          harness::spawn(box.bin() / "penvora-app", {}, user_env, box.home(), -1, -1, err);
      ::close(err);
      ASSERT_GT(user, 0);
      auto reaped = [user] { return ::waitpid(user, nullptr, WNOHANG) == user; };
      ASSERT_TRUE(test_support::wait_for([&] {
        std::ifstream in(said);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("cli-control: could not publish the control handshake (") !=
               std::string::npos;
      })) << "the user's program did not say that it cannot publish";

      auto results = clients_at_once(box, home.clients);
      expect_all_name_it_together(results, box, home.reason);
      EXPECT_TRUE(test_support::wait_for([&] { return programs_of(box).size() == 1; }))
          << programs_of(box).size() << " programs running";
      EXPECT_FALSE(reaped()) << "the user's program ended";
      EXPECT_EQ(programs_of(box), std::vector<pid_t>{user});
      ::kill(user, SIGTERM);
      if (!test_support::wait_for(reaped)) {
        ::kill(user, SIGKILL);
        ::waitpid(user, nullptr, 0);
      }
    });
  }
}

// MCP servers whose tool calls start the program at the same time on a full HOME, with and without
// a bus: every tool call's error result names the reason together, and no program is left.
TEST(SessionDisplay, McpToolCallsAtOnceOnAFullHomeNameTheReasonTogether) {
  for (const SmallHome& home : {small_homes[0], small_homes[1]}) {
    ASSERT_EQ(home.kind, SmallHome::Kind::full);
    in_small_home(home, [&home](const Sandbox& box) {
      std::vector<Sandbox::Running> servers;
      for (int server = 0; server < home.clients; ++server)
        servers.push_back(box.start_penvora({"mcp"}));
      const std::string call = status_tool_call(1);
      const auto began = std::chrono::steady_clock::now();
      for (auto& server : servers)
        ASSERT_EQ(::write(server.in, call.data(), call.size()), static_cast<ssize_t>(call.size()));
      // Each answer is read as it comes, so each server's time is its own.
      std::vector<Told> told(servers.size());
      std::vector<std::thread> reading;
      for (std::size_t server = 0; server < servers.size(); ++server)
        reading.emplace_back([&, server] {
          auto reply = servers[server].read_line(120);
          told[server].took = std::chrono::steady_clock::now() - began;
          auto answer = json::parse(reply.value_or(""), nullptr, false);
          if (answer.is_object() && answer["result"]["isError"] == true &&
              answer["result"]["content"][0]["text"].is_string())
            told[server].text = answer["result"]["content"][0]["text"].get<std::string>();
          else
            told[server].text = "no error result: " + reply.value_or("(none)");
        });
      for (auto& thread : reading) thread.join();
      expect_all_name_it_together(told, box, home.reason);
      for (auto& server : servers) (void)end_server(server);
      EXPECT_TRUE(test_support::wait_for([&] { return programs_of(box).empty(); }))
          << programs_of(box).size() << " programs left running";
    });
  }
}

// A started program that neither publishes nor says why: the client answers once its time has run
// out, and leaves the program running, since it may still come up.
TEST(SessionDisplay, AClientWhoseTimeRunsOutLeavesTheProgramRunning) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "run this under tests/run_gui.sh";
  Sandbox box;
  prepare(box, display);
  StopsEveryProgram stop(box);
  fs::remove(box.bin() / "penvora-app");
  // Under the name it was started as, so the test finds it among the sandbox's programs.
  std::ofstream(box.bin() / "penvora-app") << "#!/bin/bash\nexec -a \"$0\" sleep 600\n";
  fs::permissions(box.bin() / "penvora-app", fs::perms::owner_all);

  Result result = box.penvora({"status"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("but it did not open its control channel within 25s"),
            std::string::npos)
      << result.err;
  const auto left = programs_of(box);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(test_support::process_state(left.front()), 'T') << "the program was stopped";
}

// The parent of process `pid`, or 0.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  pid_t parent = 0;
  // The fields after the name, which may hold any byte: the state, then the parent.
  std::istringstream(stat.substr(std::min(stat.rfind(')') + 1, stat.size()))) >> stat >> parent;
  return parent;
}

// The clients of this sandbox that are running now. A client that started the program has a
// helper of the same name as its child, which is no client.
std::vector<pid_t> clients_of(const Sandbox& box) {
  const std::vector<pid_t> all = started_as(box.bin() / "penvora");
  std::vector<pid_t> found;
  for (pid_t pid : all)
    if (std::ranges::count(all, parent_of(pid)) == 0) found.push_back(pid);
  return found;
}

bool has_children(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::string children;
  return static_cast<bool>(in >> children);
}

// Makes the program that the clients start wait for a gate, and opens the gate once each of
// `count` clients has asked the session manager and then waits, with no child of its own, for the
// one client that started the program (which has one) to come up: from then on, a client that
// starts another program does it for want of a turn, not for coming late. A second start opens the
// gate at once, since no gate could then prevent it. The program runs the shell lines `then` once
// through the gate.
class GatedStarts {
 public:
  GatedStarts(const Sandbox& box, int count, const std::string& then = {})
      : gate_(box.bin() / "gate"),
        starts_(note_starts(
            box, {}, "while [ ! -e '" + gate_.string() + "' ]; do sleep 0.05; done\n" + then)),
        opener_([this, &box, count] {
          (void)test_support::wait_for(
              [&] {
                if (harness::read_lines(starts_).size() >= 2) return true;
                if (harness::read_lines(asked_log(box)).size() < static_cast<std::size_t>(count))
                  return false;
                int starting = 0;
                for (pid_t client : clients_of(box)) {
                  if (has_children(client))
                    ++starting;
                  else if (test_support::process_state(client) != 'S')
                    return false;
                }
                return starting <= 1;
              },
              std::chrono::seconds(120));
          std::ofstream(gate_) << "open";
        }) {}
  ~GatedStarts() { opener_.join(); }
  std::size_t starts() const { return harness::read_lines(starts_).size(); }

 private:
  fs::path gate_, starts_;
  std::thread opener_;
};

// Folders that cannot hold even the clients' turn: a HOME on a read-only file system, on one
// without free inodes, or a file where HOME belongs; with and without the user's runtime folder.
struct Unholdable {
  std::string name;
  std::optional<SmallHome::Kind> mounted;  // nothing: HOME is a file
  bool runtime;
  std::string reason;
};
const Unholdable unholdable[] = {
    {"a read-only HOME", SmallHome::Kind::read_only, false, "Read-only file system"},
    {"a read-only HOME, a runtime folder", SmallHome::Kind::read_only, true,
     "Read-only file system"},
    {"a HOME without inodes", SmallHome::Kind::no_inodes, false, "No space left on device"},
    {"a HOME without inodes, a runtime folder", SmallHome::Kind::no_inodes, true,
     "No space left on device"},
    {"HOME a file", std::nullopt, false, "Not a directory"},
    {"HOME a file, a runtime folder", std::nullopt, true, "Not a directory"},
};

// Makes `box`'s runtime folder: its own, private one with `own`, else one that anybody may enter,
// which the clients pass over.
void give_runtime_folder(Sandbox& box, bool own) {
  const fs::path runtime = box.bin().parent_path() / "run";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), own ? 0700 : 0755);
  box.env["XDG_RUNTIME_DIR"] = runtime.string();
}

// Twenty clients at once of such a folder start at most one program between them, and each names
// the folder's reason.
TEST(SessionDisplay, TwentyClientsOfAFolderThatHoldsNothingStartOneProgram) {
  constexpr int clients = 20;
  for (const Unholdable& folder : unholdable)
    in_session_sandbox(folder.name, false, [&folder](Sandbox& box) {
      std::optional<MountedHome> mounted;
      if (folder.mounted) {
        mounted.emplace(box,
                        SmallHome{folder.name, *folder.mounted, false, clients, folder.reason});
        if (!mounted->error().empty())
          GTEST_SKIP() << "cannot mount a small HOME: " << mounted->error();
      } else {
        const fs::path file = box.bin().parent_path() / "home-file";
        std::ofstream(file) << "a file where HOME belongs";
        box.env["HOME"] = file.string();
      }
      give_runtime_folder(box, folder.runtime);
      std::vector<TimedResult> results;
      std::size_t starts = 0;
      {
        GatedStarts gated(box, clients);
        results = clients_at_once(box, clients);
        starts = gated.starts();
      }
      EXPECT_LE(starts, 1u);
      expect_each_names_it(results, box, folder.reason);
      EXPECT_TRUE(test_support::wait_for([&] { return programs_of(box).empty(); }))
          << programs_of(box).size() << " programs left running";
    });
}

// Another local user holds the abstract addresses that this user's clients compute for their turn,
// one of them listening and one not: the clients of a full HOME without a runtime folder of their
// own still start one program between them, and each names the reason.
TEST(SessionDisplay, AddressesHeldByAnotherUserLeaveOneProgramForTheClients) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const SmallHome& home = small_homes[0];
  ASSERT_EQ(home.kind, SmallHome::Kind::full);
  in_small_home(home, [&home](Sandbox& box) {
    give_runtime_folder(box, false);
    const std::string name = start_turn::place_for(box.control_dir(), std::nullopt).address;
    test_support::ForeignAddresses stranger({name + ".0", name + ".1", name}, 1);
    ASSERT_TRUE(stranger.ready());
    std::vector<TimedResult> results;
    std::size_t starts = 0;
    {
      GatedStarts gated(box, home.clients);
      results = clients_at_once(box, home.clients);
      starts = gated.starts();
    }
    EXPECT_LE(starts, 1u);
    expect_each_names_it(results, box, home.reason);
  });
}

// Whether `result`, a `status` the client printed, is the program's answer, or says that the
// client's time ran out first.
::testing::AssertionResult answered_or_out_of_time(const Result& result, const Sandbox& box) {
  if (program_answered(result) || (result.status == 1 && ran_out_of_time(result.err, box)))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "status " << result.status << "\nout: " << result.out << "\nerr: " << result.err;
}

// Sends the status tool call `id` to `server` and reads its reply, within the time a client's start
// may take.
json status_tool_reply(Sandbox::Running& server, int id) {
  const std::string call = status_tool_call(id);
  if (::write(server.in, call.data(), call.size()) != static_cast<ssize_t>(call.size())) return {};
  auto reply = server.read_line(120);
  return json::parse(reply.value_or(""), nullptr, false);
}

// A program that needs longer to come up than a client waits, with and without a bus: five
// commands and two MCP servers at once start it once between them and never stop or end it. A
// client whose time runs out says so; once the program is up, every client is answered.
TEST(SessionDisplay, AProgramSlowerThanTheClientsTimeIsStartedOnceAndLeftToComeUp) {
  for (const bool bus : {false, true})
    in_session_sandbox(bus ? "with a bus" : "no bus", bus, [](Sandbox& box) {
      // Past the 25 seconds that a client waits, whoever started it.
      const fs::path starts = note_starts(box, {}, "sleep 30");
      Sandbox::Running servers[] = {box.start_penvora({"mcp"}), box.start_penvora({"mcp"})};
      json first_replies[2];
      std::vector<std::thread> asking;
      for (std::size_t server = 0; server < std::size(servers); ++server)
        asking.emplace_back(
            [&, server] { first_replies[server] = status_tool_reply(servers[server], 1); });
      auto results = clients_at_once(box, 5);
      for (auto& thread : asking) thread.join();

      for (std::size_t client = 0; client < results.size(); ++client) {
        SCOPED_TRACE("client " + std::to_string(client + 1));
        EXPECT_TRUE(answered_or_out_of_time(results[client].result, box));
      }
      for (const json& reply : first_replies) {
        ASSERT_TRUE(reply.is_object()) << "no reply";
        EXPECT_EQ(reply["id"], 1);
        if (reply["result"]["isError"] == true) {
          EXPECT_TRUE(
              ran_out_of_time(reply["result"]["content"][0]["text"].get<std::string>(), box))
              << reply.dump();
        }
      }
      StopsTheApp published(box);
      ASSERT_TRUE(test_support::wait_for([&] { return published.pid() && !gone(*published.pid()); },
                                         std::chrono::seconds(180)))
          << "the program never came up";
      EXPECT_EQ(harness::read_lines(starts).size(), 1u);
      EXPECT_EQ(programs_of(box), std::vector<pid_t>{*published.pid()});

      Result again = box.penvora({"status"});
      EXPECT_TRUE(program_answered(again)) << again.err;
      for (auto& server : servers) {
        const json reply = status_tool_reply(server, 2);
        ASSERT_TRUE(reply.is_object()) << "no reply";
        EXPECT_EQ(reply["id"], 2);
        EXPECT_NE(reply["result"]["isError"], true) << reply.dump();
        EXPECT_EQ(end_server(server), 0);
      }
      EXPECT_EQ(harness::read_lines(starts).size(), 1u);
    });
}

// How the program that clients start ends before it opens its channel, some seconds after the
// gate: the real program quits as it finds no display, or the program is killed.
struct EarlyEnd {
  std::string name;
  bool bus;
  bool runtime;  // the clients take turns in their runtime folder, else on an abstract address
  int clients;
  std::string then;    // the program's shell lines once through the gate
  std::string became;  // how it ended, as the clients say it
};

const std::string quits = "sleep 2\nexport DISPLAY=:2999\nunset WAYLAND_DISPLAY";
const std::string quit_text =
    "quit with exit status 101 before it opened its control channel: error while building "
    "Penvora: cannot open the display";
const std::string killed = "sleep 2\nkill -9 $$";
const std::string killed_text = "was ended by signal 9 before it opened its control channel";

const EarlyEnd early_ends[] = {
    {"quits, no bus, a runtime folder", false, true, 5, quits, quit_text},
    {"quits, a bus, an abstract address", true, false, 10, quits, quit_text},
    {"killed, no bus, an abstract address", false, false, 5, killed, killed_text},
    {"killed, a bus, a runtime folder", true, true, 5, killed, killed_text},
};

// Clients at once with nothing running start one program between them; when it ends before it
// opens its channel, the client that started it says so, and every other one says that it waited
// for it, with how it ended, instead of starting one more.
TEST(SessionDisplay, ClientsAtOnceAreAllToldHowTheProgramThatOneStartedEnded) {
  for (const EarlyEnd& end : early_ends)
    in_session_sandbox(end.name, end.bus, [&end](Sandbox& box) {
      give_runtime_folder(box, end.runtime);
      std::vector<TimedResult> results;
      std::size_t starts = 0;
      {
        GatedStarts gated(box, end.clients, end.then);
        results = clients_at_once(box, end.clients);
        starts = gated.starts();
      }
      EXPECT_EQ(starts, 1u);
      int starters = 0;
      for (std::size_t client = 0; client < results.size(); ++client) {
        SCOPED_TRACE("client " + std::to_string(client + 1));
        const std::string text = told_by_command(results[client]).text;
        if (text == started_but(box, end.became))
          ++starters;
        else
          EXPECT_EQ(text, waited_but(box, end.became));
      }
      EXPECT_EQ(starters, 1);
      EXPECT_TRUE(test_support::wait_for([&] { return programs_of(box).empty(); }))
          << programs_of(box).size() << " programs left running";
    });
}

// Who keeps the clients from their turn to start the program: another client of the user that took
// the turn and started nothing (as one stopped in a terminal), in the runtime folder or on the
// abstract address, or another user's process that listens on the address and lets nobody in.
struct TurnKeeper {
  std::string name;
  enum class Kind { client_in_runtime_folder, client_on_address, full_stranger } kind;
  std::string why;
};

const TurnKeeper turn_keepers[] = {
    {"a client holds the lock in the runtime folder", TurnKeeper::Kind::client_in_runtime_folder,
     "another client holds the turn to start it"},
    {"a client holds the abstract address", TurnKeeper::Kind::client_on_address,
     "another client holds the turn to start it"},
    {"another user's full queue on the address", TurnKeeper::Kind::full_stranger,
     "another process keeps the address where its clients take turns to start it busy"},
};

// Clients that never have the turn start nothing, and when their time runs out each says that it
// could not start the program and why, rather than that it started one.
TEST(SessionDisplay, ClientsKeptFromTheTurnSayWhyTheyStartedNothing) {
  for (const TurnKeeper& keeper : turn_keepers) {
    if (keeper.kind == TurnKeeper::Kind::full_stranger && ::getuid() != 0) continue;
    in_session_sandbox(keeper.name, false, [&keeper](Sandbox& box) {
      const bool runtime = keeper.kind == TurnKeeper::Kind::client_in_runtime_folder;
      give_runtime_folder(box, runtime);
      const fs::path starts = note_starts(box);
      const auto place = start_turn::place_for(
          box.control_dir(),
          runtime ? std::optional(box.bin().parent_path() / "run") : std::nullopt);
      std::optional<test_support::ForeignAddresses> stranger;
      std::vector<fd::UniqueFd> queued;
      start_turn::Seat seat(box.control_dir(), place);
      std::optional<start_turn::Turn> held;
      if (keeper.kind == TurnKeeper::Kind::full_stranger) {
        stranger.emplace(std::vector<std::string>{place.address + ".0"}, 1);
        ASSERT_TRUE(stranger->ready());
        const auto address = start_turn::abstract_address(place.address + ".0");
        queued = test_support::fill_queue(address.address, address.length);
        ASSERT_FALSE(queued.empty());
      } else {
        auto taken = seat.take();
        ASSERT_TRUE(taken && taken->has_value());
        held = std::move(**taken);
      }

      const auto results = clients_at_once(box, 3);
      for (std::size_t client = 0; client < results.size(); ++client) {
        SCOPED_TRACE("client " + std::to_string(client + 1));
        EXPECT_EQ(told_by_command(results[client]).text,
                  "could not start " + (box.bin() / "penvora-app").string() +
                      " within 25s because " + keeper.why + ": " + not_published);
      }
      EXPECT_TRUE(harness::read_lines(starts).empty());
      EXPECT_TRUE(programs_of(box).empty());
    });
  }
}

// A program that hands its launch to an instance that has ended already, every time it is started:
// the client starts it again only while its time lasts, and then says that its time ran out,
// instead of starting programs without end. The program is as quick as can be, so that the client
// finds it ended on each look: no process has the number it names, which is beyond any process
// number.
TEST(SessionDisplay, AClientWhoseLaunchesKeepGoingToEndedInstancesStopsAtItsDeadline) {
  in_session_sandbox("a bus", true, [](Sandbox& box) {
    const fs::path starts = box.bin() / "starts.log";
    fs::remove(box.bin() / "penvora-app");
    harness::write_script(box.bin() / "penvora-app",
                          "echo started >> '" + starts.string() +
                              "'\necho 'cli-control: this launch was handed to the running "
                              "instance, process 2147483646' >&2\n");
    const fs::path said = box.bin().parent_path() / "client.err";
    const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    const pid_t client =
        harness::spawn(box.bin() / "penvora", {"status"}, box.env, box.home(), -1, -1, err);
    ::close(err);
    ASSERT_GT(client, 0);
    int status = 0;
    // Far past the client's own 25 seconds: a client that never looks at its deadline is still
    // starting programs then, and is ended here.
    const bool ended = test_support::wait_for(
        [&] { return ::waitpid(client, &status, WNOHANG) == client; }, std::chrono::seconds(90));
    if (!ended) {
      ::kill(client, SIGKILL);
      ::waitpid(client, &status, 0);
    }
    ASSERT_TRUE(ended) << "the client was still starting programs after "
                       << harness::read_lines(starts).size() << " starts";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    std::ifstream in(said);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, bad_request(started_but(box, out_of_time + not_published)));
    EXPECT_GE(harness::read_lines(starts).size(), 2u);
  });
}

}  // namespace
