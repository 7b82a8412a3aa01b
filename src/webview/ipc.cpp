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

bool names_length_of(std::string_view length, std::size_t read) {
  if (!names_body_length(length)) return false;
  while (length.size() > 1 && length.front() == '0') length.remove_prefix(1);
  return length == std::to_string(read);
}

std::string body_length_mismatch_text(std::string_view name, std::size_t read,
                                      std::string_view named) {
  return "command " + std::string(name) + " was not run: its body holds " + std::to_string(read) +
         " bytes where " + kBodyLengthHeader + " names " + std::string(named);
}

std::string_view body_guard_script() {
  // The page may replace any constructor, method or getter once this script has run, and may
  // hand over objects made in its other frames, or objects that only claim to be of a kind. So
  // the script keeps the engine's own functions from before the page ran and calls them through
  // Reflect.apply; it tells a body's kind by the engine's own getters and methods of that kind,
  // which refuse any other object whatever it claims to be and take one from any frame; and it
  // reads the address and each request option once, so what it judged is what the engine sends.
  // Whatever it cannot tell for certain is read into bytes first.
  static const std::string script = std::string(R"JS((() => {
  "use strict";
  const header = ")JS") + kBodyLengthHeader +
                                    R"JS(";
  const refusal = "a request to the ipc scheme takes bytes or text: read a Blob or form data into an ArrayBuffer first";
  const streamFailed = ")JS" + kStreamFailedText +
                                    R"JS(";
  const { apply } = Reflect;
  const { create, getOwnPropertyDescriptor, getPrototypeOf } = Object;
  const getter = (proto, name) => getOwnPropertyDescriptor(proto, name).get;
  const bufferLength = getter(ArrayBuffer.prototype, "byteLength");
  const arrayLength = getter(getPrototypeOf(Uint8Array.prototype), "byteLength");
  const dataViewLength = getter(DataView.prototype, "byteLength");
  const { isView } = ArrayBuffer;
  const paramsText = URLSearchParams.prototype.toString;
  const streamLocked = getter(ReadableStream.prototype, "locked");
  const requestUrl = getter(Request.prototype, "url");
  const requestMethod = getter(Request.prototype, "method");
  const requestHeaders = getter(Request.prototype, "headers");
  const requestSignal = getter(Request.prototype, "signal");
  const requestBytes = Request.prototype.arrayBuffer;
  const PageRequest = Request;
  const PageHeaders = Headers;
  const { has: headersHas, set: headersSet } = Headers.prototype;
  const PageUrl = URL;
  const protocolOf = getter(URL.prototype, "protocol");
  const baseOf = getter(Node.prototype, "baseURI");
  const page = document;
  const encoder = new TextEncoder();
  const { encode } = TextEncoder.prototype;
  const slice = Array.prototype.slice;
  const { add: weakAdd, has: weakHas, delete: weakDelete } = WeakSet.prototype;
  const lower = String.prototype.toLowerCase;
  const reject = Promise.reject.bind(Promise);
  const Refusal = TypeError;

  // Whether `fn`, a getter or method of one kind of object, takes `value` as one of its kind.
  const is = (fn, value, args) => {
    try {
      apply(fn, value, args ?? []);
      return true;
    } catch {
      return false;
    }
  };
  const toIpc = (address) => {
    try {
      return apply(protocolOf, new PageUrl(address, apply(baseOf, page, [])), []) === "ipc:";
    } catch {
      return false;
    }
  };
  // What the engine sends for a body that holds its bytes or text: the body to send, its length
  // in bytes and the type the engine would give it; undefined for any other body (a Blob, a File,
  // form data or a stream, which the engine sends by reference, or an object it converts).
  const held = (body) => {
    if (body === undefined || body === null) return { body, length: 0, type: undefined };
    if (typeof body === "string") {
      const bytes = apply(encode, encoder, [body]);
      return { body: bytes, length: apply(arrayLength, bytes, []), type: "text/plain;charset=UTF-8" };
    }
    if (is(paramsText, body)) {
      const bytes = apply(encode, encoder, [apply(paramsText, body, [])]);
      return {
        body: bytes,
        length: apply(arrayLength, bytes, []),
        type: "application/x-www-form-urlencoded;charset=UTF-8",
      };
    }
    if (apply(isView, ArrayBuffer, [body])) {
      const length = is(dataViewLength, body) ? apply(dataViewLength, body, []) : apply(arrayLength, body, []);
      return { body, length, type: undefined };
    }
    if (is(bufferLength, body)) return { body, length: apply(bufferLength, body, []), type: undefined };
    return undefined;
  };
  // The engine rejects the read of a failed stream with a TypeError whose message is the text of
  // the stream's own error.
  const describe = (cause) => {
    try {
      const text = cause?.message;
      return typeof text === "string" ? text : `${cause}`;
    } catch {
      return "an error without a text";
    }
  };

  // The members of a fetch's options, each read once into an object without a prototype.
  const members = ["body", "cache", "credentials", "duplex", "headers", "integrity", "keepalive",
    "method", "mode", "priority", "redirect", "referrer", "referrerPolicy", "signal", "window"];
  const optionsOf = (init) => {
    const options = create(null);
    if (init === undefined || init === null) return options;
    for (let i = 0; i < members.length; i++) {
      const value = init[members[i]];
      if (value !== undefined) options[members[i]] = value;
    }
    return options;
  };

  const pageFetch = window.fetch;
  window.fetch = function fetch(input, init) {
    let request;
    let address;
    try {
      request = is(requestUrl, input);
      address = request ? apply(requestUrl, input, []) : `${input}`;
    } catch (error) {
      return reject(error);
    }
    const target = request ? input : address;
    const plain = init === undefined || init === null || typeof init === "object" || typeof init === "function";
    if (!toIpc(address) || !plain) return apply(pageFetch, this, [target, init]);
    let options;
    let headers;
    try {
      options = optionsOf(init);
      headers = new PageHeaders(options.headers ?? (request ? apply(requestHeaders, input, []) : undefined));
    } catch (error) {
      return reject(error);
    }
    const told = request && options.body === undefined ? undefined : held(options.body);
    if (told !== undefined) {
      if (told.type !== undefined && !apply(headersHas, headers, ["content-type"])) {
        apply(headersSet, headers, ["content-type", told.type]);
      }
      apply(headersSet, headers, [header, `${told.length}`]);
      options.headers = headers;
      options.body = told.body;
      return apply(pageFetch, this, [target, options]);
    }
    const self = this;
    return (async () => {
      const whole = new PageRequest(target, options);
      let bytes;
      try {
        bytes = await apply(requestBytes, whole, []);
      } catch (cause) {
        if (is(streamLocked, options.body)) throw new Refusal(streamFailed + describe(cause), { cause });
        // The engine cannot read form data that holds a Blob either.
        throw new Refusal(refusal, { cause });
      }
      const length = apply(bufferLength, bytes, []);
      const sent = new PageHeaders(apply(requestHeaders, whole, []));
      apply(headersSet, sent, [header, `${length}`]);
      const method = apply(requestMethod, whole, []);
      const bodyless = method === "GET" || method === "HEAD";
      const resent = create(null);
      resent.method = method;
      resent.headers = sent;
      resent.body = bodyless ? undefined : bytes;
      resent.signal = apply(requestSignal, whole, []);
      resent.mode = whole.mode;
      resent.credentials = whole.credentials;
      resent.cache = whole.cache;
      resent.redirect = whole.redirect;
      resent.referrerPolicy = whole.referrerPolicy;
      return apply(pageFetch, self, [apply(requestUrl, whole, []), resent]);
    })();
  };

  // XMLHttpRequest sends at once, so it takes bytes and text only. The script names the length
  // of each body itself, and keeps a length that the page names out of the request.
  const xhr = XMLHttpRequest.prototype;
  const { open, send, setRequestHeader } = xhr;
  const aimed = new WeakSet();
  const headerName = apply(lower, header, []);
  xhr.open = function (method, url) {
    const args = apply(slice, arguments, []);
    if (args.length >= 2) args[1] = `${url}`;
    if (args.length >= 2 && toIpc(args[1])) apply(weakAdd, aimed, [this]);
    else apply(weakDelete, aimed, [this]);
    return apply(open, this, args);
  };
  xhr.setRequestHeader = function (name, value) {
    const text = `${name}`;
    if (apply(weakHas, aimed, [this]) && apply(lower, text, []) === headerName) return;
    return apply(setRequestHeader, this, [text, value]);
  };
  xhr.send = function (body) {
    if (!apply(weakHas, aimed, [this])) return apply(send, this, arguments);
    const told = held(body);
    if (told === undefined) throw new Refusal(refusal);
    apply(setRequestHeader, this, [header, `${told.length}`]);
    return apply(send, this, [body]);
  };
})();
)JS";
  return script;
}

std::string command_not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

}  // namespace wv
