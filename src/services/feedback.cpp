/*
 * Turns the page's feedback, error-log and activity inputs into JSON bodies, sends them to the
 * collector, and reads back the small receipt each reply must carry. decode_record fills an input
 * struct through a table of Field pointers; payload and log_payload check lengths and values and
 * then extend the identity object; send_to posts a body and hands back the parsed reply only when
 * its "ok" is true, which the receipt readers then inspect. LogLimiter keeps the one shared list
 * of recent upload times behind a mutex.
 */
#include "services/feedback.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <span>

#include "common/json_text.h"
#include "common/try.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "services/service_settings.h"
#include "services/url.h"

namespace feedback {
namespace {

// ---- decoding the inputs -------------------------------------------------------------------

struct Field {
  std::string_view key;
  bool required;
  // Points at a member of the record being decoded; decode_record writes through it, so each table
  // of Fields lives only as long as that record.
  std::string* target;
};

// Joins the keys for error text: three keys a, b, c give "`a`, `b` or `c`", two give "`a` or `b`",
// and one gives just "`a`".
std::string expected_keys(std::span<const Field> fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += i + 1 == fields.size() ? " or " : ", ";
    out += "`" + std::string(fields[i].key) + "`";
  }
  return out;
}

// Anything but a JSON string, null included, is refused with a text describing what was found; the
// target is written only on success.
std::expected<void, std::string> read_string(const nlohmann::json& value, std::string& target) {
  if (!value.is_string()) {
    return std::unexpected("invalid type: " + json_text::Cursor::describe(value) +
                           ", expected a string");
  }
  target = value.get<std::string>();
  return {};
}

// Reads a record of string members from an object (listed keys only) or from an array of its
// members in declaration order; optional members may be left off the end of the array.
std::expected<void, std::string> decode_record(const nlohmann::json& json, std::string_view name,
                                               std::span<const Field> fields) {
  const std::size_t required = static_cast<std::size_t>(
      std::count_if(fields.begin(), fields.end(), [](const Field& f) { return f.required; }));
  if (json.is_array()) {
    // For FeedbackInput, with 4 required of 6 fields, arrays of 4, 5 or 6 elements pass; an array
    // of 3 or 7 is refused.
    if (json.size() < required || json.size() > fields.size()) {
      return std::unexpected("invalid length " + std::to_string(json.size()) +
                             ", expected struct " + std::string(name) + " with " +
                             std::to_string(fields.size()) + " elements");
    }
    // Elements match fields by position, so the required fields must come first in each table, as
    // they do in every table in this file; the first element that is not a string stops the
    // decode.
    for (std::size_t i = 0; i < json.size(); ++i) PV_TRY(read_string(json[i], *fields[i].target));
    return {};
  }
  if (!json.is_object()) {
    return std::unexpected("invalid type: " + json_text::Cursor::describe(json) +
                           ", expected struct " + std::string(name));
  }
  // Every key is checked before any value is read, so an object with an unknown key writes none of
  // the targets.
  for (const auto& [key, value] : json.items()) {
    const auto field =
        std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == key; });
    if (field == fields.end()) {
      return std::unexpected("unknown field `" + key + "`, expected one of " +
                             expected_keys(fields));
    }
  }
  for (const auto& field : fields) {
    const auto value = json.find(field.key);
    // An absent optional key leaves its target as it was, which for freshly built inputs is an
    // empty string.
    if (value == json.end()) {
      if (field.required) return std::unexpected("missing field `" + std::string(field.key) + "`");
      continue;
    }
    PV_TRY(read_string(*value, *field.target));
  }
  return {};
}

// ---- endpoints -----------------------------------------------------------------------------

// Empty when the endpoint passes; otherwise the failure text for "not a URL" or "not HTTPS".
std::expected<void, const char*> check_endpoint(std::string_view endpoint, const char* not_url,
                                                const char* not_https) {
  auto parsed = url::parse(endpoint);
  if (!parsed) return std::unexpected(not_url);
  // Credentials, a fragment, a missing or empty host and any scheme but https all count as failing
  // the HTTPS rule.
  if (parsed->scheme != "https" || !parsed->host || parsed->host->empty() ||
      !parsed->username.empty() || !parsed->password.empty() || parsed->fragment) {
    return std::unexpected(not_https);
  }
  return {};
}

std::expected<std::string, std::string> configured(std::string_view endpoint) {
  if (endpoint.empty()) return std::unexpected(kMissingEndpoint);
  if (auto checked = check_endpoint(endpoint, kInvalidEndpoint, kNeedsHttps); !checked) {
    return std::unexpected(checked.error());
  }
  return std::string(endpoint);
}

// ---- identity ------------------------------------------------------------------------------

bool client_id_ok(std::string_view id) {
  return id.size() >= 20 && id.size() <= 80 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

std::string os_release_value(const std::string& line, std::string_view key) {
  // Skips the key and its "=", then strips one pair of matching quotes: NAME="Example" gives
  // Example, while NAME="Example' keeps its quotes.
  std::string value = line.substr(key.size() + 1);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// The operating system's name and version: the distribution's os-release record when there is
// one, otherwise the kernel's name and release.
std::string os_version() {
  std::string name, version;
  // The first file that yields a NAME ends the search; within a file a later line overrides an
  // earlier one.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("NAME=")) name = os_release_value(line, "NAME");
      if (line.starts_with("VERSION_ID=")) version = os_release_value(line, "VERSION_ID");
    }
    if (!name.empty()) break;
  }
  if (name.empty()) {
    struct utsname info {};
    if (::uname(&info) == 0) {
      name = info.sysname;
      version = info.release;
    }
  }
  return utf8::lossy(name + " " + version);
}

// Counts decoded characters rather than bytes or UTF-16 units: "é" is two bytes but counts as one.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(utf8::decode(text).length);
    ++count;
  }
  return count;
}

std::expected<std::string, std::string> category(std::string_view type) {
  // The two non-ASCII labels map to the same categories as "bug" and "suggestion"; "question" and
  // "other" pass through unchanged, and anything else is refused.
  if (type == "bug" || type == "问题反馈") return std::string("bug");
  if (type == "suggestion" || type == "功能建议") return std::string("suggestion");
  if (type == "question" || type == "other") return std::string(type);
  return std::unexpected(kInvalidType);
}

const http::Settings& collector_settings() {
  static const http::Settings settings{
      .max_redirects = 0,
      .connect_timeout = std::chrono::seconds(10),
      .total_timeout = std::chrono::seconds(30),
      .user_agent = "",
      .status_rule = http::StatusRule::refuse_non_2xx,
  };
  return settings;
}

}  // namespace

std::expected<FeedbackInput, std::string> feedback_input(const nlohmann::json& json) {
  FeedbackInput in;
  // The order here is also the positional order of the array form, with the four required keys
  // first.
  const std::array<Field, 6> fields{{{"title", true, &in.title},
                                     {"description", true, &in.description},
                                     {"type", true, &in.type},
                                     {"contact", true, &in.contact},
                                     {"clientId", false, &in.client_id},
                                     {"locale", false, &in.locale}}};
  PV_TRY(decode_record(json, "FeedbackInput", fields));
  return in;
}

std::expected<ErrorLogInput, std::string> error_log_input(const nlohmann::json& json) {
  ErrorLogInput in;
  const std::array<Field, 6> fields{{{"source", true, &in.source},
                                     {"message", true, &in.message},
                                     {"stack", true, &in.stack},
                                     {"occurredAt", true, &in.occurred_at},
                                     {"clientId", false, &in.client_id},
                                     {"locale", false, &in.locale}}};
  PV_TRY(decode_record(json, "ErrorLogInput", fields));
  return in;
}

std::expected<ActivityInput, std::string> activity_input(const nlohmann::json& json) {
  ActivityInput in;
  // Both keys are required, so the array form must have exactly two elements.
  const std::array<Field, 2> fields{
      {{"clientId", true, &in.client_id}, {"locale", true, &in.locale}}};
  PV_TRY(decode_record(json, "ActivityInput", fields));
  return in;
}

std::expected<CollectorEndpoints, std::string> configuration() {
  return configuration(service_settings::collector_feedback, service_settings::collector_logs);
}

std::expected<CollectorEndpoints, std::string> configuration(std::string_view feedback,
                                                             std::string_view logs) {
  // The feedback endpoint is checked first, so when both are bad its error is the one reported.
  auto feedback_endpoint = PV_TRY(configured(feedback));
  auto logs_endpoint = PV_TRY(configured(logs));
  return CollectorEndpoints{std::move(feedback_endpoint), std::move(logs_endpoint)};
}

std::expected<std::string, std::string> activity_endpoint() {
  return activity_endpoint(service_settings::collector_activity);
}

std::expected<std::string, std::string> activity_endpoint(std::string_view endpoint) {
  // Both failure texts are the same, so a bad URL and a non-HTTPS one give one message.
  if (!check_endpoint(endpoint, kInvalidActivityEndpoint, kInvalidActivityEndpoint)) {
    return std::unexpected(kInvalidActivityEndpoint);
  }
  return std::string(endpoint);
}

std::expected<nlohmann::json, std::string> identity(std::string_view client_id,
                                                    std::string_view locale,
                                                    std::string_view version) {
  // The locale limit is in UTF-16 units, so one character outside the Basic Multilingual Plane
  // uses two of its 40.
  if (!client_id_ok(client_id) || unicode::utf16_length(locale) > 40) {
    return std::unexpected(kInvalidIdentity);
  }
  // platform and arch are fixed texts; only os_version is read from the system, on every call.
  return nlohmann::json{
      {"client_id", client_id}, {"locale", locale}, {"version", version},
      {"platform", "linux"},    {"arch", "x86_64"}, {"os_version", os_version()},
  };
}

std::expected<nlohmann::json, std::string> payload(FeedbackInput input, std::string_view version) {
  const std::string_view title = unicode::trim(input.title);
  const std::string_view description = unicode::trim(input.description);
  const std::string_view contact = unicode::trim(input.contact);
  const auto length = unicode::utf16_length;
  // The checks run in order, so the first failing one decides the message: bad lengths, then fewer
  // than 10 characters in the description, then the type, then the identity.
  if (title.empty() || length(title) > 200 || description.empty() || length(description) > 7700 ||
      length(contact) > 200) {
    return std::unexpected(kInvalidFeedback);
  }
  // Example: a description of "too short" passes the length checks but has 9 scalars, so it is
  // refused here.
  if (scalar_count(description) < 10) return std::unexpected(kTooShort);
  auto kind = PV_TRY(category(input.type));
  auto body = PV_TRY(identity(input.client_id, input.locale, version));
  body["category"] = std::move(kind);
  body["message"] = std::string(title) + "\n\n" + std::string(description);
  body["contact"] = std::string(contact);
  return body;
}

std::expected<nlohmann::json, std::string> log_payload(ErrorLogInput input,
                                                       std::string_view version) {
  const auto length = unicode::utf16_length;
  // Unlike feedback, these texts are not trimmed; only the message must be non-empty, while stack
  // and occurredAt may be empty.
  if (length(input.source) > 50 || length(input.message) > 2000 || length(input.stack) > 8000 ||
      length(input.occurred_at) > 50 || input.message.empty()) {
    return std::unexpected(kInvalidLog);
  }
  constexpr std::array<std::string_view, 5> kSources = {"vue", "window", "promise", "startup",
                                                        "operation"};
  if (std::find(kSources.begin(), kSources.end(), input.source) == kSources.end()) {
    return std::unexpected(kInvalidLog);
  }
  auto body = PV_TRY(identity(input.client_id, input.locale, version));
  body["level"] = "error";
  body["message"] = std::move(input.message);
  body["stack"] = std::move(input.stack);
  body["context"] = {{"source", std::move(input.source)},
                     {"occurredAt", std::move(input.occurred_at)}};
  return body;
}

std::expected<nlohmann::json, std::string> send_to(const std::string& endpoint,
                                                   const nlohmann::json& body,
                                                   const http::TestTrust* trust,
                                                   const http::StopFlag* stop) {
  const http::Request request{
      .method = "POST",
      .url = endpoint,
      .headers = {"Content-Type: application/json"},
      .body = json_write::compact(body),
      .stop = stop,
  };
  auto reply = http::exchange(collector_settings(), request, kReplyLimit, trust);
  if (!reply) {
    // The collector's own texts never pass on; each failure has its own sentence.
    switch (reply.error().kind) {
      case http::Failure::Kind::setup:
        return std::unexpected(kNoConnection);
      case http::Failure::Kind::transfer:
        return std::unexpected(kRequestFailed);
      case http::Failure::Kind::status:
        return std::unexpected(kUnavailable);
      case http::Failure::Kind::read:
        return std::unexpected(kUnreadable);
      case http::Failure::Kind::too_large:
        return std::unexpected(kTooLarge);
    }
  }
  auto parsed = json_text::parse(reply->body);
  if (!parsed) return std::unexpected(kInvalidResponse);
  // A reply that is not an object, lacks "ok", or holds anything but the boolean true, such as 1
  // or "true", is refused.
  const auto ok = parsed->is_object() ? parsed->find("ok") : parsed->end();
  if (ok == parsed->end() || !ok->is_boolean() || !ok->get<bool>()) {
    return std::unexpected(kNotAccepted);
  }
  return std::move(*parsed);
}

std::expected<std::string, std::string> receipt(const nlohmann::json& reply) {
  // Expects the object that send_to returned; the id must be a string of 1 to 100 bytes.
  const auto id = reply.find("feedback_id");
  if (id == reply.end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > 100) {
    return std::unexpected(kMissingFeedbackReceipt);
  }
  return id->get<std::string>();
}

std::expected<void, std::string> log_receipt(const nlohmann::json& reply) {
  const auto id = reply.find("id");
  // Only an unsigned integer of at least 1 passes; 0, a negative number, a float or the string "5"
  // are refused.
  if (id == reply.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() < 1) {
    return std::unexpected(kMissingLogReceipt);
  }
  return {};
}

std::expected<std::string, std::string> activity_receipt(const nlohmann::json& reply) {
  const auto day = reply.find("recorded_day");
  if (day == reply.end() || !day->is_string()) return std::unexpected(kMissingActivityReceipt);
  // Only the length of the day text is checked, 10 bytes; its contents are taken as given.
  if (day->get_ref<const std::string&>().size() != 10) {
    return std::unexpected(kInvalidActivityReceipt);
  }
  return day->get<std::string>();
}

std::expected<bool, std::string> LogLimiter::admit(Clock::time_point now) {
  auto held = attempts_.lock();
  if (!held) return std::unexpected(kLimiterUnavailable);
  auto& list = **held;
  while (!list.empty() && now - list.front() >= kWindow) list.pop_front();
  // A refused call records nothing, so refusals do not extend the window.
  if (list.size() >= kMaxLogs) return false;
  list.push_back(now);
  return true;
}

void LogLimiter::poison() {
  if (auto held = attempts_.lock()) held->poison();
}

LogLimiter& attempts() {
  // A function-local static, so it is built once, on first call, even with several threads
  // calling.
  static LogLimiter limiter;
  return limiter;
}

}  // namespace feedback
