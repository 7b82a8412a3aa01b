#pragma once
// The single-instance plugin: the first instance of the program in a desktop session owns a
// well-known name on the session bus; a later launch hands its command line (as byte strings,
// since arguments need not be valid UTF-8) and its working directory to that instance and ends
// without opening a window. Whatever the bus says, one data directory has one program: the plugin
// also keeps the data directory's rule (webview/directory_instance.h).
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/app.h"
#include "webview/plugin.h"

namespace wv {

// Called on the main thread of the running instance with the new launch's full argument list
// (program name first) and its working directory, before the exit is requested. The launch counts
// as taken once its turn on the main thread has come: a launch over the bus is answered when the
// handler has returned, one over the data directory's channel as soon as its turn begins, while the
// handler runs. Either way nothing else runs on the main thread, the exit included, until the
// handler returns, so it must leave the launch where it will be acted on even should the exit come
// next, when nothing more that it posts runs. A handler that throws is reported on standard error
// and its launch still counts as taken, so it must not throw.
using SecondLaunchHandler =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

// This process's own command line, read as bytes: arguments need not be valid text.
[[nodiscard]] std::vector<std::string> own_command_line();

// The bus name and object path an application identifier gives ("com.example.app" ->
// "com.example.app.SingleInstance", "/com/example/app/SingleInstance"); characters a bus name
// cannot hold become "_".
[[nodiscard]] std::string single_instance_bus_name(std::string_view identifier);
[[nodiscard]] std::string single_instance_object_path(std::string_view identifier);

// Called in a launch that handed itself to the running instance, just before it ends, with the
// process of the instance that took it when the bus or the data directory told it.
using HandedOverHandler = std::function<void(std::optional<pid_t> owner)>;

// The plugin. `init` claims the bus name (when there is a bus) and the data directory, or hands
// the launch over and ends the process with status 0 (status 1 when the running instance could not
// be reached). From the moment its exit is requested, the running instance refuses launches; it
// keeps the bus name and the data directory until its work is done, its writes into users' files
// included (`on_ended`), and lets both go then, so a restarted instance can claim them again. A
// launch it refuses tries again, within the hand-over's patience, and becomes the next instance
// once both are free; one kept waiting says why on standard error. A launch that was handed over
// runs `on_handed_over` (when given) before it ends with status 0.
[[nodiscard]] std::unique_ptr<Plugin> single_instance_plugin(SecondLaunchHandler on_second_launch,
                                                             HandedOverHandler on_handed_over = {});

}  // namespace wv
