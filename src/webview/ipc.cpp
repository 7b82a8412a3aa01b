#include "webview/ipc.h"

#include <cstdint>

#include "common/json_text.h"
#include "common/percent.h"
#include "webview/assets.h"

namespace wv {

std::optional<IpcTarget> parse_ipc_uri(std::string_view uri) {
  constexpr std::string_view prefix = "ipc://localhost/";
  if (!uri.starts_with(prefix)) return std::nullopt;
  uri.remove_prefix(prefix.size());
  uri = uri.substr(0, uri.find_first_of("?#"));
  auto slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view kind = uri.substr(0, slash);
  std::string name = percent::decode_lenient(uri.substr(slash + 1));
  if (name.empty()) return std::nullopt;
  if (kind == "app") return IpcTarget{CommandKind::app, std::move(name)};
  if (kind == "core") return IpcTarget{CommandKind::core, std::move(name)};
  if (kind == "plugin") return IpcTarget{CommandKind::plugin, std::move(name)};
  return std::nullopt;
}

bool is_app_origin(std::string_view origin) {
  return origin == "app://localhost" || origin == "app://localhost/";
}

bool is_app_uri(std::string_view uri) {
  constexpr std::string_view origin = "app://localhost";
  if (!uri.starts_with(origin)) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
         uri[origin.size()] == '#';
}

bool is_about_document(std::string_view uri) {
  constexpr std::string_view scheme = "about:";
  if (!uri.starts_with(scheme)) return false;
  std::string_view path = uri.substr(scheme.size());
  path = path.substr(0, path.find_first_of("?#"));
  return path == "blank" || path == "srcdoc";
}

bool is_app_page(std::string_view page_uri) {
  return is_app_uri(page_uri) || is_about_document(page_uri);
}

bool may_navigate(NavigationRule rule, std::string_view uri) {
  switch (rule) {
    case NavigationRule::anywhere:
      return true;
    case NavigationRule::app_origin:
      return is_app_page(uri);
    case NavigationRule::initial_page:
      return is_about_document(uri);
  }
  return false;
}

bool may_hear_events(const AdmissionHook& admission, std::string_view window_label,
                     std::string_view page_uri) {
  if (!is_app_page(page_uri)) return false;
  if (!admission) return true;
  return admission({CommandKind::core, kListenCommand, std::string(window_label), kAppOrigin})
      .has_value();
}

std::string event_script(std::string_view event, const std::string& payload_json) {
  std::string name = json_write::compact(nlohmann::json(std::string(event)));
  std::string out = "(function(){var r=window.";
  out += kEventReceiver;
  out += ";if(typeof r!=='function')return false;try{r(";
  out += name;
  out += ',';
  out += payload_json;
  out += ");}catch(e){console.error(e);}return true;})();";
  return out;
}

std::size_t body_reserve(std::string_view length_text) {
  if (length_text.empty() || length_text.size() > 20) return 0;
  std::uint64_t length = 0;
  for (char c : length_text) {
    if (c < '0' || c > '9') return 0;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
    if (length > kMaxBodyReserve) return kMaxBodyReserve;
  }
  return static_cast<std::size_t>(length);
}

std::string command_not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

}  // namespace wv
