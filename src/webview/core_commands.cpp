// The layer's own commands (kind "core"): window operations for the page's title bar and the
// slide show, events from one page to the others, and the application's identity. Each passes
// the admission hook before it runs.
#include <filesystem>

#include "common/try.h"
#include "webview/detail/app_internal.h"

namespace wv::detail {

namespace {

using nlohmann::json;

// The window a window command acts on: the one named by `label`, else the calling one.
[[nodiscard]] std::expected<Window, std::string> target_window(Call& call) {
  // The label is optional. When it is absent, the calling window's label, copied when the request
  // arrived, is used. A label that names no open window is answered with the window-not-open text.
  auto label = PV_TRY(call.arg<std::optional<std::string>>("label"));
  std::string wanted = label.value_or(call.window_label());
  if (auto window = call.app().window(wanted)) return *window;
  return std::unexpected(window_not_open_text(wanted));
}

// A window command without arguments of its own that answers null.
CommandHandler window_action(void (Window::*action)()) {
  // Wraps a Window member function pointer so each command without arguments below takes one line.
  // The target is resolved first, so an unknown label rejects the call before the member runs.
  return [action](Call& call) -> Answer {
    auto window = PV_TRY(target_window(call));
    (window.*action)();
    return json(nullptr);
  };
}

CommandHandler window_query(bool (Window::*query)() const) {
  return [query](Call& call) -> Answer {
    auto window = PV_TRY(target_window(call));
    // The bool result reaches the page as JSON true or false.
    return json((window.*query)());
  };
}

json monitor_json(const Monitor& monitor) {
  // A monitor without a name gives a null name. Position and size are nested objects, for example
  // {"x":0,"y":0} and {"width":1920,"height":1080}.
  return json{{"name", monitor.name ? json(*monitor.name) : json(nullptr)},
              {"position", {{"x", monitor.x}, {"y", monitor.y}}},
              {"size", {{"width", monitor.width}, {"height", monitor.height}}},
              {"scaleFactor", monitor.scale_factor}};
}

}  // namespace

void install_core_commands(AppCore& core) {
  // emplace leaves an existing key untouched, so a second registration under the same core name
  // would keep the first. Every core command is registered with Mode::at_once, so it runs on the
  // main thread, where the window operations belong.
  auto add = [&](const char* name, CommandHandler handler) {
    core.commands.emplace(std::make_pair(CommandKind::core, std::string(name)),
                          Command{Mode::at_once, std::move(handler)});
  };

  add("window.close", window_action(&Window::close));
  add("window.minimize", window_action(&Window::minimize));
  add("window.unminimize", window_action(&Window::unminimize));
  add("window.toggle_maximize", window_action(&Window::toggle_maximize));
  // The title bar's drag region asks for this one on a double click; it acts like the button.
  add("window.internal_toggle_maximize", window_action(&Window::toggle_maximize));
  add("window.set_focus", window_action(&Window::set_focus));
  add("window.start_dragging", window_action(&Window::start_dragging));
  add("window.is_maximized", window_query(&Window::is_maximized));
  add("window.is_minimized", window_query(&Window::is_minimized));
  add("window.is_fullscreen", window_query(&Window::is_fullscreen));
  add("window.is_focused", window_query(&Window::is_focused));
  add("window.is_visible", window_query(&Window::is_visible));
  add("window.set_fullscreen", [](Call& call) -> Answer {
    auto window = PV_TRY(target_window(call));
    auto on = PV_TRY(call.arg<bool>("fullscreen"));
    window.set_fullscreen(on);
    return json(nullptr);
  });
  add("window.set_always_on_top", [](Call& call) -> Answer {
    auto window = PV_TRY(target_window(call));
    auto on = PV_TRY(call.arg<bool>("alwaysOnTop"));
    window.set_always_on_top(on);
    return json(nullptr);
  });
  add("window.set_size", [](Call& call) -> Answer {
    auto window = PV_TRY(target_window(call));
    auto width = PV_TRY(call.arg<std::uint32_t>("width"));
    auto height = PV_TRY(call.arg<std::uint32_t>("height"));
    window.set_size(static_cast<int>(width), static_cast<int>(height));
    return json(nullptr);
  });
  add("window.set_position", [](Call& call) -> Answer {
    auto window = PV_TRY(target_window(call));
    // The coordinates are read as signed values, unlike the unsigned width and height above.
    auto x = PV_TRY(call.arg<std::int32_t>("x"));
    auto y = PV_TRY(call.arg<std::int32_t>("y"));
    window.set_position(x, y);
    return json(nullptr);
  });
  add("window.inner_size", [](Call& call) -> Answer {
    auto window = PV_TRY(target_window(call));
    // Answers an object rather than a pair, for example {"width":800,"height":600}.
    auto [width, height] = window.inner_size();
    return json{{"width", width}, {"height", height}};
  });
  add("window.outer_position", [](Call& call) -> Answer {
    auto window = PV_TRY(target_window(call));
    auto [x, y] = window.outer_position();
    return json{{"x", x}, {"y", y}};
  });
  add("window.current_monitor", [](Call& call) -> Answer {
    auto window = PV_TRY(target_window(call));
    auto monitor = window.current_monitor();
    // Answers null when the window reports no current monitor.
    return monitor ? monitor_json(*monitor) : json(nullptr);
  });
  add("window.available_monitors", [](Call& call) -> Answer {
    // Needs no target window; with no monitors the page gets an empty array.
    json out = json::array();
    for (const auto& monitor : call.app().available_monitors())
      out.push_back(monitor_json(monitor));
    return out;
  });
  add("window.labels",
      [](Call& call) -> Answer { return json(call.app().windows_view().labels()); });
  // Answers the caller's own label, read from the call, without looking the window up.
  add("window.current", [](Call& call) -> Answer { return json(call.window_label()); });

  add("event.emit", [](Call& call) -> Answer {
    auto event = PV_TRY(call.arg<std::string>("event"));
    // A missing payload is sent as null, and a failure of the emitter rejects the call with its
    // reason.
    auto payload = PV_TRY(call.arg<std::optional<json>>("payload"));
    PV_TRY(call.app().events().emit_all(event, payload.value_or(json(nullptr))));
    return json(nullptr);
  });
  add("event.emit_to", [](Call& call) -> Answer {
    auto target = PV_TRY(call.arg<std::string>("target"));
    auto event = PV_TRY(call.arg<std::string>("event"));
    auto payload = PV_TRY(call.arg<std::optional<json>>("payload"));
    PV_TRY(call.app().events().emit_to(target, event, payload.value_or(json(nullptr))));
    return json(nullptr);
  });

  add("path.resolve", [](Call& call) -> Answer {
    auto segments = PV_TRY(call.arg<std::vector<std::string>>("paths"));
    std::error_code error;
    auto cwd = std::filesystem::current_path(error);
    // The current directory is the base handed to resolve_segments; failing to read it rejects the
    // call with the system's message.
    if (error) return std::unexpected("could not read the current directory: " + error.message());
    return json(PV_TRY(resolve_segments(cwd.string(), segments)));
  });

  // Each identity command answers a plain JSON string.
  add("app.version", [](Call& call) -> Answer { return json(call.app().version()); });
  add("app.name", [](Call& call) -> Answer { return json(call.app().product_name()); });
  add("app.identifier", [](Call& call) -> Answer { return json(call.app().identifier()); });
}

}  // namespace wv::detail
