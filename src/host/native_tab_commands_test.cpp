#include "host/native_tab_commands.h"

#include <gtest/gtest.h>

#include <set>

#include "host/command_table.h"

namespace {

using native_tab_commands::kSingleWindow;

const native_tab_commands::Command* find(std::string_view name) {
  for (const auto& command : native_tab_commands::commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string key_error(const char* command, const char* key, const std::string& reason) {
  return wv::argument_error(command, key, reason);
}

TEST(NativeTabCommands, ArgumentsAreReadBeforeTheRefusal) {
  struct Case {
    const char* command;
    const char* body;
    std::string error;  // the answer's error text
  };
  const std::string refusal = kSingleWindow;
  const std::string missing = "missing required key ";
  const std::vector<Case> cases = {
      {"native_tabs_state", "{}", refusal},
      {"native_tab_metadata", "{}", refusal},
      {"native_tab_metadata", R"({"document":null})", refusal},
      {"native_tab_action", R"({"tab":"t","action":"close"})", refusal},
      {"native_tab_action", R"({"tab":"t","action":"move","target":"w","after":true})", refusal},
      {"native_tab_action", R"({"tab":"t"})",
       key_error("native_tab_action", "action", missing + "action")},
      {"native_tab_action", R"({"tab":"t","action":"a","after":"yes"})",
       key_error("native_tab_action", "after", "invalid type: string \"yes\", expected a boolean")},
      {"native_tab_drop_zone", R"({"zone":null})", refusal},
      {"native_tab_drop_zone", "{}", key_error("native_tab_drop_zone", "zone", missing + "zone")},
      {"begin_native_tab_drag", R"({"tab":"t","x":1,"y":2.5})", refusal},
      {"begin_native_tab_drag", R"({"tab":"t","y":2})",
       key_error("begin_native_tab_drag", "x", missing + "x")},
      {"find_native_tab", R"({"path":"/d/a.docx"})", refusal},
      {"find_native_tab", R"({"path":7})",
       key_error("find_native_tab", "path", "invalid type: integer `7`, expected a string")},
      {"take_native_tab_open", "{}", refusal},
      {"complete_native_tab_open", R"({"document":{"a":1},"error":null})", refusal},
      {"complete_native_tab_open", R"({"error":3})",
       key_error("complete_native_tab_open", "error",
                 "invalid type: integer `3`, expected a string")},
      {"native_close_snapshot_reply", R"({"id":"s","snapshot":null})", refusal},
      {"native_close_snapshot_reply", R"({"id":"s"})",
       key_error("native_close_snapshot_reply", "snapshot", missing + "snapshot")},
      {"open_native_tab", R"({"payload":{"path":"/x"}})", refusal},
      {"complete_native_tab_activation", R"({"ticket":7})", refusal},
      {"complete_native_tab_activation", R"({"ticket":-1})",
       key_error("complete_native_tab_activation", "ticket",
                 "invalid value: integer `-1`, expected u64")},
      {"complete_native_tab_activation", R"({"ticket":1.5})",
       key_error("complete_native_tab_activation", "ticket",
                 "invalid type: floating point `1.5`, expected u64")},
      {"prepare_native_group_close", "{}", refusal},
      {"finish_native_group_close", R"({"ticket":"any","confirmed":true})", refusal},
      {"finish_native_group_close", R"({"ticket":"any"})",
       key_error("finish_native_group_close", "confirmed", missing + "confirmed")},
      {"present_native_tab_open", "{}", refusal},
      {"close_empty_native_tab", "{}", refusal},
      {"tab_transfer_state", R"({"id":"t1"})", refusal},
      {"tab_transfer_state", R"({"id":"t1","action":null})", refusal},
      {"tab_transfer_state", R"({"id":"t1","action":"commit"})", refusal},
      {"tab_transfer_state", R"({"action":"commit"})",
       key_error("tab_transfer_state", "id", missing + "id")},
      {"take_tab_transfers", "{}", refusal},
      {"desktop_tab_destination", "{}", refusal},
      {"set_tab_drop_zone",
       R"({"zone":{"left":0,"top":-2,"width":300.5,"height":30,"tabs":[{"id":"a","left":0,"width":90}]}})",
       refusal},
      {"set_tab_drop_zone",
       R"({"zone":{"left":0,"top":0,"width":1,"height":1,"tabs":[{"id":"a","left":0}]}})",
       key_error("set_tab_drop_zone", "zone", "missing field `width`")},
      {"set_tab_drop_zone",
       R"({"zone":{"left":0,"left":1,"top":0,"width":1,"height":1,"tabs":[]}})",
       key_error("set_tab_drop_zone", "zone", "duplicate field `left`")},
      {"set_tab_drop_zone",
       R"({"zone":{"left":0,"top":0,"width":1,"height":1,"tabs":[{"id":"a","id":"b","left":0,"width":1}]}})",
       key_error("set_tab_drop_zone", "zone", "duplicate field `id`")},
      {"set_tab_drop_zone", R"({"zone":[1,2]})",
       key_error("set_tab_drop_zone", "zone", "invalid type: sequence, expected struct DropZone")},
      {"set_tab_drop_zone", R"({"zone":{"left":"0","top":0,"width":1,"height":1,"tabs":[]}})",
       key_error("set_tab_drop_zone", "zone", "invalid type: string \"0\", expected f64")},
      {"stage_tab_transfer", R"({"destination":{"x":1,"y":-2.5,"label":null},"payload":{}})",
       refusal},
      {"stage_tab_transfer", R"({"destination":{"x":1},"payload":{}})",
       key_error("stage_tab_transfer", "destination", "missing field `y`")},
      {"stage_tab_transfer", R"({"destination":{"x":1,"y":2,"y":3},"payload":{}})",
       key_error("stage_tab_transfer", "destination", "duplicate field `y`")},
      {"stage_tab_transfer", R"({"destination":{"x":1,"y":2,"label":4},"payload":{}})",
       key_error("stage_tab_transfer", "destination",
                 "invalid type: integer `4`, expected a string")},
      {"stage_tab_transfer", R"({"destination":{"x":1,"y":2}})",
       key_error("stage_tab_transfer", "payload", missing + "payload")},
  };
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    const auto* command = find(c.command);
    ASSERT_NE(command, nullptr);
    auto answer = native_tab_commands::answer(*command, wv::Args::from_json(c.command, c.body));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    if (c.error == refusal) seen.insert(c.command);
  }
  // Every command was heard refusing.
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(refusal.size(), 43u);
}

TEST(NativeTabCommands, TheTableHoldsTheTwentyWithTheirModes) {
  auto table = command_table::build();
  const std::set<std::string> tasks = {"open_native_tab", "complete_native_tab_activation",
                                       "prepare_native_group_close", "finish_native_group_close",
                                       "stage_tab_transfer"};
  std::size_t count = 0;
  for (const auto& command : native_tab_commands::commands()) {
    SCOPED_TRACE(command.name);
    const auto* entry = table.find(command.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->mode, tasks.contains(command.name) ? wv::Mode::task : wv::Mode::at_once);
    ++count;
  }
  EXPECT_EQ(count, 20u);
}

}  // namespace
