#pragma once
// The native-tab and tab-transfer commands. On this platform document tabs stay in one window:
// each command reads its arguments (an unreadable one is the framework's argument error) and
// then refuses. None reads or changes the tab model, the tab groups, the document windows or the
// transfers, and none sends an event.
#include <span>
#include <string>

#include "webview/args.h"
#include "webview/command.h"

namespace native_tab_commands {

inline constexpr const char* kSingleWindow = "Linux document tabs stay in a single window";

struct Command {
  const char* name;
  wv::Mode mode;
  // Reads the command's arguments in their order, or answers the first argument error.
  std::expected<void, std::string> (*read)(const wv::Args& args);
};

// The twenty commands in the order of the command table.
[[nodiscard]] std::span<const Command> commands();

// The answer of a command to a call with `args`: the argument error, or the refusal.
[[nodiscard]] wv::Answer answer(const Command& command, const wv::Args& args);

}  // namespace native_tab_commands
