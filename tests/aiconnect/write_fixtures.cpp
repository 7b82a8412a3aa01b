// Writes AI-application configuration files through connect, refresh and disconnect, starting
// from files a user might have, so that an independent parser can read every result.
//
// Usage: aiconnect_fixture_writer <empty directory>
// Leaves in that directory one folder per case and manifest.json, which lists for every case the
// user's original file and, for each step, the file as it stood after it and the registration
// expected in it.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "automation/ai_connect.h"
#include "common/env.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A machine whose home directory and installation lie in one case folder, with every
// application installed.
class CaseSystem final : public ai_connect::System {
 public:
  explicit CaseSystem(const fs::path& dir) : home(dir / "home") {
    fs::create_directories(home);
    vars.set("HOME", home.string());
  }
  void install(const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "penvora-app") << "app";
    std::ofstream(dir / "penvora") << "client";
    exe = dir / "penvora-app";
  }
  const env::Environment& environment() const override { return vars; }
  std::expected<fs::path, std::string> current_exe() const override { return exe; }
  bool exists(const fs::path& path) const override {
    static const std::set<fs::path> installed = {
        "/usr/bin/cursor", "/usr/bin/code", "/Applications/Claude.app", "/Applications/Codex.app"};
    return installed.contains(path);
  }

  fs::path home;
  env::Fixed vars;
  fs::path exe;
};

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Case {
  std::string name;
  std::string app;
  std::optional<std::string> before;  // nothing: no file at first
  std::string install;                // the folder holding the program, below the case folder
};

std::vector<Case> cases() {
  // Folder names with every kind of character that needs care in a TOML or JSON string.
  const std::string awkward =
      "Pro \"q\" back\\slash tab\tdel\x7f ctl\x01 \xC3\xA9t\xC3\xA9 \xE2\x80\x94";
  const std::string toml_user =
      "# my settings\nmodel = \"o3\"\napproval_policy = \"on-request\"\n\n[mcp_servers.github]\n"
      "command = \"gh-mcp\"\nargs = [\"--stdio\"]\nenv = { TOKEN = \"s3cr3t\" "
      "}\n\n[profiles.fast]\nmodel = \"mini\"\n";
  const std::string old_block =
      "# Sylvantic Vureri connection \xE2\x80\x94 managed automatically\n"
      "[mcp_servers.\"sylvantic-office\"]\ncommand = \"/old/Penvora/penvora\"\nargs = [\"mcp\"]\n"
      "# End Sylvantic Vureri connection\n";
  return {
      {"claude-new", "claude", std::nullopt, "opt/Penvora"},
      {"claude-servers", "claude",
       R"({"globalShortcut": "Ctrl+Space", "mcpServers": {"fs": {"command": "npx", "args": ["-y", "fs", "/home/x"], "env": {"K": "v"}}}, "numbers": [1, 2.5, -3, 1e3, 12345678901234567890]})",
       "opt/" + awkward + "/Penvora"},
      {"cursor-servers", "cursor",
       R"({"mcpServers": {"web": {"url": "https://example.invalid/mcp", "headers": {"X-Key": "k"}}}, "unicode": "\u00e9\u2014\ud83d\ude00"})",
       "opt/Penvora"},
      {"vscode-inputs", "vscode",
       R"({"inputs": [{"type": "promptString", "id": "key", "description": "API key", "password": true}], "servers": {"gh": {"type": "http", "url": "https://example.invalid", "headers": {"Authorization": "Bearer ${input:key}"}}}})",
       "opt/" + awkward + "/Penvora"},
      {"toml-plain", "codex", toml_user, "opt/" + awkward + "/Penvora"},
      {"toml-crlf", "codex", "model = \"o3\"\r\n\r\n[mcp_servers.github]\r\ncommand = \"gh\"\r\n",
       "opt/Penvora"},
      {"toml-old-block-mid-file", "codex",
       "model = \"o3\"\n" + old_block + "\n[profiles.fast]\nmodel = \"mini\"\n",
       "opt/" + awkward + "/Penvora"},
      {"toml-no-final-newline", "codex", "model = \"o3\"", "opt/Penvora"},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: aiconnect_fixture_writer <empty directory>\n";
    return 2;
  }
  const fs::path out = argv[1];
  json manifest = json::array();
  for (const Case& c : cases()) {
    const fs::path dir = out / c.name;
    CaseSystem system(dir);
    system.install(dir / c.install);
    const fs::path config = ai_connect::adapter_for(c.app, system)->config_path;
    json record = {{"name", c.name},
                   {"app", c.app},
                   {"format", c.app == "codex" ? "toml" : "json"},
                   {"steps", json::array()}};
    if (c.before) {
      put(config, *c.before);
      put(dir / "before", *c.before);
      record["before"] = (dir / "before").string();
    }
    auto snapshot = [&](const std::string& step, bool registered) {
      const fs::path copy = dir / ("after-" + step);
      fs::copy_file(config, copy);
      record["steps"].push_back({{"step", step},
                                 {"file", copy.string()},
                                 {"registered", registered},
                                 {"command", (system.exe.parent_path() / "penvora").string()}});
    };

    auto connected = ai_connect::connect_ai_app(c.app, system);
    if (!connected) {
      std::cerr << c.name << ": connect failed: " << connected.error() << "\n";
      return 1;
    }
    snapshot("connect", true);

    // The program moves; the start-up refresh follows it.
    system.install(dir / "moved" / "Penvora");
    std::ostringstream diagnostics;
    ai_connect::refresh_installed_connections(system, diagnostics);
    if (!diagnostics.str().empty()) {
      std::cerr << c.name << ": refresh reported: " << diagnostics.str();
      return 1;
    }
    snapshot("refresh", true);

    auto disconnected = ai_connect::disconnect_ai_app(c.app, system);
    if (!disconnected) {
      std::cerr << c.name << ": disconnect failed: " << disconnected.error() << "\n";
      return 1;
    }
    snapshot("disconnect", false);
    manifest.push_back(std::move(record));
  }
  std::ofstream(out / "manifest.json")
      << manifest.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  return 0;
}
