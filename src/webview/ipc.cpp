#include "webview/ipc.h"

#include <algorithm>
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

bool names_body_length(std::string_view length) {
  return !length.empty() && length.size() <= 20 &&
         std::ranges::all_of(length, [](char c) { return c >= '0' && c <= '9'; });
}

std::size_t body_reserve(std::string_view length_text) {
  if (!names_body_length(length_text)) return 0;
  std::uint64_t length = 0;
  for (char c : length_text) {
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
    if (length > kMaxBodyReserve) return kMaxBodyReserve;
  }
  return static_cast<std::size_t>(length);
}

std::string unread_body_text(std::string_view name) {
  return "command " + std::string(name) + " was not run: its body names no length in " +
         kBodyLengthHeader + " (send bytes or text; read a Blob or form data into bytes first)";
}

std::string_view body_guard_script() {
  // Frames and pop-ups of a page may hand their objects to each other, so types are told by
  // their tags rather than by the constructors of this document.
  static const std::string script = std::string(R"JS((() => {
  "use strict";
  const header = ")JS") + kBodyLengthHeader +
                                    R"JS(";
  const refusal = "a request to the ipc scheme takes bytes or text: read a Blob or form data into an ArrayBuffer first";
  const tag = (value) => Object.prototype.toString.call(value);
  const toIpc = (url) => {
    try {
      return new URL(String(url), document.baseURI).protocol === "ipc:";
    } catch {
      return false;
    }
  };
  // The length of a body that the engine sends as the bytes or text it holds; undefined for one
  // that it sends by reference (a Blob, a File, form data) or converts itself.
  const lengthOf = (body) => {
    if (body === undefined || body === null) return 0;
    if (typeof body === "string") return body.length;
    if (ArrayBuffer.isView(body) || tag(body) === "[object ArrayBuffer]") return body.byteLength;
    if (tag(body) === "[object URLSearchParams]") return String(body).length;
    return undefined;
  };

  const pageFetch = window.fetch;
  window.fetch = function fetch(input, init) {
    const request = tag(input) === "[object Request]";
    if (!toIpc(request ? input.url : input)) return pageFetch.apply(this, arguments);
    const length = request && init?.body === undefined ? undefined : lengthOf(init?.body);
    if (length !== undefined) {
      const headers = new Headers(init?.headers ?? (request ? input.headers : undefined));
      if (!headers.has(header)) headers.set(header, String(length));
      return pageFetch.call(this, input, { ...init, headers });
    }
    return (async () => {
      const whole = new Request(input, init);
      let bytes;
      try {
        bytes = await whole.arrayBuffer();
      } catch (cause) {
        // The engine cannot read form data that holds a Blob either.
        throw new TypeError(refusal, { cause });
      }
      const headers = new Headers(whole.headers);
      headers.set(header, String(bytes.byteLength));
      const bodyless = whole.method === "GET" || whole.method === "HEAD";
      return pageFetch.call(this, whole.url, {
        method: whole.method, headers, body: bodyless ? undefined : bytes, signal: whole.signal,
        mode: whole.mode, credentials: whole.credentials, cache: whole.cache,
        redirect: whole.redirect, referrerPolicy: whole.referrerPolicy,
      });
    })();
  };

  const xhr = XMLHttpRequest.prototype;
  const { open, send, setRequestHeader } = xhr;
  const aimed = new WeakSet();
  const named = new WeakSet();
  xhr.open = function (method, url) {
    named.delete(this);
    if (toIpc(url)) aimed.add(this);
    else aimed.delete(this);
    return open.apply(this, arguments);
  };
  xhr.setRequestHeader = function (name) {
    if (String(name).toLowerCase() === header.toLowerCase()) named.add(this);
    return setRequestHeader.apply(this, arguments);
  };
  xhr.send = function (body) {
    if (!aimed.has(this)) return send.apply(this, arguments);
    const length = lengthOf(body);
    if (length === undefined) throw new TypeError(refusal);
    if (!named.has(this)) setRequestHeader.call(this, header, String(length));
    return send.call(this, body);
  };
})();
)JS";
  return script;
}

std::string command_not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

}  // namespace wv
