#pragma once
// Registering the command-line client as an MCP server with AI applications: the table of the
// supported applications, how installed they are and how connected, the front-end commands that
// list, connect and disconnect them, the start-up refresh that follows a moved or updated client,
// and the texts that hand the client to an agent by hand.
//
// Every routine reads the environment, the running executable and the existence of application
// files through a `System`, so tests run against a made-up home directory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "automation/ai_connect_files.h"
#include "common/env.h"

namespace ai_connect {

// What the module asks of the machine it runs on.
class System {
 public:
  virtual ~System() = default;
  [[nodiscard]] virtual const env::Environment& environment() const = 0;
  // The running program's own executable, or the system's description of why it is unknown.
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> current_exe() const = 0;
  // Whether the file system has metadata for `path`, symbolic links followed. Used for the
  // detection paths of applications and for choosing between candidate configuration files.
  [[nodiscard]] virtual bool exists(const std::filesystem::path& path) const = 0;
};

// This process's environment, /proc/self/exe and stat(2).
[[nodiscard]] const System& real_system();

// One supported AI application.
struct AiAppAdapter {
  std::vector<std::filesystem::path> detection_paths;  // any of them existing means installed
  std::filesystem::path config_path;                   // its MCP configuration file
  std::string_view id;                                 // the front end's "appId"
  std::string_view name;                               // display name
  std::string_view mark;                               // badge text
  std::string_view accent;                             // badge colour, "#RRGGBB"
  ConfigFormat format;
};

enum class ConnectionState : std::uint8_t {
  Available = 0,       // installed, not registered
  Connected = 1,       // registered exactly as this program would register it now
  NeedsAttention = 2,  // a registration of this program is there but differs
};
// "available", "connected" or "needs-attention".
[[nodiscard]] std::string_view state_text(ConnectionState state);

// The command-line client beside the running program ("penvora", else "penvora-bin").
[[nodiscard]] std::expected<std::filesystem::path, std::string> cli_binary(
    const System& system = real_system());

// Expands "~/", "$LOCALAPPDATA/" and "$PROGRAMFILES/" templates; a template whose variable is
// unset is dropped.
[[nodiscard]] std::vector<std::filesystem::path> paths(
    const std::vector<std::string_view>& templates, const System& system = real_system());

// The six applications, in the order the front end shows them, built from the current
// environment.
[[nodiscard]] std::vector<AiAppAdapter> adapters(const System& system = real_system());
[[nodiscard]] bool is_installed(const AiAppAdapter& adapter, const System& system = real_system());
// The adapter whose id is exactly `id`, or "unsupported AI app: <id>".
[[nodiscard]] std::expected<AiAppAdapter, std::string> adapter_for(
    std::string_view id, const System& system = real_system());

// How `adapter`'s configuration file registers the client at `client`.
[[nodiscard]] std::expected<ConnectionState, std::string> connection_state(
    const AiAppAdapter& adapter, const std::filesystem::path& client);

// Whether the registration command `existing` was written by a copy of this program, given the
// current client path: the same path, or the same file name directly in a folder named after the
// product or in the MacOS folder of the product's application bundle.
[[nodiscard]] bool owned_command(std::string_view existing, std::string_view current);

// Serialises every read-modify-write of an application's configuration file in this process.
[[nodiscard]] std::mutex& connection_write_lock();

// One application's record for the front end, its members in this order: "id", "name", "mark",
// "accent", "state".
[[nodiscard]] nlohmann::ordered_json app_record(const AiAppAdapter& adapter, ConnectionState state);

// Front-end commands. Each answers its JSON value or the sentence the page's call rejects with.
// `list_ai_apps`: one `app_record` per installed application, in table order.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> list_ai_apps(
    const System& system = real_system());
// `connect_ai_app` and `disconnect_ai_app` answer null once the file says what they promise.
[[nodiscard]] std::expected<nlohmann::json, std::string> connect_ai_app(
    std::string_view app_id, const System& system = real_system());
[[nodiscard]] std::expected<nlohmann::json, std::string> disconnect_ai_app(
    std::string_view app_id, const System& system = real_system());
// The client's MCP command line as a JSON string: the client path and " mcp".
[[nodiscard]] std::expected<nlohmann::json, std::string> ai_connect_command(
    const System& system = real_system());
// The agent instructions for calling the client, as a JSON string.
[[nodiscard]] std::expected<nlohmann::json, std::string> vureri_skill_text(
    const System& system = real_system());

// The skill template with its placeholders filled in; `invocation` is the shell-quoted client.
[[nodiscard]] std::string skill_text(std::string_view app, std::string_view invocation);
// `text` in single quotation marks for a POSIX shell.
[[nodiscard]] std::string shell_quoted(std::string_view text);

// Brings every registration of this program in the applications' configuration files up to date
// with the current client path and connection version; adds and removes none. Problems are
// reported as lines on `diagnostics`. Runs once per start on a thread of its own and never throws.
void refresh_installed_connections(const System& system, std::ostream& diagnostics);
// The same with the real system, reporting on standard error.
void refresh_installed_connections();

}  // namespace ai_connect
