/*
 * Holds the pure helpers of the page-to-native wire. They parse ipc command addresses, tell the
 * application's own origin and pages apart, and apply the navigation and event rules. They also
 * build the event delivery script, read the body-length header and build the refusal texts. One
 * per-process guard token is made lazily by `guard_token`; `body_guard_script` writes it into the
 * page script and `sent_by_guard` compares against it, so the two always agree within a process.
 */
#include "webview/ipc.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "common/diagnostic.h"
#include "common/hex.h"
#include "common/json_text.h"
#include "common/percent.h"
#include "common/random.h"
#include "webview/assets.h"
#include "webview/body_guard_js.h"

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

// "about:blank?x" and "about:srcdoc#f" count; "about:blankx" and "about:config" do not.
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
  // Reached only for a value outside the three enumerators, which is refused.
  return false;
}

// The admission hook is asked as if the window called `event.listen` from the application's
// origin; only the page address itself is checked against that origin here.
bool may_hear_events(const AdmissionHook& admission, std::string_view window_label,
                     std::string_view page_uri) {
  if (!is_app_page(page_uri)) return false;
  if (!admission) return true;
  return admission({CommandKind::core, kListenCommand, std::string(window_label), kAppOrigin})
      .has_value();
}

// Example: event "tick" with payload "1" gives a call r("tick",1). The name is JSON-escaped here,
// while `payload_json` is inserted as given. A receiver that throws is logged to the console and
// still counts as true.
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

std::optional<std::uint64_t> named_body_length(std::string_view text) {
  std::uint64_t length = 0;
  const char* end = text.data() + text.size();
  // The first-digit check refuses empty, signed or space-led values; `stop != end` refuses
  // trailing text such as "12 "; a value over 2^64 - 1 fails with a range error. "007" reads as 7.
  auto [stop, error] = std::from_chars(text.data(), end, length);
  if (text.empty() || text.front() < '0' || text.front() > '9' || error != std::errc() ||
      stop != end)
    return std::nullopt;
  return length;
}

std::size_t body_reserve(std::uint64_t length) {
  // Example: a named length of 1 GiB reserves 512 MiB; a named 10 bytes reserves 10.
  return static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxBodyReserve));
}

std::string unread_body_text(std::string_view name) {
  return "command " + std::string(name) + " was not run: its body names no length in " +
         kBodyLengthHeader + " (send bytes or text; read a Blob or form data into bytes first)";
}

std::string body_length_mismatch_text(std::string_view name, std::size_t read,
                                      std::string_view named) {
  return "command " + std::string(name) + " was not run: its body holds " + std::to_string(read) +
         " bytes where " + kBodyLengthHeader + " names " + std::string(named);
}

namespace {

// The token of `kGuardHeader`, made on first use; empty when the system gave no random bytes, in
// which case no call counts as sent by the layer's script.
const std::string& guard_token() {
  // Made once on first call; later calls return the same string, empty included.
  static const std::string token = [] {
    std::array<std::uint8_t, 16> bytes{};
    if (!random_bytes::fill(bytes)) {
      diagnostic::line("webview", "no random bytes for the page's call token: no command will run");
      return std::string();
    }
    return hex::encode(bytes);
  }();
  return token;
}

// Writes `value` as a string literal in place of the placeholder "@<name>@" of the guard's source.
void fill_in(std::string& script, std::string_view name, std::string_view value) {
  // Replaces only the first occurrence, quotes included, with a JSON string literal; a source that
  // lacks the placeholder is left unchanged.
  const std::string placeholder = "\"@" + std::string(name) + "@\"";
  if (auto at = script.find(placeholder); at != std::string::npos)
    script.replace(at, placeholder.size(), json_write::compact(nlohmann::json(std::string(value))));
}

}  // namespace

bool sent_by_guard(std::string_view value) {
  const std::string& token = guard_token();
  // An empty token refuses every value, an empty header included; a length mismatch returns early,
  // which reveals only the length.
  if (token.empty() || value.size() != token.size()) return false;
  // Every byte is compared, so the time taken tells nothing of how much of a guess was right.
  unsigned char differs = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    differs |= static_cast<unsigned char>(value[i] ^ token[i]);
  return differs == 0;
}

std::string unguarded_call_text(std::string_view name) {
  return "command " + std::string(name) +
         " was not run: it was not sent by a page's own fetch or XMLHttpRequest (a worker, or a "
         "frame that has not loaded its page yet, cannot call commands; call from the page)";
}

std::string_view body_guard_script() {
  // Built once from the source with each placeholder filled, so the token it carries is the one
  // `sent_by_guard` expects.
  static const std::string script = [] {
    std::string text(kBodyGuardSource);
    fill_in(text, "BODY_LENGTH_HEADER", kBodyLengthHeader);
    fill_in(text, "GUARD_HEADER", kGuardHeader);
    fill_in(text, "GUARD_TOKEN", guard_token());
    fill_in(text, "STREAM_FAILED_TEXT", kStreamFailedText);
    fill_in(text, "UNGUARDED_FRAME_TEXT", kUnguardedFrameText);
    return text;
  }();
  return script;
}

std::string command_not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

}  // namespace wv
