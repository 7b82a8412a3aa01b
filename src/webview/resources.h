#pragma once
// Objects the page holds by number between commands: open file handles, line readers, a
// downloaded update. The page lets one go with the core command "resources.close".
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "common/guarded.h"
#include "webview/app.h"
#include "webview/command.h"

namespace wv {

class Resource {
 public:
  virtual ~Resource() = default;
};

// The managed table of resources. Numbers are never reused while the program runs.
class Resources {
 public:
  std::uint32_t add(std::shared_ptr<Resource> resource);
  // The resource under `rid` if it is of type T; "resource id <rid> is invalid" otherwise.
  template <class T>
  [[nodiscard]] std::expected<std::shared_ptr<T>, std::string> get(std::uint32_t rid) const {
    auto table = table_.read();
    auto found = table->resources.find(rid);
    if (found != table->resources.end())
      if (auto typed = std::dynamic_pointer_cast<T>(found->second)) return typed;
    return std::unexpected(invalid_text(rid));
  }
  // Drops the resource; a holder that still runs keeps its own reference until it finishes.
  [[nodiscard]] std::expected<void, std::string> close(std::uint32_t rid);

  [[nodiscard]] static std::string invalid_text(std::uint32_t rid);

 private:
  struct Table {
    std::uint32_t next = 1;
    std::map<std::uint32_t, std::shared_ptr<Resource>> resources;
  };
  // An addition that fails after taking its number only leaves that number unused.
  guarded::Mutex<Table, guarded::Poisoning::off> table_;
};

// Registers the table as managed state (once) and the command "resources.close" ({rid}); the
// plugins that hand out resources call it while they are initialised.
void install_resources(App& app, CommandRegistry& commands);

}  // namespace wv
