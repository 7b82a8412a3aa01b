// The front end's commands for connecting AI applications to the command-line client. They are
// synchronous: each body runs at once on the dispatching thread, as the page expects an answer
// before it redraws its list.
#include <expected>
#include <string>

#include "automation/ai_connect.h"
#include "common/try.h"
#include "host/command_table.h"
#include "webview/command.h"

namespace {

// An ordered record such as `list_ai_apps`'s reaches the page in its member order.
template <class Json>
[[nodiscard]] wv::Answer answer(std::expected<Json, std::string> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return wv::Reply(std::move(*result));
}

}  // namespace

void register_ai_connect_commands(command_table::CommandTable& table) {
  using wv::Mode;

  table.add("list_ai_apps", Mode::at_once,
            [](wv::Call&) -> wv::Answer { return answer(ai_connect::list_ai_apps()); });

  table.add("connect_ai_app", Mode::at_once, [](wv::Call& call) -> wv::Answer {
    auto app_id = PV_TRY(call.arg<std::string>("appId"));
    return answer(ai_connect::connect_ai_app(app_id));
  });

  table.add("disconnect_ai_app", Mode::at_once, [](wv::Call& call) -> wv::Answer {
    auto app_id = PV_TRY(call.arg<std::string>("appId"));
    return answer(ai_connect::disconnect_ai_app(app_id));
  });

  table.add("ai_connect_command", Mode::at_once,
            [](wv::Call&) -> wv::Answer { return answer(ai_connect::ai_connect_command()); });

  table.add("vureri_skill_text", Mode::at_once,
            [](wv::Call&) -> wv::Answer { return answer(ai_connect::vureri_skill_text()); });
}
