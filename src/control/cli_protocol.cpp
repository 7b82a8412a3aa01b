/*
 * Implements the protocol declared in the header. Constant member tables drive
 * json_record::decode, and the decode_* functions turn its generic JSON into records; to_ordered
 * builds key-ordered JSON that encode serializes. Framing reads one line-feed-terminated UTF-8
 * line with read_line and hands it to a decoder, or encodes a record and appends a line feed; both
 * paths turn codec failures into invalid-data IoErrors. The remaining functions stand alone:
 * constant-time token comparison, build-setting defaults, control paths derived from XDG_DATA_HOME
 * or HOME, parsing of the desktop program's diagnostic lines, and client identity detection
 * normalized through an alias table.
 */
#include "control/cli_protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <system_error>

#include "common/json_record.h"
#include "common/json_text.h"
#include "common/try.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace cli_protocol {
namespace {

using control_channel::ErrorKind;
using json_record::Kind;
using json_record::Member;
using json_record::Spec;

// ---- Record tables ---------------------------------------------------------------------------
//
// One table per record and reader. The two readers differ only in how short an array form may
// be: the desktop program lets trailing optional members be left off, the client wants them all.

constexpr std::array identity_members{
    Member{"id", Kind::string, true},
    Member{"version", Kind::string, false},
    Member{"label", Kind::string, false},
};
// The request table's client member points here, so a nested identity is checked by this table;
// only the desktop reader reaches it.
constexpr Spec identity_desktop{"ClientIdentity", identity_members, 1};

constexpr std::array request_members{
    Member{"token", Kind::string, true},
    Member{"op", Kind::string, true},
    Member{"params", Kind::any, false},
    Member{"client", Kind::record, false, &identity_desktop},
};
// In the desktop tables the third value equals the number of leading required members (2 here:
// token and op); every client table passes 0.
constexpr Spec request_desktop{"Request", request_members, 2};

constexpr std::array error_members{
    Member{"code", Kind::string, true},
    Member{"message", Kind::string, true},
    Member{"details", Kind::any, false},
};
// Both error tables share one member list. Each response table points at one of them, so a nested
// error is read by the same reader's rules as the answer around it.
constexpr Spec error_desktop{"ResponseError", error_members, 2};
constexpr Spec error_client{"ResponseError", error_members, 0};

constexpr std::array response_desktop_members{
    Member{"ok", Kind::boolean, true},
    Member{"data", Kind::any, false},
    Member{"error", Kind::record, false, &error_desktop},
};
// This list repeats the desktop list and differs only in which error table the error member points
// to.
constexpr std::array response_client_members{
    Member{"ok", Kind::boolean, true},
    Member{"data", Kind::any, false},
    Member{"error", Kind::record, false, &error_client},
};
constexpr Spec response_desktop{"Response", response_desktop_members, 1};
constexpr Spec response_client{"Response", response_client_members, 0};

constexpr std::array handshake_members{
    Member{"version", Kind::u32, true},
    Member{"socket", Kind::string, true},
    Member{"token", Kind::string, true},
    Member{"pid", Kind::u32, true},
};
constexpr Spec handshake_client{"Handshake", handshake_members, 0};

// Reduces the decoder's error to its text. Callers read required members with at() and get<>(),
// which throw on a missing or mistyped member, so they depend on the table having required them.
[[nodiscard]] std::expected<nlohmann::json, std::string> decode_members(std::string_view text,
                                                                        const Spec& spec) {
  auto decoded = json_record::decode(text, spec);
  if (!decoded) return std::unexpected(decoded.error().text());
  return std::move(*decoded);
}

// Returns nothing for an absent key. A present value that is not a string makes get<> throw
// instead.
std::optional<std::string> optional_string(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  return it->get<std::string>();
}

// The value is returned as it stands, JSON null included; only an absent key gives nothing.
std::optional<nlohmann::json> optional_value(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  return *it;
}

ClientIdentity identity_from(const nlohmann::json& record) {
  return ClientIdentity{record.at("id").get<std::string>(), optional_string(record, "version"),
                        optional_string(record, "label")};
}

ResponseError error_from(const nlohmann::json& record) {
  return ResponseError{record.at("code").get<std::string>(),
                       record.at("message").get<std::string>(), optional_value(record, "details")};
}

// ---- Client identity -------------------------------------------------------------------------

struct Alias {
  // Compared against an id already normalized (lower-case, hyphen-joined), so every alias must be
  // written in that form to match.
  std::string_view alias;
  // The canonical id that normalize_client_id returns on a match. Because the first match wins, a
  // longer alias must come before any shorter alias that is its hyphen-separated prefix.
  std::string_view id;
};

// Searched in this order: the first alias that is the whole name, or the name's first
// hyphen-separated part(s), decides.
constexpr std::array<Alias, 30> alias_table{{
    {"claude-code", "claude-code"},
    {"claude", "claude"},
    {"codex", "codex"},
    {"chatgpt", "chatgpt"},
    {"openai", "openai"},
    {"cursor", "cursor"},
    {"copilot", "copilot"},
    {"github-copilot", "copilot"},
    {"google-gemini", "gemini"},
    {"gemini", "gemini"},
    {"kimi", "kimi"},
    {"moonshot", "kimi"},
    {"deepseek", "deepseek"},
    {"qwen", "qwen"},
    {"tongyi", "qwen"},
    {"doubao", "doubao"},
    {"zhipu", "zhipu"},
    {"chatglm", "zhipu"},
    {"glm", "zhipu"},
    {"grok", "grok"},
    {"xai", "grok"},
    {"windsurf", "windsurf"},
    {"codeium", "windsurf"},
    {"cline", "cline"},
    {"trae", "trae"},
    {"zed", "zed"},
    {"perplexity", "perplexity"},
    {"mistral", "mistral"},
    {"visual-studio-code", "vscode"},
    {"vscode", "vscode"},
}};

// A variable counts when it is set, valid UTF-8 and not empty.
std::optional<std::string> counting(const env::Environment& environment, std::string_view name) {
  auto value = environment.non_empty(name);
  // A value that fails utf8::valid is treated as unset, so detect_client_if_known moves on to its
  // next source.
  if (!value || !utf8::valid(*value)) return std::nullopt;
  return value;
}

// "name/1.2" gives id "name" and version "1.2". "a/b/c" splits at the first slash (version "b/c").
// "name/" leaves the version absent, and text without a slash becomes the whole id.
ClientIdentity split_at_slash(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return ClientIdentity{std::string(text), {}, {}};
  ClientIdentity identity{std::string(text.substr(0, slash)), {}, {}};
  if (slash + 1 < text.size()) identity.version = std::string(text.substr(slash + 1));
  return identity;
}

// "tool_1-2-3_extra" gives id "tool" and version "1.2.3": only the part between the first two
// underscores is kept, with hyphens turned into dots. "tool_" gives a present but empty version.
ClientIdentity split_at_underscore(std::string_view text) {
  const auto first = text.find('_');
  if (first == std::string_view::npos) return ClientIdentity{std::string(text), {}, {}};
  ClientIdentity identity{std::string(text.substr(0, first)), {}, {}};
  std::string_view rest = text.substr(first + 1);
  rest = rest.substr(0, rest.find('_'));
  std::string version(rest);
  std::replace(version.begin(), version.end(), '-', '.');
  identity.version = std::move(version);
  return identity;
}

}  // namespace

// ---- Records -----------------------------------------------------------------------------------

Response Response::err(std::string_view code, std::string_view message) {
  return Response{false, std::nullopt, ResponseError{std::string(code), std::string(message), {}}};
}

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// written text.
nlohmann::ordered_json to_ordered(const ClientIdentity& identity) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = identity.id;
  if (identity.version) out["version"] = *identity.version;
  if (identity.label) out["label"] = *identity.label;
  return out;
}

nlohmann::ordered_json to_ordered(const Handshake& handshake) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = handshake.version;
  out["socket"] = handshake.socket;
  out["token"] = handshake.token;
  out["pid"] = handshake.pid;
  return out;
}

nlohmann::ordered_json to_ordered(const Request& request) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["token"] = request.token;
  out["op"] = request.op;
  // params is written even when the request has none, unlike the optional members elsewhere, so
  // every encoded request carries the key.
  out["params"] = json_write::ordered(request.params);
  if (request.client) out["client"] = to_ordered(*request.client);
  return out;
}

nlohmann::ordered_json to_ordered(const ResponseError& error) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = error.code;
  out["message"] = error.message;
  // Null details are dropped here, as in to_ordered(Response), so a decoded answer never carries
  // them back.
  if (error.details && !error.details->is_null())
    out["details"] = json_write::ordered(*error.details);
  return out;
}

nlohmann::ordered_json to_ordered(const Response& response) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = response.ok;
  if (response.data && !response.data->is_null()) out["data"] = json_write::ordered(*response.data);
  if (response.error) out["error"] = to_ordered(*response.error);
  return out;
}

std::string encode(const Request& request) {
  return json_write::compact(to_ordered(request));
}
std::string encode(const Response& response) {
  return json_write::compact(to_ordered(response));
}
std::string encode(const Handshake& handshake) {
  // Only the handshake file is pretty-printed; frames must be compact because a line feed ends a
  // frame.
  return json_write::pretty(to_ordered(handshake), 2);
}

std::expected<Request, std::string> decode_request(std::string_view text) {
  auto record = PV_TRY(decode_members(text, request_desktop));
  Request request;
  request.token = record.at("token").get<std::string>();
  request.op = record.at("op").get<std::string>();
  // When params is absent, request.params keeps its default-constructed null.
  if (auto params = optional_value(record, "params")) request.params = std::move(*params);
  if (auto it = record.find("client"); it != record.end()) request.client = identity_from(*it);
  return request;
}

std::expected<Response, std::string> decode_response(std::string_view text, Reader reader) {
  // The reader chooses the table, and through it the error table used for a nested error.
  auto record =
      PV_TRY(decode_members(text, reader == Reader::desktop ? response_desktop : response_client));
  Response response;
  response.ok = record.at("ok").get<bool>();
  response.data = optional_value(record, "data");
  if (auto it = record.find("error"); it != record.end()) response.error = error_from(*it);
  return response;
}

std::expected<Handshake, std::string> decode_handshake(std::string_view text) {
  auto record = PV_TRY(decode_members(text, handshake_client));
  return Handshake{record.at("version").get<std::uint32_t>(),
                   record.at("socket").get<std::string>(), record.at("token").get<std::string>(),
                   record.at("pid").get<std::uint32_t>()};
}

// Plain nlohmann::json sorts object keys, so this output is in byte order instead of table order,
// and details are copied without json_write conversion.
nlohmann::json response_error_to_json(const ResponseError& error) {
  nlohmann::json out = nlohmann::json::object();
  out["code"] = error.code;
  out["message"] = error.message;
  if (error.details && !error.details->is_null()) out["details"] = *error.details;
  return out;
}

nlohmann::json response_to_json(const Response& response) {
  nlohmann::json out = nlohmann::json::object();
  out["ok"] = response.ok;
  if (response.data && !response.data->is_null()) out["data"] = *response.data;
  if (response.error) out["error"] = response_error_to_json(*response.error);
  return out;
}

// ---- Framing -----------------------------------------------------------------------------------

IoResult<std::string> read_line(ControlStream& stream) {
  std::string line;
  std::array<char, frame_buffer_bytes> buffer;
  std::optional<IoError> failure;
  bool complete = false;
  // Both a complete line and the size cap end the loop. A line that reaches max_frame_bytes
  // without a line feed is returned as it stands.
  while (!complete && line.size() < max_frame_bytes) {
    // The read is capped so the total never exceeds the limit: with 100 bytes of room left, at
    // most 100 are requested, not frame_buffer_bytes.
    const std::size_t want = std::min(buffer.size(), max_frame_bytes - line.size());
    auto got = stream.read(std::span<char>(buffer.data(), want));
    if (!got) {
      failure = std::move(got).error();
      break;
    }
    // A zero-byte read means the peer closed, and whatever was gathered so far, with no line feed,
    // becomes the frame.
    if (*got == 0) break;
    const std::string_view chunk(buffer.data(), *got);
    const auto newline = chunk.find('\n');
    if (newline != std::string_view::npos) {
      // What the peer sent after the line feed belongs to no frame of ours.
      line.append(chunk.substr(0, newline + 1));
      complete = true;
    } else {
      line.append(chunk);
    }
  }
  // A stream failure wins over any bytes already gathered; those bytes are dropped.
  if (failure) return std::unexpected(std::move(*failure));
  // The UTF-8 check comes before the empty check, and an empty string passes it, so an immediate
  // close reports unexpected_eof. A line cut at the byte cap inside a multi-byte character fails
  // here as invalid data.
  if (!utf8::valid(line)) {
    return std::unexpected(
        IoError::make(ErrorKind::invalid_data, "stream did not contain valid UTF-8"));
  }
  if (line.empty()) {
    return std::unexpected(
        IoError::make(ErrorKind::unexpected_eof, "connection closed before a frame arrived"));
  }
  return line;
}

namespace {
template <class Record, class Decode>
[[nodiscard]] IoResult<Record> read_and_decode(ControlStream& stream, Decode decode) {
  auto line = PV_TRY(read_line(stream));
  // Read errors have already returned through PV_TRY, so only a decoder failure is turned into
  // invalid_data below.
  auto record = decode(line);
  if (!record) {
    return std::unexpected(IoError::make(ErrorKind::invalid_data, std::move(record).error()));
  }
  return std::move(*record);
}

template <class Record>
[[nodiscard]] IoResult<void> write_record(ControlStream& stream, const Record& record) {
  std::string frame;
  // Encoding can throw. Catching here keeps write_frame's result an IoError rather than an
  // exception.
  try {
    frame = encode(record);
  } catch (const std::exception& caught) {
    return std::unexpected(IoError::make(ErrorKind::invalid_data, caught.what()));
  }
  // The line feed is added after encoding so the peer's read_line sees the end of the frame; the
  // whole frame goes out in one write_all.
  frame.push_back('\n');
  return stream.write_all(frame);
}
}  // namespace

template <>
IoResult<Request> read_frame<Request>(ControlStream stream) {
  return read_and_decode<Request>(stream,
                                  [](std::string_view text) { return decode_request(text); });
}

template <>
IoResult<Response> read_frame<Response>(ControlStream stream) {
  // decode_response is called with its default reader, the client's rules.
  return read_and_decode<Response>(stream,
                                   [](std::string_view text) { return decode_response(text); });
}

IoResult<void> write_frame(ControlStream stream, const Request& request) {
  return write_record(stream, request);
}

IoResult<void> write_frame(ControlStream stream, const Response& response) {
  return write_record(stream, response);
}

// ---- Deadlines and tokens ----------------------------------------------------------------------

std::chrono::seconds response_timeout(std::string_view op) {
  // The comparison is exact and case-sensitive: "Export" or "export " gets 15 seconds.
  return op == "export" ? std::chrono::seconds(300) : std::chrono::seconds(15);
}

bool tokens_match(std::string_view presented, std::string_view expected) {
  // The loop runs over the longer length whatever the contents, and the accumulator is volatile
  // so the compiler cannot turn it into an early exit: how long a guess takes says nothing about
  // how much of it was right.
  volatile unsigned char difference = presented.size() != expected.size() ? 1 : 0;
  const std::size_t length = std::max(presented.size(), expected.size());
  for (std::size_t i = 0; i < length; ++i) {
    // Past the end of the shorter text, its bytes count as 0. For "ab" against "abc", the length
    // mismatch has already set the difference to 1, and index 2 compares 0 with 'c'.
    const auto a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    const auto b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    difference = difference | static_cast<unsigned char>(a ^ b);
  }
  return difference == 0;
}

// ---- Names and paths ---------------------------------------------------------------------------

std::string build_setting(std::string_view raw, std::string_view fallback) {
  // A raw value of only white space counts as blank: "  " returns the fallback.
  const std::string_view trimmed = unicode::trim(raw);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

std::string app_name() {
  return build_setting(build_settings::app_name, "Penvora");
}
std::string app_identifier() {
  return build_setting(build_settings::app_identifier, "com.mirlet.vureri-editor");
}
std::string cli_binary_name() {
  return build_setting(build_settings::cli_binary_name, "zel-office-desktop");
}
std::string app_binary_name() {
  return build_setting(build_settings::app_binary_name, "zel-office-desktop-app");
}
std::string connection_version() {
  // Unlike the other settings, this one is neither trimmed nor given a default.
  return std::string(build_settings::connection_version);
}

std::optional<std::filesystem::path> control_dir(const env::Environment& environment) {
  std::filesystem::path base;
  // Following the XDG Base Directory rules, an empty or relative XDG_DATA_HOME is ignored and HOME
  // is used. XDG_DATA_HOME=/data gives /data/<identifier>.
  if (auto xdg = environment.get("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    base = *xdg;
  } else if (auto home = environment.get("HOME")) {
    // HOME is taken as it stands: an empty one makes the directory relative to the working
    // directory, as it always has.
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / app_identifier();
}

std::optional<std::filesystem::path> handshake_path(const env::Environment& environment) {
  auto dir = control_dir(environment);
  if (!dir) return std::nullopt;
  return *dir / handshake_file_name;
}

std::optional<std::filesystem::path> socket_path(const env::Environment& environment) {
  auto dir = control_dir(environment);
  if (!dir) return std::nullopt;
  return *dir / socket_file_name;
}

std::optional<std::filesystem::path> app_binary_beside(const std::filesystem::path& executable) {
  const std::filesystem::path parent = executable.parent_path();
  // A bare file name has an empty parent; it returns nothing instead of looking in the working
  // directory.
  if (parent.empty()) return std::nullopt;
  std::filesystem::path candidate = parent / app_binary_name();
  std::error_code failure;
  // The error_code overload turns failures such as a denied permission into "not found" instead of
  // throwing; is_regular_file follows symbolic links.
  if (!std::filesystem::is_regular_file(candidate, failure)) return std::nullopt;
  return candidate;
}

std::optional<std::filesystem::path> app_binary() {
  std::error_code failure;
  // The /proc/self/exe link exists only on Linux. Where it cannot be read, the result is nothing.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", failure);
  if (failure) return std::nullopt;
  return app_binary_beside(executable);
}

// ---- What the desktop program says about its channel -------------------------------------------

bool says_clients_cannot_reach(std::string_view line) {
  // For example, "cli-control: not listening (…)" matches; a line without the module prefix never
  // does.
  const std::string opening = std::string(diagnostic_module) + ": ";
  if (!line.starts_with(opening)) return false;
  line.remove_prefix(opening.size());
  return line.starts_with(not_listening_opening) || line.starts_with(not_published_opening);
}

std::string launch_taken_text(pid_t owner) {
  return std::string(launch_taken_opening) + std::to_string(owner);
}

std::optional<pid_t> launch_taken_by(std::string_view line) {
  const std::string opening =
      std::string(diagnostic_module) + ": " + std::string(launch_taken_opening);
  if (!line.starts_with(opening)) return std::nullopt;
  line.remove_prefix(opening.size());
  pid_t owner = 0;
  // from_chars accepts a leading minus but no plus or spaces. It fails on empty text, which keeps
  // line.front() below from running on an empty view.
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), owner);
  // Only a plain decimal number of a process that can exist: no sign, no leading zero, nothing
  // after.
  if (error != std::errc() || end != line.data() + line.size() || owner <= 0 || line.front() == '0')
    return std::nullopt;
  return owner;
}

// ---- Client identity ---------------------------------------------------------------------------

std::string normalize_client_id(std::string_view name) {
  const std::string_view trimmed = unicode::trim(name);
  // Lower-case and replace in one pass. Only two characters outside ASCII lower-case to ASCII
  // letters (the dotted capital I and the Kelvin sign); every other non-ASCII character ends up
  // as a hyphen whatever its lower-case form is.
  std::string mapped;
  mapped.reserve(trimmed.size());
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const utf8::Decoded decoded = utf8::decode(trimmed.substr(pos));
    const char32_t c = decoded.scalar;
    pos += decoded.length;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      mapped.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      mapped.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0x0130) {
      mapped += "i-";
    } else if (c == 0x212A) {
      mapped.push_back('k');
    } else {
      mapped.push_back('-');
    }
  }
  std::string id;
  // Splits on hyphens and rejoins the non-empty parts, collapsing runs and dropping hyphens at
  // either end: "  My Tool 2.0 " maps to "my-tool-2-0", and "A__B" to "a-b".
  for (std::size_t pos = 0; pos < mapped.size();) {
    const std::size_t end = std::min(mapped.find('-', pos), mapped.size());
    if (end > pos) {
      if (!id.empty()) id.push_back('-');
      id.append(mapped, pos, end - pos);
    }
    // pos may step one past the end here; the loop condition then stops.
    pos = end + 1;
  }
  // Input that was empty, all white space or all punctuation falls back to "cli".
  if (id.empty()) return "cli";
  for (const Alias& entry : alias_table) {
    // A prefix must end at a hyphen boundary: alias "ab" matches "ab" and "ab-cd" but not "abcd".
    if (id == entry.alias || (id.size() > entry.alias.size() && id.starts_with(entry.alias) &&
                              id[entry.alias.size()] == '-')) {
      return std::string(entry.id);
    }
  }
  return id;
}

std::optional<ClientIdentity> detect_client_if_known(std::optional<std::string_view> explicit_value,
                                                     const env::Environment& environment) {
  // An explicit value wins even when it is empty; "" gives an identity whose id is empty.
  if (explicit_value) return split_at_slash(*explicit_value);
  // The first of these variables that counts decides, and it uses the same "id/version" form as
  // the explicit value.
  for (const char* name : {"DESKTOP_APP_CLIENT", "ZEL_VURERI_DESKTOP_CLIENT"}) {
    if (auto value = counting(environment, name)) return split_at_slash(*value);
  }
  // This variable uses the underscore form, whose version segment has its hyphens turned into
  // dots.
  if (auto value = counting(environment, "AI_AGENT")) return split_at_underscore(*value);
  if (counting(environment, "CLAUDECODE") || counting(environment, "CLAUDE_CODE_ENTRYPOINT")) {
    // The version comes from a separate variable and is absent when that variable does not count.
    return ClientIdentity{"claude-code", counting(environment, "CLAUDE_AGENT_SDK_VERSION"), {}};
  }
  if (counting(environment, "CODEX_HOME") || counting(environment, "CODEX_SANDBOX")) {
    return ClientIdentity{"codex", {}, {}};
  }
  if (counting(environment, "CURSOR_TRACE_ID")) return ClientIdentity{"cursor", {}, {}};
  if (counting(environment, "GITHUB_COPILOT_AGENT")) return ClientIdentity{"copilot", {}, {}};
  return std::nullopt;
}

ClientIdentity detect_client(std::optional<std::string_view> explicit_value,
                             const env::Environment& environment) {
  if (auto known = detect_client_if_known(explicit_value, environment)) return std::move(*known);
  // Reached only when neither the explicit value nor any of the environment variables checked
  // gives an identity.
  return ClientIdentity{"cli", {}, {}};
}

}  // namespace cli_protocol
