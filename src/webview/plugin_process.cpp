/*
 * Registers the process plugin's two commands, both of which run at once: one asks the app to
 * restart, the other asks it to exit with a status, and each answers null.
 */
#include "webview/plugin_process.h"

#include "common/try.h"

namespace wv::process_plugin {

namespace {

class ProcessPlugin final : public Plugin {
 public:
  std::string name() const override { return "process"; }

  [[nodiscard]] std::expected<void, std::string> init(App&, CommandRegistry& commands) override {
    commands.add(CommandKind::plugin, "process.restart", Mode::at_once, [](Call& call) -> Answer {
      call.app().restart();
      return nlohmann::json(nullptr);
    });
    commands.add(CommandKind::plugin, "process.exit", Mode::at_once, [](Call& call) -> Answer {
      auto code = PV_TRY(call.arg<std::optional<nlohmann::json>>("code"));
      int status = 0;
      // An absent or null code exits with 0; any other value that is not an integer is refused
      // with an argument error naming "code".
      if (code && !code->is_null()) {
        if (!code->is_number_integer())
          return std::unexpected(
              argument_error(call.command(), "code", "invalid type: expected i32"));
        status = code->get<int>();
      }
      call.app().exit(status);
      return nlohmann::json(nullptr);
    });
    return {};
  }
};

}  // namespace

std::unique_ptr<Plugin> plugin() {
  return std::make_unique<ProcessPlugin>();
}

}  // namespace wv::process_plugin
