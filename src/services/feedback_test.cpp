/*
 * Tests the feedback service from input decoding through validation, JSON body building and reply
 * checking, then against a loopback HTTPS server. The first group calls the pure functions
 * directly: feedback_input, error_log_input and activity_input decode JSON records, identity,
 * payload and log_payload validate them and build bodies, and configuration, activity_endpoint and
 * the receipt functions check endpoints and replies. The loopback group sends real requests with
 * send_to, passing the server's own trust and an optional stop flag. It then reads the server's
 * request log to confirm that each call made exactly one POST, or none at all.
 */
#include "services/feedback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json_text.h"
#include "services/test_https_server.h"

namespace feedback {
namespace {

using ::testing::HasSubstr;

// Exactly 20 bytes, the shortest client id that IdentityRules accepts, so every body built from it
// sits on the lower length bound. Its hyphen and underscore also show that these characters are
// allowed.
const std::string kId = "client-id_0123456789";  // 20 bytes

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Builds an input whose client id and locale always pass, so that each FeedbackBodyRules case can
// only fail on the field it changes.
FeedbackInput feedback_with(std::string title, std::string description, std::string type = "bug",
                            std::string contact = "") {
  return FeedbackInput{
      std::move(title), std::move(description), std::move(type), std::move(contact), kId, "en-US"};
}

// Builds an error log input with the same valid identity, so that each ErrorLogBodyRules case only
// tests source, message, stack or occurredAt.
ErrorLogInput log_with(std::string source, std::string message, std::string stack = "",
                       std::string occurred_at = "2025-01-02T03:04:05Z") {
  return ErrorLogInput{std::move(source),
                       std::move(message),
                       std::move(stack),
                       std::move(occurred_at),
                       kId,
                       "en-US"};
}

// ---- inputs --------------------------------------------------------------------------------

TEST(Feedback, InputRecordsTakeListedStringsOnly) {
  // A record that holds every listed key. Each case below takes a copy and adds, drops or retypes
  // one key, so each error message can be traced to that one change.
  const auto full = nlohmann::json{{"title", "t"},    {"description", "0123456789"},
                                   {"type", "bug"},   {"contact", ""},
                                   {"clientId", kId}, {"locale", "de"}};
  auto decoded = feedback_input(full);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->client_id, kId);
  EXPECT_EQ(decoded->locale, "de");

  // Without "clientId" a feedback decodes, and then fails the identity check.
  auto without = full;
  without.erase("clientId");
  decoded = feedback_input(without);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->client_id, "");
  // Decoding does not check values. The missing id only surfaces when payload runs the identity
  // check.
  EXPECT_EQ(payload(*decoded, "1.8.1").error(), kInvalidIdentity);

  // The result holds only success or the error text, so feedback, error log and activity decoders,
  // which return different record types, can share one table.
  struct Case {
    const char* name;
    std::expected<void, std::string> result;
    const char* error;
  };
  // Both helpers take the JSON by value, so `full` and `log` stay unchanged for the cases that
  // follow.
  auto drop = [](nlohmann::json j, const char* key) {
    j.erase(key);
    return j;
  };
  auto with = [](nlohmann::json j, const char* key, nlohmann::json value) {
    j[key] = std::move(value);
    return j;
  };
  // Drops the decoded record and keeps only the outcome, which turns each decoder's result into
  // the table's common type.
  auto check = [](auto decoded_value) -> std::expected<void, std::string> {
    if (!decoded_value) return std::unexpected(decoded_value.error());
    return {};
  };
  const auto log =
      nlohmann::json{{"source", "vue"}, {"message", "m"}, {"stack", ""}, {"occurredAt", "now"}};
  // The table shows that an error log decodes without "clientId" while an activity record does
  // not. It also shows that an activity record may come as a two-element array in field order, and
  // that a one-element array reports the expected length of 2.
  const Case cases[] = {
      {"unknown feedback key", check(feedback_input(with(full, "extra", "x"))),
       "unknown field `extra`, expected one of `title`, `description`, `type`, `contact`, "
       "`clientId` or `locale`"},
      {"null locale", check(feedback_input(with(full, "locale", nullptr))),
       "invalid type: null, expected a string"},
      {"number title", check(feedback_input(with(full, "title", 5))),
       "invalid type: integer `5`, expected a string"},
      {"missing contact", check(feedback_input(drop(full, "contact"))), "missing field `contact`"},
      {"unknown log key", check(error_log_input(with(log, "level", "error"))),
       "unknown field `level`, expected one of `source`, `message`, `stack`, `occurredAt`, "
       "`clientId` or `locale`"},
      {"log without clientId", check(error_log_input(log)), nullptr},
      {"activity without clientId", check(activity_input(nlohmann::json{{"locale", "en"}})),
       "missing field `clientId`"},
      {"unknown activity key",
       check(activity_input({{"clientId", kId}, {"locale", "en"}, {"day", "x"}})),
       "unknown field `day`, expected one of `clientId` or `locale`"},
      {"activity as array", check(activity_input(nlohmann::json::array({kId, "en"}))), nullptr},
      {"short array", check(activity_input(nlohmann::json::array({kId}))),
       "invalid length 1, expected struct ActivityInput with 2 elements"},
      {"not a record", check(activity_input("x")),
       "invalid type: string \"x\", expected struct ActivityInput"},
  };
  // A null error means the case must decode. Otherwise both failure and the exact error text are
  // checked.
  for (const auto& c : cases) {
    if (c.error) {
      ASSERT_FALSE(c.result) << c.name;
      EXPECT_EQ(c.result.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(c.result) << c.name << ": " << c.result.error();
    }
  }
}

TEST(Feedback, IdentityRules) {
  const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 code units
  struct Case {
    std::string client_id;
    std::string locale;
    bool ok;
  };
  // The client id must be 20 to 80 characters. It may not contain spaces, dots or non-ASCII bytes,
  // and it may not be empty. The locale may be empty and is capped at 40. Twenty two-unit
  // sequences (40 UTF-16 units) pass and twenty-one (42) fail, while forty three-byte sequences
  // (120 bytes) pass, so the locale cap is not counted in bytes.
  const Case cases[] = {
      {std::string(19, 'a'), "", false},
      {std::string(20, 'a'), "", true},
      {std::string(80, 'Z'), "", true},
      {std::string(81, 'a'), "", false},
      {"123e4567-e89b-12d3-a456-426614174000", "", true},
      {"client id 0123456789", "", false},
      {"client.id.0123456789", "", false},
      {"client\xC3\xA9id0123456789", "", false},
      {"", "", false},
      {kId, std::string(40, 'x'), true},
      {kId, std::string(41, 'x'), false},
      {kId, repeat(astral, 20), true},
      {kId, repeat(astral, 21), false},
      {kId, repeat("\xE4\xB8\xAD", 40), true},
  };
  for (const auto& c : cases) {
    auto made = identity(c.client_id, c.locale, "1.8.1");
    EXPECT_EQ(made.has_value(), c.ok) << c.client_id << " / " << c.locale;
    if (!c.ok && !made) {
      EXPECT_EQ(made.error(), kInvalidIdentity);
    }
  }
  // A valid identity always fills in os_version from the running system, and the whole object has
  // exactly six keys.
  auto made = identity(kId, "zh-CN", "1.8.1");
  ASSERT_TRUE(made);
  EXPECT_FALSE((*made)["os_version"].get<std::string>().empty());
  EXPECT_EQ(made->size(), 6u);
}

TEST(Feedback, FeedbackBodyRules) {
  const std::string ten_cjk = repeat("\xE5\xAD\x97", 10);
  struct Case {
    const char* name;
    FeedbackInput input;
    const char* error;  // nullptr: accepted
  };
  // Title and description are trimmed before they are measured: a title padded to 203 bytes trims
  // to 200 and passes. The title may be at most 200 and the description at most 7700. A
  // description that trims to nine characters gets kTooShort, while one that trims to nothing gets
  // kInvalidFeedback. The type must match exactly, with no case folding or trimming.
  const Case cases[] = {
      {"blank title", feedback_with(" \t\xE3\x80\x80", "a long description"), kInvalidFeedback},
      {"title 200 after trimming", feedback_with("  " + std::string(200, 't') + "\n", "0123456789"),
       nullptr},
      {"title 201", feedback_with(std::string(201, 't'), "0123456789"), kInvalidFeedback},
      {"description 7700", feedback_with("t", std::string(7700, 'd')), nullptr},
      {"description 7701", feedback_with("t", std::string(7701, 'd')), kInvalidFeedback},
      {"nine characters", feedback_with("t", "  123456789  "), kTooShort},
      {"ten CJK characters", feedback_with("t", ten_cjk), nullptr},
      {"blank description", feedback_with("t", "   \n "), kInvalidFeedback},
      {"contact 201", feedback_with("t", "0123456789", "bug", std::string(201, 'c')),
       kInvalidFeedback},
      {"capital type", feedback_with("t", "0123456789", "Bug"), kInvalidType},
      {"blank before type", feedback_with("t", "0123456789", " bug"), kInvalidType},
      {"unknown type", feedback_with("t", "0123456789", "praise"), kInvalidType},
      {"question", feedback_with("t", "0123456789", "question"), nullptr},
  };
  for (const auto& c : cases) {
    auto body = payload(c.input, "1.8.1");
    if (c.error) {
      ASSERT_FALSE(body) << c.name;
      EXPECT_EQ(body.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(body) << c.name << ": " << body.error();
    }
  }
  // These two localized type names are accepted too, and the payload maps them to the categories
  // "bug" and "suggestion".
  EXPECT_EQ((*payload(feedback_with("t", "0123456789", "问题反馈"), "1"))["category"], "bug");
  EXPECT_EQ((*payload(feedback_with("t", "0123456789", "功能建议"), "1"))["category"],
            "suggestion");
}

TEST(Feedback, BodiesAreCompactWithKeysInByteOrder) {
  // The message is the trimmed title and the trimmed description joined by a blank line. The
  // expected text below also fixes the key order as byte order, with no spaces.
  auto body = payload(feedback_with("  Title \n", "\tThe description.  ", "suggestion"), "1.8.1");
  ASSERT_TRUE(body);
  // The OS version depends on the test machine, so it is read back from the body rather than
  // written into the expected text.
  const std::string os = (*body)["os_version"];
  EXPECT_EQ(json_write::compact(*body),
            R"({"arch":"x86_64","category":"suggestion","client_id":")" + kId +
                R"(","contact":"","locale":"en-US","message":"Title\n\nThe description.",)"
                R"("os_version":")" +
                os + R"(","platform":"linux","version":"1.8.1"})");

  // Unlike feedback, a log message is not trimmed. Source and occurredAt move into a nested
  // "context" object, and "level" is always "error".
  auto log = log_payload(log_with("promise", "  spaced  ", ""), "1.8.1");
  ASSERT_TRUE(log);
  EXPECT_EQ(json_write::compact(*log),
            R"({"arch":"x86_64","client_id":")" + kId +
                R"(","context":{"occurredAt":"2025-01-02T03:04:05Z","source":"promise"},)"
                R"("level":"error","locale":"en-US","message":"  spaced  ","os_version":")" +
                os + R"(","platform":"linux","stack":"","version":"1.8.1"})");
}

TEST(Feedback, ErrorLogBodyRules) {
  struct Case {
    const char* name;
    ErrorLogInput input;
    bool ok;
  };
  // Source is case-sensitive and must come from a fixed set. Message must be 1 to 2000 long, stack
  // at most 8000 and occurredAt at most 50. Every rejection reports kInvalidLog.
  const Case cases[] = {
      {"every source", log_with("operation", "m"), true},
      {"source by case", log_with("Vue", "m"), false},
      {"unknown source", log_with("worker", "m"), false},
      {"empty message", log_with("vue", ""), false},
      {"message 2000", log_with("vue", std::string(2000, 'm')), true},
      {"message 2001", log_with("vue", std::string(2001, 'm')), false},
      {"stack 8000", log_with("vue", "m", std::string(8000, 's')), true},
      {"stack 8001", log_with("vue", "m", std::string(8001, 's')), false},
      {"occurredAt 50", log_with("vue", "m", "", std::string(50, 'o')), true},
      {"occurredAt 51", log_with("vue", "m", "", std::string(51, 'o')), false},
  };
  for (const auto& c : cases) {
    auto body = log_payload(c.input, "1.8.1");
    EXPECT_EQ(body.has_value(), c.ok) << c.name;
    if (!c.ok && !body) {
      EXPECT_EQ(body.error(), kInvalidLog) << c.name;
    }
  }
}

TEST(Feedback, LogLimiterAdmitsTenInSixtySeconds) {
  LogLimiter limiter;
  const auto start = LogLimiter::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(limiter.admit(start + std::chrono::seconds(i)), true);
  // Ten admissions in the first nine seconds fill the window, so the window is still full just
  // under 60 seconds after the first one.
  EXPECT_EQ(limiter.admit(start + std::chrono::seconds(59)), false);
  EXPECT_EQ(limiter.admit(start + std::chrono::milliseconds(59999)), false);
  // The first admission is 60 seconds old: one place is free again, and only one.
  EXPECT_EQ(limiter.admit(start + std::chrono::seconds(60)), true);
  EXPECT_EQ(limiter.admit(start + std::chrono::seconds(60)), false);
  // Once poisoned, the limiter reports an error instead of a yes or no answer, however much time
  // has passed.
  limiter.poison();
  EXPECT_EQ(limiter.admit(start + std::chrono::hours(1)).error(), kLimiterUnavailable);
}

TEST(Feedback, EndpointChecks) {
  const std::string good = "https://collector.test/api/v1/feedback";
  struct Case {
    std::string feedback;
    std::string logs;
    const char* error;
  };
  // Both endpoints are checked, and either one being empty gives kMissingEndpoint. Text without a
  // scheme does not parse (kInvalidEndpoint). A parsed URL that is not plain https gets
  // kNeedsHttps, which includes any user name, password or fragment, and a mailto URL.
  const Case cases[] = {
      {good, good, nullptr},
      {"", good, kMissingEndpoint},
      {good, "", kMissingEndpoint},
      {"collector.test/api", good, kInvalidEndpoint},
      {"http://collector.test/api", good, kNeedsHttps},
      {"https://u@collector.test/api", good, kNeedsHttps},
      {"https://:p@collector.test/api", good, kNeedsHttps},
      {"https://collector.test/api#f", good, kNeedsHttps},
      {"mailto:x@collector.test", good, kNeedsHttps},
      {good, "http://collector.test/api", kNeedsHttps},
  };
  for (const auto& c : cases) {
    auto checked = configuration(c.feedback, c.logs);
    if (c.error) {
      ASSERT_FALSE(checked) << c.feedback << " " << c.logs;
      EXPECT_EQ(checked.error(), c.error) << c.feedback << " " << c.logs;
    } else {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(checked->feedback, c.feedback);
    }
  }
  // The activity endpoint has a single error for both unparsable and non-https text.
  EXPECT_TRUE(activity_endpoint("https://collector.test/api/v1/activity"));
  EXPECT_EQ(activity_endpoint("not a url").error(), kInvalidActivityEndpoint);
  EXPECT_EQ(activity_endpoint("http://collector.test/a").error(), kInvalidActivityEndpoint);
  // The compiled-in endpoints pass their own checks.
  EXPECT_TRUE(configuration());
  EXPECT_TRUE(activity_endpoint());
}

TEST(Feedback, Receipts) {
  const auto j = [](const char* text) { return nlohmann::json::parse(text); };
  // A feedback receipt is a non-empty string "feedback_id" of at most 100 characters. Extra keys
  // such as "ok" are ignored here.
  EXPECT_EQ(receipt(j(R"({"ok":true,"feedback_id":"fb-1"})")), "fb-1");
  EXPECT_EQ(receipt(j(("{\"feedback_id\":\"" + std::string(100, 'x') + "\"}").c_str())),
            std::string(100, 'x'));
  for (const char* bad : {R"({"feedback_id":""})", R"({"feedback_id":5})", R"({})"}) {
    EXPECT_EQ(receipt(j(bad)).error(), kMissingFeedbackReceipt) << bad;
  }
  // One character over the 100 limit is treated like a missing receipt.
  EXPECT_EQ(receipt(j(("{\"feedback_id\":\"" + std::string(101, 'x') + "\"}").c_str())).error(),
            kMissingFeedbackReceipt);
  // A log receipt must be a positive integer "id". Zero, negatives, fractions and numeric strings
  // are all rejected.
  EXPECT_TRUE(log_receipt(j(R"({"id":7})")));
  for (const char* text :
       {R"({"id":0})", R"({"id":-3})", R"({"id":1.5})", R"({"id":"7"})", R"({})"}) {
    auto parsed = json_text::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(log_receipt(*parsed).error(), kMissingLogReceipt) << text;
  }
  // "recorded_day" must be a zero-padded year-month-day string. A wrongly shaped string is
  // invalid, while a non-string or an absent key counts as missing.
  EXPECT_EQ(activity_receipt(j(R"({"recorded_day":"2025-01-02"})")), "2025-01-02");
  EXPECT_EQ(activity_receipt(j(R"({"recorded_day":"2025-1-2"})")).error(), kInvalidActivityReceipt);
  EXPECT_EQ(activity_receipt(j(R"({"recorded_day":20250102})")).error(), kMissingActivityReceipt);
  EXPECT_EQ(activity_receipt(j(R"({})")).error(), kMissingActivityReceipt);
}

// ---- against the loopback server ------------------------------------------------------------

TEST(FeedbackLoopback, CollectorReplies) {
  test_https::Server server;
  const std::string endpoint = server.origin("collector.test") + "/api/v1/feedback";
  const auto trust = server.trust(std::chrono::milliseconds(1500));

  // A reply object padded to exactly `size` bytes.
  auto padded = [](std::size_t size) {
    // The head and the closing quote and brace are counted, so the result is exactly `size` bytes.
    // For 16384 the pad is 16384 minus the head minus 2.
    const std::string head = R"({"ok":true,"feedback_id":"fb","pad":")";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  struct Case {
    std::string name;
    nlohmann::json route;
    std::string expected;  // the receipt, or the error
    bool ok;
  };
  auto reply = [](int status, const std::string& body) {
    return nlohmann::json{{"status", status}, {"body", test_https::Server::body(body)}};
  };
  // Replies are capped at 16384 bytes, and the cap holds even when the body is chunked and has no
  // declared length. "ok" must be the boolean true. A redirect is not followed and, like 429 and
  // 503, gives kUnavailable even when the body would pass. A server that never answers gives
  // kRequestFailed, and a body that is declared but withheld gives kUnreadable.
  const std::vector<Case> cases = {
      {"201 with receipt", reply(201, R"({"ok":true,"feedback_id":"fb-42","other":1})"), "fb-42",
       true},
      {"16384 bytes", reply(200, padded(16384)), "fb", true},
      {"16385 bytes", reply(200, padded(16385)), kTooLarge, false},
      {"16385 bytes chunked",
       {{"body", test_https::Server::body(padded(16385))}, {"chunked", true}},
       kTooLarge,
       false},
      {"not JSON", reply(200, "<html>ok</html>"), kInvalidResponse, false},
      {"ok as text", reply(200, R"({"ok":"true","feedback_id":"x"})"), kNotAccepted, false},
      {"ok as 1", reply(200, R"({"ok":1,"feedback_id":"x"})"), kNotAccepted, false},
      {"ok false", reply(200, R"({"ok":false,"error":"the collector's own words"})"), kNotAccepted,
       false},
      {"array", reply(200, R"([{"ok":true}])"), kNotAccepted, false},
      {"no receipt", reply(200, R"({"ok":true})"), kMissingFeedbackReceipt, false},
      {"302 not followed",
       {{"status", 302}, {"headers", {{"location", "/api/v1/elsewhere"}}}},
       kUnavailable,
       false},
      {"429", reply(429, R"({"ok":true,"feedback_id":"x"})"), kUnavailable, false},
      {"503", reply(503, R"({"ok":true,"feedback_id":"x"})"), kUnavailable, false},
      {"never answers", {{"hang", true}}, kRequestFailed, false},
      {"body never ends",
       {{"body", test_https::Server::body("{}")}, {"withhold", true}, {"declare", 100}},
       kUnreadable,
       false},
  };
  // Built with "b" first and holding a non-ASCII value, so the check below shows that send_to
  // writes keys in byte order and keeps UTF-8 as it is.
  const nlohmann::json body = {{"b", 1}, {"a", "é"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's routes and request log, so the size check below counts only this
    // case's request.
    server.reset();
    server.routes({{"/api/v1/feedback", c.route},
                   {"/api/v1/elsewhere", reply(200, R"({"ok":true,"feedback_id":"x"})")}});
    auto sent = send_to(endpoint, body, &trust);
    std::expected<std::string, std::string> result =
        sent ? receipt(*sent) : std::unexpected(sent.error());
    if (c.ok) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expected);
    }
    const auto log = server.log();
    // Even for 429, 503, a hang and the redirect, the client makes exactly one attempt. The
    // "/api/v1/elsewhere" route is never reached.
    ASSERT_EQ(log.size(), 1u);  // one request, never repeated, never redirected
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(test_https::Server::request_body(log[0]), "{\"a\":\"é\",\"b\":1}");
  }
}

TEST(FeedbackLoopback, OnlyHttpsAndOnlyTrustedPeers) {
  test_https::Server server;
  server.routes({{"/x", {{"body", server.body(R"({"ok":true})")}}}});
  const auto trust = server.trust();
  const std::string port = std::to_string(server.port());
  // Plain http is refused by the client itself.
  EXPECT_EQ(send_to("http://collector.test:" + port + "/x", {}, &trust).error(), kRequestFailed);
  // The production client does not trust the test CA.
  EXPECT_EQ(send_to("https://localhost:" + port + "/x", {}).error(), kRequestFailed);
  // Neither refused request reached the server: one failed before connecting and the other during
  // the TLS handshake.
  EXPECT_TRUE(server.log().empty());
  // The same URL succeeds with the test trust, which proves the previous failure came from trust
  // alone.
  EXPECT_TRUE(send_to("https://localhost:" + port + "/x", {}, &trust));
  // Once the program stops its transfers, a request fails without reaching the collector.
  http::StopFlag stop;
  // The flag is set before the call, so the request is refused at once, and the log still holds
  // only the earlier request.
  stop.request();
  EXPECT_EQ(send_to("https://localhost:" + port + "/x", {}, &trust, &stop).error(), kRequestFailed);
  EXPECT_EQ(server.log().size(), 1u);
}

}  // namespace
}  // namespace feedback
