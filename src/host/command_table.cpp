/*
 * Keeps the native commands in a map ordered by name and refuses a second registration of a name;
 * `build` fills a fresh table through the generated group registration, and `install` hands each
 * entry to the builder.
 */
#include "host/command_table.h"

#include <iostream>

#include "common/diagnostic.h"

namespace command_table {

bool CommandTable::add(std::string name, wv::Mode mode, wv::CommandHandler handler) {
  if (commands_.contains(name)) {
    diagnostic::line("host", "command " + std::string(name) +
                                 " is registered twice; the first registration stays");
    return false;
  }
  // The name is copied into the command here, before it is moved into the key; in the other order
  // the command would hold a moved-from name.
  Command command{name, mode, std::move(handler)};
  commands_.emplace(std::move(name), std::move(command));
  return true;
}

const Command* CommandTable::find(std::string_view name) const {
  // The transparent comparator lets a string_view look up the map without building a string.
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  // Names come out in the map's byte order, not in registration order.
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

void CommandTable::install(wv::Builder& builder) const {
  for (const auto& [name, command] : commands_)
    builder.command(name, command.mode, command.handler);
}

CommandTable build() {
  CommandTable table;
  register_all_groups(table);
  return table;
}

}  // namespace command_table
