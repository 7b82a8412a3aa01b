#pragma once
// The single-instance plugin: the first instance of the program in a desktop session owns a
// well-known name on the session bus; a later launch hands its command line (as byte strings,
// since arguments need not be valid UTF-8) and its working directory to that instance and ends
// without opening a window. Without a session bus the program runs as the only instance and says
// so in one line on standard error.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "webview/app.h"
#include "webview/plugin.h"

namespace wv {

// Called on the main thread of the running instance with the new launch's full argument list
// (program name first) and its working directory.
using SecondLaunchHandler =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

// This process's own command line, read as bytes: arguments need not be valid text.
[[nodiscard]] std::vector<std::string> own_command_line();

// The bus name and object path an application identifier gives ("com.example.app" ->
// "com.example.app.SingleInstance", "/com/example/app/SingleInstance"); characters a bus name
// cannot hold become "_".
[[nodiscard]] std::string single_instance_bus_name(std::string_view identifier);
[[nodiscard]] std::string single_instance_object_path(std::string_view identifier);

// The plugin. `init` claims the name, or hands the launch over and ends the process with status 0
// (status 1 when the running instance could not be reached). `on_exit` releases the name, so a
// restarted instance can claim it again.
[[nodiscard]] std::unique_ptr<Plugin> single_instance_plugin(SecondLaunchHandler on_second_launch);

}  // namespace wv
