#pragma once
// Running `penvora` and the fake desktop program as real processes under a throw-away HOME.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

namespace fs = std::filesystem;

struct Result {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  int signal = 0;   // the signal that ended it, if any
  std::string out, err;
};

struct RunOptions {
  std::optional<std::string> stdin_text;  // nothing: the null device
  bool stdout_closed = false;             // standard output is a pipe nobody reads
  fs::path cwd;                           // empty: the sandbox's home
  // A client still running this long after its start is killed (`signal` then says SIGKILL), so
  // that a client which would wait without end fails its test instead of holding it.
  std::chrono::seconds limit{120};
};

// One test's world: a HOME, a directory holding a copy of `penvora` (and, on request, the fake as
// `penvora-app` beside it), and the fakes it started. Destroying it stops every fake that logged
// its start under this HOME and removes the directory.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& home() const { return home_; }
  fs::path control_dir() const;
  fs::path handshake_path() const { return control_dir() / "cli-control.json"; }

  // Puts the fake beside the client as `penvora-app`, so the client can start it.
  void install_app();
  // The directory holding the client; whatever lies there as `penvora-app` is what it starts.
  const fs::path& bin() const { return bin_; }

  // Writes an executable shell script `name` into a directory of stand-in tools at the front of
  // PATH, where the client finds it before the system's own program of that name.
  void add_tool(const std::string& name, const std::string& script);

  // The environment every process gets: HOME, PATH, DISPLAY and these; nothing else, so no agent
  // variable of the machine running the tests leaks in. The display is only a name: the fake
  // opens no window, but a client without a display would not start it.
  std::map<std::string, std::string> env;

  // Starts the fake directly (not through the client) and waits until it has published its
  // handshake, or at least bound its socket when `expect_handshake` is false.
  void start_fake(const std::map<std::string, std::string>& settings = {},
                  bool expect_handshake = true);

  Result penvora(const std::vector<std::string>& args, const RunOptions& options = {}) const;

  // `penvora` left running with a pipe on each of its standard input and output (standard error
  // on the null device), for a conversation with the MCP server.
  struct Running {
    pid_t pid = -1;
    int in = -1, out = -1;
    // The next line of standard output, without its line feed; nothing when none arrives within
    // `seconds` or the output ends.
    std::optional<std::string> read_line(double seconds = 30);
    std::string pending;
  };
  // With `non_blocking`, both pipes are non-blocking on the program's side, as a parent that
  // shares them with its own event loop may leave them.
  Running start_penvora(const std::vector<std::string>& args, bool non_blocking = false) const;

  // Lines of the fake's request log and event log ("start <pid>", "connection").
  std::vector<std::string> requests() const;
  std::vector<std::string> events() const;
  std::vector<pid_t> started_pids() const;
  // The token of the handshake file.
  std::string token() const;

  // Leaves a handshake behind whose socket is a file nobody listens on (`refusing`) or missing.
  void write_stale_handshake(bool refusing, const std::string& token);

 private:
  fs::path root_, home_, bin_;
  std::vector<pid_t> direct_;
};

// Starts `program` with `args`, environment `env`, in `cwd`; standard streams as given (-1 for
// the null device).
pid_t spawn(const fs::path& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const fs::path& cwd, int in, int out,
            int err);

// Whether process `pid` has ended (reaped or not).
bool gone(pid_t pid);

std::vector<std::string> read_lines(const fs::path& path);
// The line the client prints on standard error for a request it refuses itself.
std::string bad_request(const std::string& message);
// Writes `body` to `path` as an executable shell script.
void write_script(const fs::path& path, const std::string& body);
// The environment of the running process `pid`, one NAME=VALUE entry each.
std::vector<std::string> environment_of(pid_t pid);

}  // namespace harness
