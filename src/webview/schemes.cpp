// The custom schemes of every web view: `app` (the embedded front end), `ipc` (commands from the
// page) and whatever plugins register (the `asset` file scheme).
#include <cstdio>
#include <cstring>

#include "common/diagnostic.h"
#include "common/json_text.h"
#include "webview/detail/app_internal.h"

namespace wv::detail {

namespace {

std::string header_value(SoupMessageHeaders* headers, const char* name) {
  if (!headers) return {};
  const char* value = soup_message_headers_get_one(headers, name);
  return value ? value : "";
}

std::vector<std::pair<std::string, std::string>> all_headers(SoupMessageHeaders* headers) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!headers) return out;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) out.emplace_back(name, value);
  return out;
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& mime_type,
            const std::vector<std::pair<std::string, std::string>>& headers,
            std::vector<std::uint8_t> body) {
  gsize size = body.size();
  auto* owned = new std::vector<std::uint8_t>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), size,
      [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
  // The type and the CORS answer go into the header list too: without them the page sees no
  // type, or fetch rejects the answer of a cross-scheme request.
  SoupMessageHeaders* list = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(list, "Content-Type", mime_type.c_str());
  for (const auto& [name, value] : headers)
    soup_message_headers_append(list, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, list);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void refuse(WebKitURISchemeRequest* request, const char* why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, why);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// ---- app scheme ----------------------------------------------------------------------------

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string origin = header_value(webkit_uri_scheme_request_get_http_headers(request), "Origin");
  // The front end's files hold no secrets; the answer names the requesting page's origin so
  // that module scripts and workers load in windows whose document inherited another origin.
  if (origin.empty()) origin = kAppOrigin;
  AssetResponse response = serve_app_asset(core.assets, uri ? uri : "", origin);
  finish(request, response.status, response.mime_type, response.headers, std::move(response.body));
}

// ---- plugin schemes ------------------------------------------------------------------------

struct SchemeBinding {
  AppCore* core;
  std::string name;
};

void on_plugin_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& binding = *static_cast<SchemeBinding*>(data);
  auto found = binding.core->schemes.find(binding.name);
  if (found == binding.core->schemes.end()) {
    refuse(request, "no handler");
    return;
  }
  SchemeRequest scheme_request;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  scheme_request.uri = uri ? uri : "";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  scheme_request.method = method ? method : "GET";
  scheme_request.headers = all_headers(webkit_uri_scheme_request_get_http_headers(request));
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
    if (auto* window = static_cast<WindowCore*>(g_object_get_data(G_OBJECT(view), "wv-window")))
      scheme_request.window_label = window->label;
  App app(binding.core->self.lock());
  AssetResponse response;
  try {
    response = found->second(app, scheme_request);
  } catch (...) {
    response.status = 500;
    response.mime_type = "text/plain";
    std::string text = failure_text(std::current_exception());
    response.body.assign(text.begin(), text.end());
  }
  finish(request, response.status, response.mime_type, response.headers, std::move(response.body));
}

// ---- ipc scheme ----------------------------------------------------------------------------

}  // namespace

// One pending ipc request. It is answered exactly once: by the command's answer, when the
// program ends before that, or, when the command's holder drops it unanswered (a task that was
// cancelled at shutdown), with an error.
class Responder {
 public:
  Responder(AppCore& core, WebKitURISchemeRequest* request, std::string origin, std::string command)
      : core_(core),
        request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
        origin_(std::move(origin)),
        command_(std::move(command)) {}
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  ~Responder() {
    // First of all, so that the exit never reaches a responder that is going away.
    core_.pending_calls.lock()->erase(this);
    if (!answered_.exchange(true)) {
      std::string text = "command " + command_ + " ended without an answer";
      deliver(400, "application/json", to_bytes(json_write::compact(nlohmann::json(text))));
    }
    release();
  }

  // Makes the request one that the exit answers if nothing else has.
  static void track(const std::shared_ptr<Responder>& responder) {
    responder->core_.pending_calls.lock()->emplace(responder.get(), responder);
  }

  bool answer(Answer answer) {
    if (answered_.exchange(true)) return false;
    if (!answer) {
      deliver(400, "application/json",
              to_bytes(json_write::compact(nlohmann::json(std::move(answer.error())))));
    } else if (auto* bytes = std::get_if<Bytes>(&*answer)) {
      deliver(200, "application/octet-stream", std::move(*bytes));
    } else if (auto* record = std::get_if<nlohmann::ordered_json>(&*answer)) {
      deliver(200, "application/json", to_bytes(json_write::compact(*record)));
    } else {
      deliver(200, "application/json",
              to_bytes(json_write::compact(std::get<nlohmann::json>(*answer))));
    }
    return true;
  }

 private:
  static Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

  void deliver(int status, const char* mime_type, Bytes body) {
    WebKitURISchemeRequest* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Access-Control-Allow-Origin", origin_}};
    auto job = [request, status, mime = std::string(mime_type), headers,
                body = std::move(body)]() mutable {
      finish(request, status, mime, headers, std::move(body));
      g_object_unref(request);
    };
    if (App::on_main_thread()) {
      job();
    } else if (!core_.post(std::move(job))) {
      // The loop has stopped; nobody is left to read the answer.
      g_object_unref(request);
    }
  }

  void release() {
    WebKitURISchemeRequest* request = request_;
    if (App::on_main_thread()) {
      g_object_unref(request);
      return;
    }
    // WebKit objects are finalised on the main thread; once the loop has stopped the reference
    // is left to the end of the process.
    core_.post([request] { g_object_unref(request); });
  }

  AppCore& core_;
  WebKitURISchemeRequest* request_;
  std::string origin_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

namespace {

Bytes read_body(WebKitURISchemeRequest* request, std::size_t expected_size) {
  Bytes body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  body.reserve(expected_size);
  std::uint8_t buffer[65536];
  for (;;) {
    gssize got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (got <= 0) break;
    body.insert(body.end(), buffer, buffer + got);
  }
  g_object_unref(stream);
  return body;
}

// Reads the body of a call whose JSON arguments are wanted at once, decoding each piece as it
// comes out of WebKit's stream: the body is never held whole, and a document's bytes are the only
// large buffer the call makes. Answers how many bytes the body held.
std::size_t read_json_arguments(WebKitURISchemeRequest* request, std::size_t expected_size,
                                CallData& call) {
  ArgsStream arguments(call.command, expected_size);
  std::size_t read = 0;
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    char buffer[65536];
    for (;;) {
      gssize got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
      if (got <= 0) break;
      read += static_cast<std::size_t>(got);
      arguments.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    g_object_unref(stream);
  }
  std::call_once(call.args_once, [&] { call.args = std::move(arguments).finish(); });
  return read;
}

[[nodiscard]] Outcome run_handler(const Command& command, Call& call) {
  try {
    return command.handler(call);
  } catch (...) {
    return std::unexpected("command " + call.command() +
                           " failed: " + failure_text(std::current_exception()));
  }
}

bool is_json_type(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return g_ascii_strcasecmp(type.c_str(), "application/json") == 0;
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  std::string origin = header_value(headers, "Origin");
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* window =
      view ? static_cast<WindowCore*>(g_object_get_data(G_OBJECT(view), "wv-window")) : nullptr;
  const char* page_uri = view ? webkit_web_view_get_uri(view) : nullptr;
  // Commands are served only to the application's own pages: both the request's Origin and the
  // page the calling web view shows must be the application's (an about:blank document that a
  // page of the application opened and writes carries the application's origin). Anything else
  // gets no answer at all, and no command runs.
  bool own_page = page_uri && is_app_page(page_uri);
  if (!window || window->closing || !is_app_origin(origin) || !own_page) {
    diagnostic::line("webview",
                     "refused a command request from origin " +
                         (origin.empty() ? std::string("(none)") : diagnostic::address(origin)));
    refuse(request, "request refused");
    return;
  }

  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::strcmp(method, "OPTIONS") == 0) {
    std::string asked = header_value(headers, "Access-Control-Request-Headers");
    finish(request, 204, "text/plain",
           {{"Access-Control-Allow-Origin", origin},
            {"Access-Control-Allow-Methods", "POST"},
            {"Access-Control-Max-Age", "600"},
            {"Access-Control-Allow-Headers", asked.empty() ? "Content-Type" : asked}},
           {});
    return;
  }

  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto target = parse_ipc_uri(uri ? uri : "");
  auto responder = std::make_shared<Responder>(core, request, origin,
                                               target ? target->name : std::string(uri ? uri : ""));
  if (!target) {
    responder->answer(std::unexpected("unknown ipc address " + std::string(uri ? uri : "")));
    return;
  }
  auto found = core.commands.find(std::make_pair(target->kind, target->name));
  if (found == core.commands.end()) {
    responder->answer(std::unexpected(command_not_found_text(target->name)));
    return;
  }
  if (target->kind != CommandKind::app && core.admission) {
    auto admitted = core.admission({target->kind, target->name, window->label, origin});
    if (!admitted) {
      responder->answer(std::unexpected(admitted.error()));
      return;
    }
  }

  // Asking WebKit for a body that refers to a Blob stops the program, and only the sender can
  // tell such a body from bytes (see kBodyLengthHeader and kGuardHeader): a body is read only
  // when the layer's script sent the call and named its length. A GET or HEAD request carries no
  // body to read.
  if (!sent_by_guard(header_value(headers, kGuardHeader))) {
    responder->answer(std::unexpected(unguarded_call_text(target->name)));
    return;
  }
  const std::string length_text = header_value(headers, kBodyLengthHeader);
  const std::optional<std::uint64_t> named_length = named_body_length(length_text);
  const bool bodyless =
      method && (std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0);
  if (!bodyless && !named_length) {
    responder->answer(std::unexpected(unread_body_text(target->name)));
    return;
  }

  auto call_data = std::make_shared<CallData>(App(core.self.lock()));
  call_data->command = target->name;
  call_data->window_label = window->label;
  call_data->window_url = page_uri;
  for (const auto& live : core.live)
    if (live.get() == window) call_data->window = live;
  // The token stays with the layer: no command sees it.
  call_data->headers = all_headers(headers);
  std::erase_if(call_data->headers, [](const auto& h) {
    return g_ascii_strcasecmp(h.first.c_str(), kGuardHeader) == 0;
  });
  const std::size_t expected_size = body_reserve(named_length.value_or(0));
  call_data->raw = !is_json_type(header_value(headers, "Content-Type"));
  std::size_t read = 0;
  if (!call_data->raw && found->second.mode == Mode::at_once) {
    read = read_json_arguments(request, expected_size, *call_data);
  } else {
    call_data->body = read_body(request, expected_size);
    read = call_data->body.size();
    // A call without a body names no argument, whatever its type header says.
    if (call_data->raw && call_data->body.empty()) call_data->raw = false;
  }
  // A body whose bytes are not the ones its sender named lost its arguments on the way: the
  // command does not run on what is left.
  if (!bodyless && *named_length != read) {
    responder->answer(std::unexpected(body_length_mismatch_text(target->name, read, length_text)));
    return;
  }

  Responder::track(responder);
  call_data->responder = responder;
  const Command* command = &found->second;
  // The job holds the responder while the handler runs; a handler that answers later keeps it
  // through its `Completion` instead.
  auto job = [command, call_data, responder] {
    Call call(call_data);
    Outcome outcome = run_handler(*command, call);
    if (!outcome.later()) (void)responder->answer(std::move(outcome.answer()));
  };
  switch (command->mode) {
    case Mode::at_once:
      job();
      break;
    case Mode::task:
      if (!core.tasks->post(job)) responder->answer(std::unexpected(std::string(kTaskCancelled)));
      break;
    case Mode::blocking:
      if (!core.blocking->post(job))
        responder->answer(std::unexpected(std::string(kTaskCancelled)));
      break;
  }
}

}  // namespace

}  // namespace wv::detail

namespace wv {

bool Completion::answer(Answer answer) const {
  return responder_ && responder_->answer(std::move(answer));
}

}  // namespace wv

namespace wv::detail {

void AppCore::cancel_pending_calls() {
  std::vector<std::shared_ptr<Responder>> pending;
  {
    auto calls = pending_calls.lock();
    for (const auto& [raw, weak] : *calls)
      if (auto responder = weak.lock()) pending.push_back(std::move(responder));
  }
  for (const auto& responder : pending)
    (void)responder->answer(std::unexpected(std::string(kTaskCancelled)));
}

void register_schemes(AppCore& core, WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  auto secure = [&](const char* scheme) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  };
  webkit_web_context_register_uri_scheme(context, kAppScheme, on_app_request, &core, nullptr);
  secure(kAppScheme);
  webkit_web_context_register_uri_scheme(context, kIpcScheme, on_ipc_request, &core, nullptr);
  secure(kIpcScheme);
  for (const auto& [name, handler] : core.schemes) {
    auto* binding = new SchemeBinding{&core, name};
    webkit_web_context_register_uri_scheme(
        context, name.c_str(), on_plugin_request, binding,
        [](gpointer data) { delete static_cast<SchemeBinding*>(data); });
    secure(name.c_str());
  }
}

}  // namespace wv::detail
