#include "client/mcp_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ext/stdio_sync_filebuf.h>
#include <istream>
#include <map>
#include <streambuf>
#include <system_error>
#include <utility>
#include <vector>

#include "client/mcp_tools.h"
#include "client/reach.h"
#include "common/fd.h"
#include "common/json_text.h"
#include "common/os_error.h"
#include "common/try.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace mcp_server {
namespace {

using nlohmann::json;

constexpr std::string_view kLatestProtocol = "2025-11-25";
constexpr std::string_view kOlderProtocol = "2025-06-18";
constexpr std::string_view kServerVersion = "0.1.75";
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInvalidRequest = -32600;
constexpr int kParseError = -32700;

constexpr std::string_view kInstructions =
    "Use Penvora to open, read, edit, create and export local documents, including Word/DOCX, "
    "PowerPoint/PPTX, Excel/XLSX, PDF, Markdown/MD and VSDX when registered by this build. Call "
    "vureri_status first to discover supported formats and tabs. If the user supplies a file path, "
    "call vureri_open even when no tabs are open; do not stop at an empty tab list. For a blank "
    "document use vureri_new with a writable registered format. To start from a template, call "
    "vureri_templates, choose a suitable item, then call vureri_new_from_template with its format, "
    "id "
    "and locale; save the result with vureri_save_as. After opening, use the returned tab id, wait "
    "for "
    "its surface to be ready, and call vureri_manifest to discover its actual read/edit "
    "capabilities. "
    "Preview-only formats may open without supporting edits.";

// The member `key` of `value` when `value` is an object holding a non-blank string there,
// trimmed.
std::optional<std::string> trimmed_string(const json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = unicode::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

json text_content(std::string text) {
  return json::array({{{"type", "text"}, {"text", std::move(text)}}});
}

std::string pretty_text(const json& value) {
  try {
    return json_write::pretty(value);
  } catch (const std::exception&) {
    return "the app returned something unprintable";
  }
}

// The tool result that carries an answer of the desktop program.
json answer_result(const json& id, const cli_protocol::Response& answer) {
  if (answer.ok) {
    json data = answer.data ? *answer.data : json(nullptr);
    json tool = {{"content", text_content(pretty_text(data))}, {"isError", false}};
    // MCP clients accept only an object as structured content and reject the whole result for
    // anything else, so other data travels in the text alone.
    if (data.is_object()) tool["structuredContent"] = std::move(data);
    return result(id, std::move(tool));
  }
  json envelope = {{"ok", false},
                   {"error", answer.error ? cli_protocol::response_error_to_json(*answer.error)
                                          : json(nullptr)}};
  json tool = {{"content", text_content(pretty_text(envelope))},
               {"isError", true},
               {"structuredContent", envelope}};
  return result(id, std::move(tool));
}

json dispatch(ServerState& state, const Desktop& desktop, const std::string& method, const json& id,
              const json* params, std::ostream& diagnostics) {
  if (method == "initialize") return initialize(state, desktop, id, params, diagnostics);
  if (method == "ping") return result(id, json::object());
  if (method == "tools/list") return result(id, {{"tools", tools()}});
  if (method == "tools/call") return call_tool(state, desktop, id, params, diagnostics);
  return error(id, kMethodNotFound, "Method not found: " + method);
}

bool is_blank(std::string_view line) {
  return unicode::trim(line).empty();
}

// The longest line read as a message: the longest the desktop program could take as a request at
// all. A longer line is never held whole; it is answered for its id when that can be found.
constexpr std::size_t kMaxLine = cli_protocol::max_frame_bytes;
// Standard input is read in pieces of this size.
constexpr std::size_t kReadPiece = 64 * 1024;

// What a refused line is looked at for: the id to answer, and the members that tell a request
// from an answer of the client's.
json_text::MemberPicker request_members() {
  return json_text::MemberPicker({"id", "method", "result", "error"}, kMaxLine);
}

json_text::MemberPicker request_members_of(std::string_view line) {
  json_text::MemberPicker picker = request_members();
  picker.feed(line);
  return picker;
}

// The request id as the client wrote it, when `line` has one.
std::optional<std::string> id_text(std::string_view line) {
  json_text::MemberPicker picker({"id"}, kMaxLine);
  picker.feed(line);
  auto members = picker.members();
  if (!members || !members->contains("id")) return std::nullopt;
  return members->at("id");
}

// A reply as one line. Its "id" is the request's own text for it where that is a number or a
// string: a client matches answers to requests by the id it sent, and an integer past 64 bits or
// an escape in a string would not survive being read into a value and written again.
std::string reply_line(const json& reply, std::optional<std::string_view> id) {
  if (!id || id->empty() || id->front() == '[' || id->front() == '{')
    return json_write::compact(reply);
  std::string out = "{";
  for (auto member = reply.begin(); member != reply.end(); ++member) {
    if (out.size() > 1) out += ',';
    out += json_write::compact(json(member.key()));
    out += ':';
    out += member.key() == "id" ? std::string(*id) : json_write::compact(member.value());
  }
  out += '}';
  return out;
}

// Whether the text of an id is a JSON value as it stands: one the reader takes, or a number that
// it refuses only because no double holds it, so that the client finds the id it wrote.
bool keeps_as_written(std::string_view id, const std::expected<json, json_text::Error>& value) {
  if (value) return true;
  const json_text::Error& refusal = value.error();
  // The reader stops at the last byte of a number it refuses for its range; one that stops
  // earlier was refused for what followed the number.
  return refusal.message == json_text::kOutOfRange && refusal.line == 1 &&
         refusal.column == id.size();
}

// A line that is refused before it is read still gets one answer when an id can be found around
// the refusal, so that the client is not left waiting for one until its own time-out. As for a
// line that is read, an id without a method makes a request unless a result or an error makes it
// an answer of the client's; a result or an error whose value is cut off still does, since the
// client would take a reply for the answer to a request of its own with that id. An id whose
// text is no JSON value, or holds bytes that are not UTF-8 (so that no reply could give back the
// id that was sent), cannot be told, and JSON-RPC answers such a request with a null id.
std::optional<std::string> refuse_request(const json_text::MemberPicker& picker,
                                          std::string_view reason) {
  const auto members = picker.members();
  if (!members || !members->contains("id")) return std::nullopt;
  if (!members->contains("method") && (picker.named("result") || picker.named("error")))
    return std::nullopt;
  const std::string& id = members->at("id");
  const auto id_value = json_text::parse(id);
  const bool told = utf8::valid(id) && keeps_as_written(id, id_value);
  const json refusal = error(told && id_value ? *id_value : json(nullptr), kParseError,
                             "Parse error: " + std::string(reason));
  return reply_line(refusal, told ? std::optional<std::string_view>(id) : std::nullopt);
}

// A line that is not UTF-8 is not JSON text at all, but when a request id stands among its valid
// bytes, the client is told so.
std::optional<std::string> refuse_invalid_utf8(std::string_view line, std::ostream& diagnostics) {
  diagnostics << "mcp: unreadable message (the line is not valid UTF-8)\n" << std::flush;
  return refuse_request(request_members_of(line), "the message is not valid UTF-8");
}

// A line too long to be a request is refused without being read; `picker` has seen all of it.
std::optional<std::string> refuse_too_long(const json_text::MemberPicker& picker,
                                           std::ostream& diagnostics) {
  const std::string limit = std::to_string(kMaxLine);
  diagnostics << "mcp: unreadable message (the line is longer than " << limit << " bytes)\n"
              << std::flush;
  return refuse_request(picker, "the message is longer than " + limit + " bytes");
}

// How `next_line` found the next line.
enum class LineRead { held, too_long, ended };

// Reads the next line of `in` through `piece`. A line of at most kMaxLine bytes (a carriage return
// before its line feed not counted) is held in `line`; a longer one is only passed to `picker`,
// piece by piece, so that what it costs does not grow with its length.
std::expected<LineRead, std::string> next_line(std::istream& in, std::string& line,
                                               std::vector<char>& piece,
                                               json_text::MemberPicker& picker) {
  line.clear();
  bool any = false;
  bool too_long = false;
  while (true) {
    errno = 0;
    in.getline(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (in.bad())
      return std::unexpected("could not read standard input: " +
                             os_error::text(errno ? errno : EIO));
    const auto count = static_cast<std::size_t>(in.gcount());
    const bool ended = in.eof();
    // Without the end of input, a failure means the piece filled up before the line ended.
    const bool filled = !ended && in.fail();
    // A line feed that ended the line is counted but not stored.
    const std::string_view bytes(piece.data(), ended || filled ? count : count - 1);
    any = any || count > 0;
    if (!too_long && line.size() + bytes.size() > kMaxLine + 1) {
      too_long = true;
      picker.feed(line);
      line.clear();
    }
    if (too_long)
      picker.feed(bytes);
    else
      line.append(bytes);
    if (!filled) break;
    in.clear();
  }
  if (!any) return LineRead::ended;
  if (too_long) return LineRead::too_long;
  if (line.ends_with('\r')) line.pop_back();
  if (line.size() <= kMaxLine) return LineRead::held;
  picker.feed(line);
  return LineRead::too_long;
}

// Standard input as a stream buffer over its descriptor. The process that started the server may
// share that pipe with its own event loop and leave it non-blocking; the server then waits for
// input as it would on a blocking pipe rather than taking "nothing yet" for a failure.
class InputBuffer : public std::streambuf {
 public:
  explicit InputBuffer(int descriptor) : descriptor_(descriptor), buffer_(kReadPiece) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto got = fd::read_some(descriptor_, buffer_);
    if (!got) {
      // The stream takes a throwing buffer as a failure of its own (badbit); errno carries the
      // reason to the loop, which words it.
      std::system_error failure(got.error(), std::generic_category());
      errno = got.error();
      throw failure;
    }
    if (*got == 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + *got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int descriptor_;
  std::vector<char> buffer_;
};

// Standard output as a stream buffer over its descriptor: a reply is collected and written whole
// at each flush, waiting while a non-blocking pipe is full, as for standard input.
class OutputBuffer : public std::streambuf {
 public:
  explicit OutputBuffer(int descriptor) : descriptor_(descriptor) {}

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) pending_ += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    pending_.append(bytes, static_cast<std::size_t>(count));
    return count;
  }
  int sync() override {
    auto written = fd::write_all_waiting(descriptor_, pending_);
    pending_.clear();
    if (written) return 0;
    errno = written.error();
    return -1;
  }

 private:
  int descriptor_;
  std::string pending_;
};

}  // namespace

json result(const json& id, json value) {
  return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(value)}};
}

json error(const json& id, int code, std::string_view message) {
  return {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

json tool_text(const json& id, std::string_view text) {
  return result(id, {{"content", text_content(std::string(text))}, {"isError", true}});
}

void announce(ServerState& state, const Desktop& desktop, std::ostream& diagnostics) {
  if (state.announced) return;
  auto outcome = desktop.hello(state.client);
  if (!outcome) return;
  if (!*outcome) {
    diagnostics << "mcp: could not announce this client to the app (" << outcome->error() << ")\n"
                << std::flush;
    return;
  }
  // A refusal is not reported: the next initialize or tool call simply announces again.
  if ((*outcome)->ok) state.announced = true;
}

json initialize(ServerState& state, const Desktop& desktop, const json& id, const json* params,
                std::ostream& diagnostics) {
  std::string_view version = kLatestProtocol;
  if (params && params->is_object()) {
    auto asked = params->find("protocolVersion");
    if (asked != params->end() && asked->is_string() && *asked == kOlderProtocol)
      version = kOlderProtocol;
    auto info = params->find("clientInfo");
    if (info != params->end()) {
      if (auto name = trimmed_string(*info, "name")) {
        cli_protocol::ClientIdentity client;
        client.id = cli_protocol::normalize_client_id(*name);
        client.version = trimmed_string(*info, "version");
        client.label = trimmed_string(*info, "title");
        if (!client.label) client.label = *name;
        state.client = std::move(client);
      }
    }
  }
  announce(state, desktop, diagnostics);
  return result(
      id, {{"capabilities", {{"tools", json::object()}}},
           {"instructions", kInstructions},
           {"protocolVersion", version},
           {"serverInfo", {{"name", cli_protocol::app_name()}, {"version", kServerVersion}}}});
}

json call_tool(ServerState& state, const Desktop& desktop, const json& id, const json* params,
               std::ostream& diagnostics) {
  if (!params || !params->is_object())
    return error(id, kInvalidParams, "tools/call needs a tool name");
  auto name = params->find("name");
  if (name == params->end() || !name->is_string())
    return error(id, kInvalidParams, "tools/call needs a tool name");
  auto given = params->find("arguments");
  const json no_arguments = json::object();
  const json& arguments = given == params->end() ? no_arguments : *given;

  auto operation = tool_operation(name->get_ref<const std::string&>(), arguments);
  if (!operation) return tool_text(id, operation.error());

  announce(state, desktop, diagnostics);
  auto answer = desktop.request(state.client, operation->op, operation->params);
  if (!answer) return tool_text(id, answer.error());
  return answer_result(id, *answer);
}

std::optional<std::string> handle_line(ServerState& state, const Desktop& desktop,
                                       std::string_view line, std::ostream& diagnostics) {
  if (!utf8::valid(line)) return refuse_invalid_utf8(line, diagnostics);
  // Some writers begin every text with a byte-order mark; it is no part of the message.
  line = json_text::strip_bom(line);
  if (is_blank(line)) return std::nullopt;
  auto message = json_text::parse(line);
  if (!message) {
    diagnostics << "mcp: unreadable message (" << message.error().text() << ")\n" << std::flush;
    return refuse_request(request_members_of(line), message.error().text());
  }
  // Notifications, answers sent by the client and anything that is not an object get no reply:
  // there is no id to answer.
  if (!message->is_object() || !message->contains("id")) return std::nullopt;
  const json& id = message->at("id");
  const std::optional<std::string> sent_id = id_text(line);
  auto method = message->find("method");
  if (method == message->end()) {
    if (message->contains("result") || message->contains("error")) return std::nullopt;
    return reply_line(error(id, kInvalidRequest, "Invalid Request: the message has no method"),
                      sent_id);
  }
  if (!method->is_string())
    return reply_line(error(id, kInvalidRequest, "Invalid Request: the method is not a string"),
                      sent_id);
  auto params = message->find("params");
  const json* params_ptr = params == message->end() ? nullptr : &*params;
  return reply_line(
      dispatch(state, desktop, method->get_ref<const std::string&>(), id, params_ptr, diagnostics),
      sent_id);
}

std::expected<void, std::string> serve(std::istream& in, std::ostream& out,
                                       std::ostream& diagnostics, const Desktop& desktop,
                                       ServerState state) {
  std::string line;
  std::vector<char> piece(kReadPiece);
  while (true) {
    json_text::MemberPicker picker = request_members();
    const LineRead read = PV_TRY(next_line(in, line, piece, picker));
    if (read == LineRead::ended) return {};
    std::optional<std::string> reply;
    try {
      reply = read == LineRead::held ? handle_line(state, desktop, line, diagnostics)
                                     : refuse_too_long(picker, diagnostics);
    } catch (const std::exception& failure) {
      // Nothing a single message does may end the server; the line is dropped and said so.
      diagnostics << "mcp: could not handle a message (" << failure.what() << ")\n" << std::flush;
    }
    if (!reply) continue;
    errno = 0;
    out << *reply << '\n';
    out.flush();
    if (!out)
      return std::unexpected("could not write to standard output: " +
                             os_error::text(errno ? errno : EIO));
  }
}

std::expected<cli_protocol::Handshake, std::string> load_handshake() {
  return reach::read_handshake(reach::Wording::mcp);
}

Desktop control_desktop() {
  Desktop desktop;
  desktop.hello = [](const cli_protocol::ClientIdentity& client)
      -> std::optional<std::expected<cli_protocol::Response, std::string>> {
    // The announce only greets a desktop program that is already running; it never starts one.
    auto path = cli_protocol::handshake_path();
    struct stat info {};
    if (!path || ::stat(path->c_str(), &info) != 0) return std::nullopt;
    auto handshake = PV_TRY(load_handshake());
    auto stream = reach::connect_step(handshake);
    if (!stream)
      return std::unexpected("could not reach the app on " + handshake.socket + ": " +
                             stream.error().text);
    return reach::send_connected(handshake, std::move(*stream), "hello", json::object(), client);
  };
  desktop.request = [](const cli_protocol::ClientIdentity& client, const std::string& op,
                       const json& params) -> std::expected<cli_protocol::Response, std::string> {
    auto handshake = PV_TRY(reach::handshake_or_start(reach::Wording::mcp));
    auto connected = PV_TRY(reach::connect_or_start(std::move(handshake), load_handshake));
    return reach::send_connected(connected.handshake, std::move(connected.stream), op, params,
                                 client);
  };
  return desktop;
}

std::expected<void, std::string> run() {
  // A reader that went away must end the loop with an error, not kill the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  // Streams of this mode's own over the standard files: the standard streams would make every
  // start of the client, for any command, build the C++ locale that only this long-running mode
  // needs.
  InputBuffer input(STDIN_FILENO);
  OutputBuffer output(STDOUT_FILENO);
  __gnu_cxx::stdio_sync_filebuf<char> errors(stderr);
  std::istream in(&input);
  std::ostream out(&output);
  std::ostream diagnostics(&errors);
  ServerState state{cli_protocol::detect_client(std::nullopt), false};
  return serve(in, out, diagnostics, control_desktop(), std::move(state));
}

}  // namespace mcp_server
