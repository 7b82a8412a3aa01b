// A restart requested while the program runs: the Exit handler runs first, then the layer's
// clean-up, then the program starts again with the same arguments. The two runs leave their
// steps in a journal file, which the second run checks before it exits.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "webview/app.h"
#include "webview/builder.h"
#include "webview/command.h"
#include "webview/plugin.h"
#include "webview/window.h"

namespace {

struct Journal {
  std::string path;
  void add(const std::string& line) const { std::ofstream(path, std::ios::app) << line << "\n"; }
  std::string text() const {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
};

// Cleans up after the run; the restart must come after this.
struct Plugin final : wv::Plugin {
  Journal journal;
  explicit Plugin(Journal j) : journal(std::move(j)) {}
  std::string name() const override { return "journal"; }
  std::expected<void, std::string> init(wv::App&, wv::CommandRegistry&) override { return {}; }
  void on_exit(wv::App&) override { journal.add("plugin-exit"); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: webview_restart_e2e <journal file>\n");
    return 2;
  }
  Journal journal{argv[1]};
  bool second = journal.text().find("start") != std::string::npos;
  journal.add(second ? "start-2" : "start");

  wv::Builder builder;
  builder.identifier("com.penvora.webview-restart");
  builder.plugin(std::make_unique<Plugin>(journal));
  builder.setup([](wv::App& app) -> std::expected<void, std::string> {
    wv::WindowConfig config;
    config.label = "main";
    config.url = "about:blank";
    config.keep_on_app_origin = false;
    auto window = app.create_window(config);
    if (!window) return std::unexpected(window.error());
    return {};
  });
  auto built = builder.build();
  if (!built) {
    std::fprintf(stderr, "webview-restart: %s\n", built.error().c_str());
    return 2;
  }
  int code = built->run([&](wv::App& app, wv::RunEvent event) {
    if (event == wv::RunEvent::ready) {
      // The first run asks for a restart from a worker thread; the second simply ends.
      if (!second) {
        std::thread([app] { app.restart(); }).detach();
      } else {
        app.exit(0);
      }
    }
    if (event == wv::RunEvent::exit) journal.add("exit-handler");
  });
  if (!second) {
    // Reaching this line means the restart did not replace the process.
    journal.add("no-restart");
    return 1;
  }
  const std::string expected =
      "start\nexit-handler\nplugin-exit\nstart-2\nexit-handler\nplugin-exit\n";
  std::string got = journal.text();
  if (got != expected) {
    std::fprintf(stderr, "webview-restart: journal was:\n%s", got.c_str());
    return 1;
  }
  return code;
}
