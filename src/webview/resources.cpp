/*
 * Hands out resource numbers under the table's lock, drops resources by number, and installs the
 * shared table together with its close command.
 */
#include "webview/resources.h"

#include "common/try.h"

namespace wv {

std::uint32_t Resources::add(std::shared_ptr<Resource> resource) {
  auto table = table_.lock();
  // next only ever increases, so a closed number is never handed out again; the first number is 1.
  std::uint32_t rid = table->next++;
  table->resources.emplace(rid, std::move(resource));
  return rid;
}

std::expected<void, std::string> Resources::close(std::uint32_t rid) {
  // erase counts the removed entries; 0 means the number was never given or was already closed.
  if (table_.lock()->resources.erase(rid) == 0) return std::unexpected(invalid_text(rid));
  return {};
}

std::string Resources::invalid_text(std::uint32_t rid) {
  return "resource id " + std::to_string(rid) + " is invalid";
}

void install_resources(App& app, CommandRegistry& commands) {
  if (!app.try_state<Resources>()) app.manage_new<Resources>();
  // A second plugin finds the command registered already; the add then changes nothing.
  commands.add(CommandKind::core, "resources.close", Mode::at_once, [](Call& call) -> Answer {
    auto rid = PV_TRY(call.arg<std::uint32_t>("rid"));
    PV_TRY(call.app().state<Resources>().close(rid));
    return nlohmann::json(nullptr);
  });
}

}  // namespace wv
