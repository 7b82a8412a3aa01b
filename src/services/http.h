#pragma once
// The HTTPS client of the services, on libcurl. Every exchange builds its own client from the
// caller's settings and drops it afterwards, so no connection, cookie or setting survives a call.
// Only https is spoken, also for redirect targets, and the peer is checked against the system's
// root certificates.
//
// The body is held to a limit: a declared Content-Length above it stops the exchange before any
// body is read, and at most limit + 1 bytes are ever kept, so the caller can tell "exactly the
// limit" from "more".
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace http {

// Which final statuses end the exchange before its body is read.
enum class StatusRule {
  refuse_errors,   // 400 to 599
  refuse_non_2xx,  // anything outside 200 to 299 (3xx included when redirects are not followed)
};

struct Settings {
  // Redirects followed at most this many times; 0 does not follow them at all.
  long max_redirects = 0;
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole exchange, from connecting until the body has been read.
  std::chrono::milliseconds total_timeout{30'000};
  // Empty: no User-Agent header.
  std::string user_agent;
  StatusRule status_rule = StatusRule::refuse_non_2xx;
};

// What only tests hand the client: a CA file to trust instead of the system's roots, host names
// that resolve to the loopback server ("fonts.test:4443:127.0.0.1", curl's resolve form) and a
// shorter whole-exchange time-out. The production paths never build one.
struct TestTrust {
  std::string ca_file;
  std::vector<std::string> resolve;
  std::optional<std::chrono::milliseconds> total_timeout;
};

// The text of an exchange that a stop ended.
inline constexpr const char* kStopped = "the transfer was stopped because the program is exiting";

// Ends the exchanges that carry it: once requested, one in flight ends within about a second
// (libcurl asks at least that often, also while no byte arrives), and a new one fails before it
// connects. The program keeps one and requests it at exit, so no transfer holds the exit for its
// time-out.
class StopFlag {
 public:
  void request() noexcept { requested_ = true; }
  [[nodiscard]] bool requested() const noexcept { return requested_; }

 private:
  std::atomic<bool> requested_{false};
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  const StopFlag* stop = nullptr;
};

struct Failure {
  enum class Kind {
    setup,      // the client could not be built
    transfer,   // no final status: address, resolution, connection, TLS, time-out, redirects,
                // or a stop (whose text is `kStopped`)
    status,     // the final status is one `status_rule` refuses; the body was not read
    too_large,  // the declared length or the body went past the limit
    read,       // the body could not be read to its end
  };
  Kind kind;
  // The client's sentence ("SSL peer certificate or SSH remote key was not OK: ...",
  // "The requested URL returned error: 404").
  std::string text;
  long status = 0;
};

struct Response {
  long status = 0;
  std::string body;
};

// One exchange. `trust` is for the tests' loopback server only.
[[nodiscard]] std::expected<Response, Failure> exchange(const Settings& settings,
                                                        const Request& request, std::size_t limit,
                                                        const TestTrust* trust = nullptr);

}  // namespace http
