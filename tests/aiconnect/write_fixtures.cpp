// Writes AI-application configuration files through connect, refresh and disconnect, starting
// from files a user might have, so that an independent parser can read every result.
//
// Usage: aiconnect_fixture_writer <empty directory>
// Leaves in that directory one folder per case and manifest.json, which lists for every case the
// user's original file and, for each step, the file as it stood before and after it, whether the
// step refused, wrote or left the file, and the registration expected in a written file. The
// writer itself fails when a step answers other than expected.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "automation/ai_connect.h"
#include "automation/ai_connect_fake_system.h"
#include "automation/ai_connect_toml_cases.h"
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

using ai_connect::testing::put;
using ai_connect::testing::slurp;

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

// Runs the steps of one case and records, for each, the file before and after it.
class Recorder {
 public:
  Recorder(const fs::path& dir, CaseSystem& system, fs::path config, json& record)
      : dir_(dir), system_(system), config_(std::move(config)), record_(record) {}

  // Runs `action`, which must answer `expected_error` (see ai_connect::testing::is_message; empty:
  // success; nothing: any answer). A file the step writes is to hold our registration exactly
  // when `registered`. False, with the reason on standard error, when the answer is not that.
  template <class Action>
  bool step(const std::string& name, Action action,
            const std::optional<std::string>& expected_error, bool registered) {
    const std::string tag = std::to_string(record_["steps"].size()) + "-" + name;
    const fs::path input = dir_ / ("before-" + tag);
    const fs::path output = dir_ / ("after-" + tag);
    // A file that is not there yet is recorded as no file.
    const bool existed = fs::exists(config_);
    if (existed) fs::copy_file(config_, input);
    const std::expected<json, std::string> answer = action();
    fs::copy_file(config_, output);
    const std::string said = answer ? std::string("success") : answer.error();
    const bool as_expected =
        !expected_error ||
        (expected_error->empty() ? answer.has_value()
                                 : !answer && ai_connect::testing::is_message(
                                                  answer.error(), *expected_error, config_));
    if (!as_expected) {
      std::cerr << record_["name"].get<std::string>() << ": " << name << " answered " << said
                << " instead of " << (expected_error->empty() ? "success" : *expected_error)
                << "\n";
      return false;
    }
    const bool changed = !existed || slurp(input) != slurp(output);
    record_["steps"].push_back({{"step", name},
                                {"input", existed ? json(input.string()) : json()},
                                {"file", output.string()},
                                {"outcome", !answer   ? "refused"
                                            : changed ? "written"
                                                      : "unchanged"},
                                {"registered", registered},
                                {"command", (system_.exe.parent_path() / "penvora").string()}});
    return true;
  }

 private:
  fs::path dir_;
  CaseSystem& system_;
  fs::path config_;
  json& record_;
};

// The start-up refresh as a step: what it reports counts as its error.
std::expected<json, std::string> refresh(const CaseSystem& system) {
  std::ostringstream diagnostics;
  ai_connect::refresh_installed_connections(system, diagnostics);
  if (!diagnostics.str().empty()) return std::unexpected(diagnostics.str());
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: aiconnect_fixture_writer <empty directory>\n";
    return 2;
  }
  const fs::path out = argv[1];
  json manifest = json::array();

  // Files connect works on: each is connected, refreshed after the program moved, disconnected.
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
    Recorder recorder(dir, system, config, record);
    if (!recorder.step(
            "connect", [&] { return ai_connect::connect_ai_app(c.app, system); }, "", true))
      return 1;
    system.install(dir / "moved" / "Penvora");
    if (!recorder.step(
            "refresh", [&] { return refresh(system); }, "", true))
      return 1;
    if (!recorder.step(
            "disconnect", [&] { return ai_connect::disconnect_ai_app(c.app, system); }, "", false))
      return 1;
    manifest.push_back(std::move(record));
  }

  // TOML files in every spelling connect has to cope with, some of which it must refuse. Each
  // step starts from the user's file; after connecting, the program moves and is refreshed.
  int number = 0;
  const std::string old_client = (out / "old" / "Penvora" / "penvora").string();
  for (const ai_connect::testing::TomlCase& c : ai_connect::testing::toml_cases(old_client)) {
    const fs::path dir = out / ("toml-case-" + std::to_string(++number));
    CaseSystem system(dir);
    system.install(dir / "opt" / "Penvora");
    const fs::path config = ai_connect::adapter_for("codex", system)->config_path;
    json record = {{"name", c.name},
                   {"app", "codex"},
                   {"format", "toml"},
                   {"before", (dir / "before").string()},
                   {"steps", json::array()}};
    put(dir / "before", c.before);
    Recorder recorder(dir, system, config, record);
    const auto connect = [&] { return ai_connect::connect_ai_app("codex", system); };
    const auto disconnect = [&] { return ai_connect::disconnect_ai_app("codex", system); };

    put(config, c.before);
    if (!recorder.step("disconnect", disconnect, c.disconnect_error, false)) return 1;
    // The refresh may report a file it cannot read; what matters is the file it leaves.
    put(config, c.before);
    if (!recorder.step(
            "refresh of the user's file", [&] { return refresh(system); }, std::nullopt, true))
      return 1;
    put(config, c.before);
    if (!recorder.step("connect", connect, c.connect_error, true)) return 1;
    if (c.connect_error.empty()) {
      system.install(dir / "moved" / "Penvora");
      if (!recorder.step(
              "refresh", [&] { return refresh(system); }, "", true))
        return 1;
    }
    if (!recorder.step("disconnect after connect", disconnect, c.disconnect_error, false)) return 1;
    manifest.push_back(std::move(record));
  }

  std::ofstream(out / "manifest.json")
      << manifest.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  return 0;
}
