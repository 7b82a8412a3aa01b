#pragma once
// The client of the document-service side program `penvora-ofd-service`. The side program is
// started on the first request, spoken to over its standard streams with one compact JSON object
// per line each way, and its replies are matched to the waiting calls by request id. After it
// dies or writes anything but one JSON value per line, the next request starts a new one. At exit
// every request still waiting fails at once, the service takes no new ones, and the side program's
// input is closed and it is given half a second before it is killed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/guarded.h"

namespace profile_service {

inline constexpr const char* kBinaryName = "penvora-ofd-service";
inline constexpr std::size_t kRequestLimit = 2097152;
inline constexpr std::size_t kReplyLineLimit = 16777216;

inline constexpr const char* kServiceLockPoisoned = "Service lock poisoned";
inline constexpr const char* kStdinLockPoisoned = "Service stdin lock poisoned";
inline constexpr const char* kInvalidBinaryName = "Invalid profile service binary name";
inline constexpr const char* kMissingExecutableDirectory = "Missing executable directory";
inline constexpr const char* kTooLarge = "Service request is too large; use binary upload";
inline constexpr const char* kStdinClosed = "Document service stdin is closed";
inline constexpr const char* kTimedOut =
    "Document operation timed out; its final status may be unknown";
inline constexpr const char* kStopped = "Document service stopped; retry the operation";
inline constexpr const char* kNotReading = "Document service stopped reading its requests";
inline constexpr const char* kInvalidError = "Document service answered an error that is not text";

// "Bundled document service " + name + " is missing".
[[nodiscard]] std::string missing_text(const std::string& name);

// Where the side program and its directories are. Each lookup answers a path or the error text
// of whatever could not resolve it.
struct Locations {
  using Lookup = std::function<std::expected<std::string, std::string>()>;
  Lookup data_dir;      // the application data directory
  Lookup cache_dir;     // the application cache directory
  Lookup resource_dir;  // the installed application's resource directory
  Lookup executable;    // the path of the running executable
};

struct Options {
  std::string binary_name = kBinaryName;
  // How long a call waits for its reply once its line is written.
  std::chrono::milliseconds reply_timeout = std::chrono::seconds(180);
  // How long writing one request line may take when the side program does not read its input;
  // past it the side program counts as dead, so no worker stays blocked forever.
  std::chrono::milliseconds write_deadline = std::chrono::seconds(30);
  // Tests only: runs between finding the connection and registering the request, so a test can
  // let the connection end in between.
  std::function<void()> before_register;
};

// The state and input directories, created with their parents and set to owner-only.
struct Directories {
  std::string state;
  std::string input;
};
[[nodiscard]] std::expected<Directories, std::string> directories(const Locations& locations);

// The side program beside the executable, else in the resource directory.
[[nodiscard]] std::expected<std::string, std::string> locate(const Locations& locations,
                                                             const std::string& name);

class Connection;
struct Reader;

// Which document's policy is in force, the latest policy request still waiting for the service's
// answer, and the full-screen state to restore when the viewer lets go.
struct WindowPolicy {
  std::optional<std::string> active_document;
  std::optional<std::pair<std::string, std::uint64_t>> pending_request;
  bool restore_fullscreen = false;
};

// What a request comes to: the reply's result, or the failure text.
using Outcome = std::expected<nlohmann::json, std::string>;
// Receives a request's outcome exactly once, on whichever thread settles it: the sender's when the
// request fails before it is written, the reader's for a reply or the time-out, the stopping
// thread's when the side program is stopped. It must return quickly and must not send requests
// of its own synchronously; longer work belongs on a worker of the caller's choosing.
using OnReply = std::function<void(Outcome)>;

class ProfileService {
 public:
  explicit ProfileService(Locations locations, Options options = {});
  ~ProfileService();
  ProfileService(const ProfileService&) = delete;
  ProfileService& operator=(const ProfileService&) = delete;

  // Sends one request (starting the side program when none runs) and returns once its line is
  // written; `on_reply` then receives the reply, the time-out or the stop. No thread waits for
  // the reply: the reader that matches replies also settles the requests whose time ran out.
  void send(const std::string& method, nlohmann::json params, OnReply on_reply);
  // `send` for callers that may block: waits for the outcome. Never called on the event-loop
  // thread.
  [[nodiscard]] Outcome call(const std::string& method, nlohmann::json params);
  // Stops the running side program, if any, failing every request still waiting with the
  // stopped text; from then on every request fails with it at once and nothing is started.
  // Called once at exit (never from a receiver, whose reader it joins); safe to call again.
  void shutdown();

  [[nodiscard]] const Locations& locations() const { return locations_; }
  // The document viewer's window policy: one record for the whole program, behind its own lock
  // (never the connection's), and the ticket counter of its requests (starts at 1).
  guarded::Mutex<WindowPolicy> window_policy;
  std::atomic<std::uint64_t> policy_ticket{1};

 private:
  Locations locations_;
  Options options_;
  // The connection in use, the reader threads not joined yet (the current connection's and those
  // of stopped connections still ending), and whether the service was shut down for good.
  struct Slot {
    std::shared_ptr<Connection> connection;
    std::vector<std::unique_ptr<Reader>> readers;
    bool closed = false;
  };
  [[nodiscard]] std::expected<std::shared_ptr<Connection>, std::string> connect(Slot& slot);
  [[nodiscard]] std::expected<std::shared_ptr<Connection>, std::string> open();

  guarded::Mutex<Slot> slot_;
  std::atomic<std::uint64_t> next_request_id_{1};
};

namespace detail {
// One line of the side program's output as the reader takes it: nothing when the line is not one
// JSON value (the connection is then broken); otherwise the call it answers (nothing when it
// names none that could be waiting) and that call's result or failure text.
struct Reply {
  std::optional<std::uint64_t> id;
  std::expected<nlohmann::json, std::string> message;
};
[[nodiscard]] std::optional<Reply> read_reply(std::string_view line);
}  // namespace detail

}  // namespace profile_service
