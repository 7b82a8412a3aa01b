// The client-service commands of the page: feedback, error logs and the activity ping. Each body
// checks its input and builds its request on the task thread; the exchange with the collector and
// the receipt check run on a blocking worker, so no network wait holds a task thread.
#include "common/try.h"
#include "host/command_table.h"
#include "services/feedback.h"
#include "webview/app.h"

namespace {

// Waits for the blocking part; a worker that ended without a result answers `interrupted`.
template <class T>
wv::Answer finish(wv::Join<std::expected<T, std::string>> join, const char* interrupted) {
  auto done = join.wait();
  if (!done) return std::unexpected(std::string(interrupted));
  if (!*done) return std::unexpected(done->error());
  if constexpr (std::is_void_v<T>) {
    return wv::Reply(nlohmann::json(nullptr));
  } else {
    return wv::Reply(nlohmann::json(std::move(**done)));
  }
}

wv::Answer submit_feedback(wv::Call& call) {
  auto input =
      PV_TRY(call.args().record<feedback::FeedbackInput>("input", &feedback::feedback_input));
  const auto endpoints = PV_TRY(feedback::configuration());
  auto body = PV_TRY(feedback::payload(std::move(input), call.app().version()));
  return finish(call.app().spawn_blocking([endpoint = endpoints.feedback, body = std::move(body),
                                           stop = call.app().try_state<http::StopFlag>()]()
                                              -> std::expected<std::string, std::string> {
    auto reply = PV_TRY(feedback::send_to(endpoint, body, nullptr, stop));
    return feedback::receipt(reply);
  }),
                feedback::kFeedbackInterrupted);
}

wv::Answer upload_error_log(wv::Call& call) {
  auto input =
      PV_TRY(call.args().record<feedback::ErrorLogInput>("input", &feedback::error_log_input));
  const auto endpoints = PV_TRY(feedback::configuration());
  auto body = PV_TRY(feedback::log_payload(std::move(input), call.app().version()));
  // Past the limit the log is dropped without a word: the page has nothing to do about it.
  if (!PV_TRY(feedback::attempts().admit(feedback::LogLimiter::Clock::now())))
    return wv::Reply(nlohmann::json(nullptr));
  return finish(
      call.app().spawn_blocking(
          [endpoint = endpoints.logs, body = std::move(body),
           stop = call.app().try_state<http::StopFlag>()]() -> std::expected<void, std::string> {
            auto reply = PV_TRY(feedback::send_to(endpoint, body, nullptr, stop));
            return feedback::log_receipt(reply);
          }),
      feedback::kLogInterrupted);
}

wv::Answer report_activity(wv::Call& call) {
  const auto input =
      PV_TRY(call.args().record<feedback::ActivityInput>("input", &feedback::activity_input));
  auto endpoint = PV_TRY(feedback::activity_endpoint());
  auto body = PV_TRY(feedback::identity(input.client_id, input.locale, call.app().version()));
  return finish(call.app().spawn_blocking([endpoint = std::move(endpoint), body = std::move(body),
                                           stop = call.app().try_state<http::StopFlag>()]()
                                              -> std::expected<std::string, std::string> {
    auto reply = PV_TRY(feedback::send_to(endpoint, body, nullptr, stop));
    return feedback::activity_receipt(reply);
  }),
                feedback::kActivityInterrupted);
}

}  // namespace

void register_feedback_commands(command_table::CommandTable& table) {
  table.add("submit_feedback", wv::Mode::task, &submit_feedback);
  table.add("upload_error_log", wv::Mode::task, &upload_error_log);
  table.add("report_activity", wv::Mode::task, &report_activity);
}
