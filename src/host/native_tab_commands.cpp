#include "host/native_tab_commands.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "common/try.h"
#include "host/command_table.h"
#include "host/document_windows.h"

namespace native_tab_commands {

namespace {

using nlohmann::json;
using Read = std::expected<void, std::string>;

Read nothing(const wv::Args&) {
  return {};
}

template <class T>
Read read_one(const wv::Args& args, const char* key) {
  auto value = args.get<T>(key);
  if (!value) return std::unexpected(std::move(value).error());
  return {};
}

// Reads each key as T, in order, and drops the values: the commands only refuse afterwards.
template <class... T, class... K>
Read keys(const wv::Args& args, K... key) {
  Read result;
  // The fold stops at the first key that cannot be read.
  (void)(((result = read_one<T>(args, key)).has_value()) && ...);
  return result;
}

const Command kCommands[] = {
    {"native_tabs_state", wv::Mode::at_once, nothing},
    {"native_tab_metadata", wv::Mode::at_once,
     [](const wv::Args& a) { return keys<std::optional<json>>(a, "document"); }},
    {"native_tab_action", wv::Mode::at_once,
     [](const wv::Args& a) {
       return keys<std::string, std::string, std::optional<std::string>, std::optional<bool>>(
           a, "tab", "action", "target", "after");
     }},
    {"native_tab_drop_zone", wv::Mode::at_once,
     [](const wv::Args& a) { return keys<json>(a, "zone"); }},
    {"begin_native_tab_drag", wv::Mode::at_once,
     [](const wv::Args& a) { return keys<std::string, double, double>(a, "tab", "x", "y"); }},
    {"find_native_tab", wv::Mode::at_once,
     [](const wv::Args& a) { return keys<std::string>(a, "path"); }},
    {"take_native_tab_open", wv::Mode::at_once, nothing},
    {"complete_native_tab_open", wv::Mode::at_once,
     [](const wv::Args& a) {
       return keys<std::optional<json>, std::optional<std::string>>(a, "document", "error");
     }},
    {"native_close_snapshot_reply", wv::Mode::at_once,
     [](const wv::Args& a) { return keys<std::string, json>(a, "id", "snapshot"); }},
    {"open_native_tab", wv::Mode::task, [](const wv::Args& a) { return keys<json>(a, "payload"); }},
    {"complete_native_tab_activation", wv::Mode::task,
     [](const wv::Args& a) { return keys<std::uint64_t>(a, "ticket"); }},
    {"prepare_native_group_close", wv::Mode::task, nothing},
    {"finish_native_group_close", wv::Mode::task,
     [](const wv::Args& a) { return keys<std::string, bool>(a, "ticket", "confirmed"); }},
    // One operation under two names.
    {"present_native_tab_open", wv::Mode::at_once, nothing},
    {"close_empty_native_tab", wv::Mode::at_once, nothing},
    {"tab_transfer_state", wv::Mode::at_once,
     [](const wv::Args& a) {
       return keys<std::string, std::optional<std::string>, std::optional<std::string>>(
           a, "id", "action", "error");
     }},
    {"take_tab_transfers", wv::Mode::at_once, nothing},
    {"desktop_tab_destination", wv::Mode::at_once, nothing},
    {"set_tab_drop_zone", wv::Mode::at_once,
     [](const wv::Args& a) -> Read {
       PV_TRY(document_windows::read_drop_zone(a, "zone"));
       return {};
     }},
    {"stage_tab_transfer", wv::Mode::task,
     [](const wv::Args& a) -> Read {
       PV_TRY(document_windows::read_destination(a, "destination"));
       return keys<json>(a, "payload");
     }},
};

}  // namespace

std::span<const Command> commands() {
  return kCommands;
}

wv::Answer answer(const Command& command, const wv::Args& args) {
  PV_TRY(command.read(args));
  return std::unexpected(std::string(kSingleWindow));
}

}  // namespace native_tab_commands

void register_native_tab_commands(command_table::CommandTable& table) {
  for (const native_tab_commands::Command& command : native_tab_commands::commands()) {
    table.add(command.name, command.mode, [&command](wv::Call& call) -> wv::Answer {
      return native_tab_commands::answer(command, call.args());
    });
  }
}
