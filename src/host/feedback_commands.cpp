// The client-service commands of the page: feedback, error logs and the activity ping. Each body
// checks its input and builds its request on the task thread; the exchange with the collector and
// the receipt check run on a blocking worker, which answers the call itself, so no task thread
// waits for the network.
#include <memory>

#include "common/try.h"
#include "host/command_table.h"
#include "services/feedback.h"
#include "webview/app.h"

namespace {

// Runs the exchange `work` on a blocking worker and answers the call with its result; no task
// thread waits for it.
template <class Work>
wv::Outcome exchange_later(wv::Call& call, const char* interrupted, Work work) {
  auto done = std::make_shared<command_table::AnswerUnlessDone>(call.complete_later(), interrupted);
  (void)call.app().blocking().post([done, work = std::move(work)]() mutable {
    (void)done->answer(command_table::answer_of(work()));
  });
  return wv::later;
}

wv::Outcome submit_feedback(wv::Call& call) {
  auto input =
      PV_TRY(call.args().record<feedback::FeedbackInput>("input", &feedback::feedback_input));
  const auto endpoints = PV_TRY(feedback::configuration());
  auto body = PV_TRY(feedback::payload(std::move(input), call.app().version()));
  return exchange_later(
      call, feedback::kFeedbackInterrupted,
      [endpoint = endpoints.feedback, body = std::move(body),
       stop = call.app().try_state<http::StopFlag>()]() -> std::expected<std::string, std::string> {
        auto reply = PV_TRY(feedback::send_to(endpoint, body, nullptr, stop));
        return feedback::receipt(reply);
      });
}

wv::Outcome upload_error_log(wv::Call& call) {
  auto input =
      PV_TRY(call.args().record<feedback::ErrorLogInput>("input", &feedback::error_log_input));
  const auto endpoints = PV_TRY(feedback::configuration());
  auto body = PV_TRY(feedback::log_payload(std::move(input), call.app().version()));
  // Past the limit the log is dropped without a word: the page has nothing to do about it.
  if (!PV_TRY(feedback::attempts().admit(feedback::LogLimiter::Clock::now())))
    return wv::Reply(nlohmann::json(nullptr));
  return exchange_later(
      call, feedback::kLogInterrupted,
      [endpoint = endpoints.logs, body = std::move(body),
       stop = call.app().try_state<http::StopFlag>()]() -> std::expected<void, std::string> {
        auto reply = PV_TRY(feedback::send_to(endpoint, body, nullptr, stop));
        return feedback::log_receipt(reply);
      });
}

wv::Outcome report_activity(wv::Call& call) {
  const auto input =
      PV_TRY(call.args().record<feedback::ActivityInput>("input", &feedback::activity_input));
  auto endpoint = PV_TRY(feedback::activity_endpoint());
  auto body = PV_TRY(feedback::identity(input.client_id, input.locale, call.app().version()));
  return exchange_later(
      call, feedback::kActivityInterrupted,
      [endpoint = std::move(endpoint), body = std::move(body),
       stop = call.app().try_state<http::StopFlag>()]() -> std::expected<std::string, std::string> {
        auto reply = PV_TRY(feedback::send_to(endpoint, body, nullptr, stop));
        return feedback::activity_receipt(reply);
      });
}

}  // namespace

void register_feedback_commands(command_table::CommandTable& table) {
  table.add("submit_feedback", wv::Mode::task, &submit_feedback);
  table.add("upload_error_log", wv::Mode::task, &upload_error_log);
  table.add("report_activity", wv::Mode::task, &report_activity);
}
