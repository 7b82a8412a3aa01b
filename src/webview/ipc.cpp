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

std::optional<std::uint64_t> named_body_length(std::string_view text) {
  std::uint64_t length = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, length);
  if (text.empty() || text.front() < '0' || text.front() > '9' || error != std::errc() ||
      stop != end)
    return std::nullopt;
  return length;
}

std::size_t body_reserve(std::uint64_t length) {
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

}  // namespace

bool sent_by_guard(std::string_view value) {
  const std::string& token = guard_token();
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
  // The page may replace any constructor, method or getter once this script has run, and may
  // hand over objects made in its other frames, or objects that only claim to be of a kind. So
  // the script keeps the engine's own functions from before the page ran and calls them through
  // Reflect.apply; it tells a body's kind by the engine's own getters and methods of that kind,
  // which refuse any other object whatever it claims to be and take one from any frame; and it
  // reads the address and each request option once, so what it judged is what the engine sends.
  // Whatever it cannot tell for certain is read into bytes first. The token of `kGuardHeader`
  // stays inside the script: it reaches the engine only in objects that run none of the page's
  // code as the engine reads them.
  static const std::string script = std::string(R"JS((() => {
  "use strict";
  const header = ")JS") + kBodyLengthHeader +
                                    R"JS(";
  const guardHeader = ")JS" + kGuardHeader +
                                    R"JS(";
  const token = ")JS" + guard_token() +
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
  const requestKeepalive = getter(Request.prototype, "keepalive");
  const requestBytes = Request.prototype.arrayBuffer;
  const PageRequest = Request;
  const PageHeaders = Headers;
  const { has: headersHas, set: headersSet, forEach: headersForEach } = Headers.prototype;
  const PageUrl = URL;
  const protocolOf = getter(URL.prototype, "protocol");
  const hrefOf = getter(URL.prototype, "href");
  const baseOf = getter(Node.prototype, "baseURI");
  const documentOf = getter(window, "document");
  const page = document;
  const encoder = new TextEncoder();
  const { encode } = TextEncoder.prototype;
  const slice = Array.prototype.slice;
  const { add: weakAdd, has: weakHas, delete: weakDelete } = WeakSet.prototype;
  const lower = String.prototype.toLowerCase;
  const reject = Promise.reject.bind(Promise);
  const Refusal = TypeError;
  const EngineTypeError = TypeError.prototype;

  // Whether `fn`, a getter or method of one kind of object, takes `value` as one of its kind.
  const is = (fn, value, args) => {
    try {
      apply(fn, value, args ?? []);
      return true;
    } catch {
      return false;
    }
  };
  // `address` resolved against the base address of `doc`: its absolute form and whether it is
  // one of the ipc scheme; undefined when it is no address.
  const resolve = (address, doc) => {
    try {
      const url = new PageUrl(address, apply(baseOf, doc, []));
      return { href: apply(hrefOf, url, []), ipc: apply(protocolOf, url, []) === "ipc:" };
    } catch {
      return undefined;
    }
  };
  // The document against which the engine's fetch resolves an address: that of the window it is
  // called on, or this document when it is called on none; undefined for anything else.
  const fetchDocument = (self) => {
    if (self === undefined || self === null) return page;
    try {
      return apply(documentOf, self, []);
    } catch {
      return undefined;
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
      // A DataView over a detached buffer has no length: its getter throws.
      const length = is(arrayLength, body) ? apply(arrayLength, body, []) : apply(dataViewLength, body, []);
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
  // `headers` marked as sent by this script, with the body's length, as a record without a
  // prototype: the engine reads a Headers object through its iterator, which the page can
  // replace, and reads a record through nothing of the page's.
  const marked = (headers, length) => {
    apply(headersSet, headers, [header, `${length}`]);
    apply(headersSet, headers, [guardHeader, token]);
    const record = create(null);
    apply(headersForEach, headers, [(value, name) => {
      record[name] = value;
    }]);
    return record;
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
    const doc = fetchDocument(this);
    const url = doc === undefined ? undefined : resolve(address, doc);
    const plain = init === undefined || init === null || typeof init === "object" || typeof init === "function";
    if (url === undefined || !url.ipc || !plain) return apply(pageFetch, this, [request ? input : address, init]);
    // The address goes as it was judged, whole, so that the engine resolves it no other way.
    const target = request ? input : url.href;
    let options;
    let headers;
    let told;
    try {
      options = optionsOf(init);
      headers = new PageHeaders(options.headers ?? (request ? apply(requestHeaders, input, []) : undefined));
      // A Request keeps its own body unless the options give another: null gives none.
      const own = request && (options.body === undefined || options.body === null);
      told = own ? undefined : held(options.body);
    } catch (error) {
      return reject(error);
    }
    if (told !== undefined) {
      if (told.type !== undefined && !apply(headersHas, headers, ["content-type"])) {
        apply(headersSet, headers, ["content-type", told.type]);
      }
      options.headers = marked(headers, told.length);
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
        // The engine cannot read form data that holds a Blob, and answers that with an error of
        // another kind than the TypeError of a failed stream.
        const stream = options.body === undefined || options.body === null
          ? getPrototypeOf(cause) === EngineTypeError : is(streamLocked, options.body);
        if (stream) throw new Refusal(streamFailed + describe(cause), { cause });
        throw new Refusal(refusal, { cause });
      }
      const length = apply(bufferLength, bytes, []);
      const method = apply(requestMethod, whole, []);
      const bodyless = method === "GET" || method === "HEAD";
      const resent = create(null);
      resent.method = method;
      resent.headers = marked(new PageHeaders(apply(requestHeaders, whole, [])), length);
      resent.body = bodyless ? undefined : bytes;
      resent.signal = apply(requestSignal, whole, []);
      resent.keepalive = apply(requestKeepalive, whole, []);
      resent.mode = whole.mode;
      resent.credentials = whole.credentials;
      resent.cache = whole.cache;
      resent.redirect = whole.redirect;
      resent.referrerPolicy = whole.referrerPolicy;
      return apply(pageFetch, self, [apply(requestUrl, whole, []), resent]);
    })();
  };

  // XMLHttpRequest sends at once, so it takes bytes and text only. The script names the length
  // of each body itself, and keeps a length that the page names out of the request. The engine
  // resolves an address against the document of the request's own frame, which this script
  // cannot tell for a request made in another frame, so the address goes resolved, as judged.
  const xhr = XMLHttpRequest.prototype;
  const { open, send, setRequestHeader } = xhr;
  const aimed = new WeakSet();
  const lengthName = apply(lower, header, []);
  const guardName = apply(lower, guardHeader, []);
  xhr.open = function (method, url) {
    const args = apply(slice, arguments, []);
    let ipc = false;
    if (args.length >= 2) {
      args[1] = `${url}`;
      const resolved = resolve(args[1], page);
      if (resolved !== undefined) {
        args[1] = resolved.href;
        ipc = resolved.ipc;
      }
    }
    if (ipc) apply(weakAdd, aimed, [this]);
    else apply(weakDelete, aimed, [this]);
    return apply(open, this, args);
  };
  xhr.setRequestHeader = function (name, value) {
    const text = `${name}`;
    if (apply(weakHas, aimed, [this])) {
      const named = apply(lower, text, []);
      if (named === lengthName || named === guardName) return;
    }
    return apply(setRequestHeader, this, [text, value]);
  };
  xhr.send = function (body) {
    if (!apply(weakHas, aimed, [this])) return apply(send, this, arguments);
    const told = held(body);
    if (told === undefined) throw new Refusal(refusal);
    apply(setRequestHeader, this, [header, `${told.length}`]);
    apply(setRequestHeader, this, [guardHeader, token]);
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
