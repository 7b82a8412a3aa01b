#pragma once
// The process plugin: "process.restart" ends the event loop and, after the program's shutdown
// steps and every plugin's clean-up (the single-instance name is released there), starts the
// program again with the same command line; "process.exit" ends it with a status.
#include <memory>

#include "webview/plugin.h"

namespace wv::process_plugin {

[[nodiscard]] std::unique_ptr<Plugin> plugin();

}  // namespace wv::process_plugin
