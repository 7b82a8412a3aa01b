#pragma once
// The client services: user feedback, error logs and the daily activity ping, each one HTTPS POST
// of compact JSON to the maker's collector. Every body is built on the anonymous identity object;
// the collector's reply must be a small JSON object with "ok" true and the receipt of its kind.
// Nothing the collector writes reaches the page except that receipt.
#include <chrono>
#include <deque>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "services/http.h"

namespace feedback {

inline constexpr const char* kMissingEndpoint = "Missing collector endpoint";
inline constexpr const char* kInvalidEndpoint = "Invalid collector endpoint";
inline constexpr const char* kNeedsHttps = "Collector requires an HTTPS endpoint";
inline constexpr const char* kInvalidActivityEndpoint = "Invalid activity endpoint";
inline constexpr const char* kInvalidIdentity = "Invalid anonymous client identity";
inline constexpr const char* kInvalidFeedback = "Invalid feedback input";
inline constexpr const char* kTooShort = "Feedback description is too short";
inline constexpr const char* kInvalidType = "Invalid feedback type";
inline constexpr const char* kInvalidLog = "Invalid error log";
inline constexpr const char* kLimiterUnavailable = "Log limiter unavailable";
inline constexpr const char* kNoConnection = "Could not initialize collector connection";
inline constexpr const char* kRequestFailed = "Collector request failed";
inline constexpr const char* kUnavailable = "Collector service unavailable";
inline constexpr const char* kUnreadable = "Could not read collector response";
inline constexpr const char* kTooLarge = "Collector response too large";
inline constexpr const char* kInvalidResponse = "Invalid collector response";
inline constexpr const char* kNotAccepted = "Collector did not accept the request";
inline constexpr const char* kMissingFeedbackReceipt = "Missing feedback receipt";
inline constexpr const char* kMissingLogReceipt = "Missing error log receipt";
inline constexpr const char* kInvalidActivityReceipt = "Invalid activity receipt";
inline constexpr const char* kMissingActivityReceipt = "Missing activity receipt";
inline constexpr const char* kFeedbackInterrupted = "Feedback request interrupted";
inline constexpr const char* kLogInterrupted = "Error log request interrupted";
inline constexpr const char* kActivityInterrupted = "Activity request interrupted";

inline constexpr std::size_t kReplyLimit = 16384;

struct CollectorEndpoints {
  std::string feedback;
  std::string logs;
};

// The three inputs as the page sends them. Every member is a string; "clientId" and "locale" of
// the first two may be absent and are then empty.
struct FeedbackInput {
  std::string title;
  std::string description;
  std::string type;
  std::string contact;
  std::string client_id;
  std::string locale;
};
struct ErrorLogInput {
  std::string source;
  std::string message;
  std::string stack;
  std::string occurred_at;
  std::string client_id;
  std::string locale;
};
struct ActivityInput {
  std::string client_id;
  std::string locale;
};

// Decoders of the command argument "input": an object with the listed keys only (an unknown key,
// a missing required key and a value that is not a string, null included, are refused), or an
// array of the member values in declaration order.
[[nodiscard]] std::expected<FeedbackInput, std::string> feedback_input(const nlohmann::json& json);
[[nodiscard]] std::expected<ErrorLogInput, std::string> error_log_input(const nlohmann::json& json);
[[nodiscard]] std::expected<ActivityInput, std::string> activity_input(const nlohmann::json& json);

// The compiled-in feedback and logs endpoints, checked; and the same check of given texts (an
// empty text is one the build left out).
[[nodiscard]] std::expected<CollectorEndpoints, std::string> configuration();
[[nodiscard]] std::expected<CollectorEndpoints, std::string> configuration(
    std::string_view feedback, std::string_view logs);
// The activity endpoint: compiled in, or given; "Invalid activity endpoint" when it fails the
// endpoint rules.
[[nodiscard]] std::expected<std::string, std::string> activity_endpoint();
[[nodiscard]] std::expected<std::string, std::string> activity_endpoint(std::string_view endpoint);

// The anonymous identity object: "arch", "client_id", "locale", "os_version", "platform",
// "version". The client id is 20 to 80 ASCII letters, digits, "-" or "_"; the locale at most 40
// UTF-16 code units. The operating system is read anew for each object.
[[nodiscard]] std::expected<nlohmann::json, std::string> identity(std::string_view client_id,
                                                                  std::string_view locale,
                                                                  std::string_view version);

// The feedback and error-log bodies.
[[nodiscard]] std::expected<nlohmann::json, std::string> payload(FeedbackInput input,
                                                                 std::string_view version);
[[nodiscard]] std::expected<nlohmann::json, std::string> log_payload(ErrorLogInput input,
                                                                     std::string_view version);

// One POST of `body` as compact JSON over a client built for this call: https only, redirects not
// followed, 10 s to connect, 30 s in all, at most 16,384 bytes of reply. The parsed reply when its
// "ok" is true. `trust` is for the tests' loopback server only; a requested `stop` ends the
// exchange early ("Collector request failed").
[[nodiscard]] std::expected<nlohmann::json, std::string> send_to(
    const std::string& endpoint, const nlohmann::json& body, const http::TestTrust* trust = nullptr,
    const http::StopFlag* stop = nullptr);

// The receipts: the feedback id, the error log's id check, the activity day.
[[nodiscard]] std::expected<std::string, std::string> receipt(const nlohmann::json& reply);
[[nodiscard]] std::expected<void, std::string> log_receipt(const nlohmann::json& reply);
[[nodiscard]] std::expected<std::string, std::string> activity_receipt(const nlohmann::json& reply);

// The admission of error-log uploads: at most 10 in any 60 seconds.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxLogs = 10;
  static constexpr std::chrono::seconds kWindow{60};

  // True when an upload at `now` may go out (and is counted whatever its outcome); false when the
  // window is full.
  [[nodiscard]] std::expected<bool, std::string> admit(Clock::time_point now);
  // Marks the list broken, as a holder that failed would leave it.
  void poison();

 private:
  guarded::Mutex<std::deque<Clock::time_point>> attempts_;
};

// The process's one limiter.
[[nodiscard]] LogLimiter& attempts();

}  // namespace feedback
