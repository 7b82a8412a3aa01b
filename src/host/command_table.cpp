#include "host/command_table.h"

#include <iostream>

namespace command_table {

bool CommandTable::add(std::string name, Runs runs, Body body) {
  if (commands_.contains(name)) {
    std::cerr << "host: command " << name << " is registered twice; the first registration stays\n";
    return false;
  }
  Command command{name, runs, std::move(body)};
  commands_.emplace(std::move(name), std::move(command));
  return true;
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

CommandTable build() {
  CommandTable table;
  register_all_groups(table);
  return table;
}

}  // namespace command_table
