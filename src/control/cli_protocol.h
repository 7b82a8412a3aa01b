#pragma once
// The control protocol shared by the desktop program and the command-line client: the records
// that travel on a connection and in the handshake file, their JSON codecs, the line framing,
// the answer deadlines, the token comparison, the names and paths both programs compute the same
// way, and the detection of the agent on whose behalf a request is sent.
//
// Each side decodes by its own rules. The desktop program reads `Request`s whose array form may
// leave off trailing optional members; the client reads `Response`s and the `Handshake`, whose
// array form must hold every member.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/env.h"
#include "control/build_settings.h"
#include "control/control_channel.h"

namespace cli_protocol {

using control_channel::ControlStream;
using control_channel::IoError;
using control_channel::IoResult;

// The protocol version every handshake carries; a client refuses any other.
inline constexpr std::uint32_t protocol_version = build_settings::protocol_version;
// At most this many bytes are read from a connection for one frame, line feed included.
inline constexpr std::size_t max_frame_bytes = 8388608;
// Frames are read through a buffer of this size.
inline constexpr std::size_t frame_buffer_bytes = 8192;

inline constexpr std::string_view handshake_file_name = "cli-control.json";
inline constexpr std::string_view socket_file_name = "cli-control.sock";

// ---- Records -------------------------------------------------------------------------------

struct ClientIdentity {
  std::string id;
  std::optional<std::string> version;
  std::optional<std::string> label;
  bool operator==(const ClientIdentity&) const = default;
};

struct Handshake {
  std::uint32_t version = protocol_version;
  std::string socket;
  std::string token;
  std::uint32_t pid = 0;
  bool operator==(const Handshake&) const = default;
};

struct Request {
  std::string token;
  std::string op;
  nlohmann::json params;  // null when the operation has none
  std::optional<ClientIdentity> client;
  bool operator==(const Request&) const = default;
};

struct ResponseError {
  std::string code;
  std::string message;
  std::optional<nlohmann::json> details;  // never holds null: null reads as absent
  bool operator==(const ResponseError&) const = default;
};

struct Response {
  bool ok = false;
  std::optional<nlohmann::json> data;  // never holds null: null reads as absent
  std::optional<ResponseError> error;
  bool operator==(const Response&) const = default;

  // A failed answer: `ok` false, no data, an error with `code` and `message` and no details.
  [[nodiscard]] static Response err(std::string_view code, std::string_view message);
};

// ---- Codecs --------------------------------------------------------------------------------

// Which side's reading rules apply. They differ only in the array form: the desktop program
// accepts arrays that leave off trailing optional members, the client wants every member.
enum class Reader { desktop, client };

// Members in table order, optional members left out when absent (never written as null). The
// results keep their member order when written with json_write::compact or json_write::pretty.
[[nodiscard]] nlohmann::ordered_json to_ordered(const ClientIdentity& identity);
[[nodiscard]] nlohmann::ordered_json to_ordered(const Handshake& handshake);
[[nodiscard]] nlohmann::ordered_json to_ordered(const Request& request);
[[nodiscard]] nlohmann::ordered_json to_ordered(const ResponseError& error);
[[nodiscard]] nlohmann::ordered_json to_ordered(const Response& response);

// The compact text of one request or answer line, without the line feed.
[[nodiscard]] std::string encode(const Request& request);
[[nodiscard]] std::string encode(const Response& response);
// The handshake file's text: indented by two spaces, keys in order, no newline at the end.
[[nodiscard]] std::string encode(const Handshake& handshake);

// Decoders. The text must hold exactly one record with only white space around it. The error
// is the reader's full message with its place: "missing field `op` at line 1 column 20".
// A request is read by the desktop program's rules.
[[nodiscard]] std::expected<Request, std::string> decode_request(std::string_view text);
// The client reads answer lines; the desktop program reads the front end's answers (pass
// Reader::desktop).
[[nodiscard]] std::expected<Response, std::string> decode_response(std::string_view text,
                                                                   Reader reader = Reader::client);
// The handshake file, read by the client's rules.
[[nodiscard]] std::expected<Handshake, std::string> decode_handshake(std::string_view text);

// Plain JSON values of the answer records (keys in byte order, as printed by the client):
// `ok`, `data` and `error` only when present; `code`, `message` and `details` only when present.
[[nodiscard]] nlohmann::json response_to_json(const Response& response);
[[nodiscard]] nlohmann::json response_error_to_json(const ResponseError& error);

// ---- Framing -------------------------------------------------------------------------------

// Reads one line: the bytes up to and including the first line feed, or up to the end of the
// stream, at most `max_frame_bytes` in all. A stream failure is reported as it came; bytes that
// are not UTF-8 are invalid data ("stream did not contain valid UTF-8"); nothing at all before
// the end is an unexpected end ("connection closed before a frame arrived"). Bytes after the
// first line feed are never looked at. `stream` stays open.
[[nodiscard]] IoResult<std::string> read_line(ControlStream& stream);

// Reads one frame and decodes it as `Record` (`Request` by the desktop program's rules,
// `Response` by the client's). A decoding failure is invalid data with the decoder's message.
// The stream is closed when the call returns; a caller that must still answer passes a
// duplicate (`ControlStream::try_clone`).
template <class Record>
[[nodiscard]] IoResult<Record> read_frame(ControlStream stream);
template <>
IoResult<Request> read_frame<Request>(ControlStream stream);
template <>
IoResult<Response> read_frame<Response>(ControlStream stream);

// Writes one frame (the record's compact text and a line feed) in one write-all, then closes the
// stream. A peer that has gone away is an error, never a signal.
[[nodiscard]] IoResult<void> write_frame(ControlStream stream, const Request& request);
[[nodiscard]] IoResult<void> write_frame(ControlStream stream, const Response& response);

// ---- Deadlines and tokens ------------------------------------------------------------------

// How long the desktop program waits for the front end's answer to `op`: 300 seconds for
// exactly "export", 15 seconds for everything else. The client waits one second longer.
[[nodiscard]] std::chrono::seconds response_timeout(std::string_view op);

// True when the two texts are the same bytes. The time taken depends on the lengths only, never
// on where the texts differ.
[[nodiscard]] bool tokens_match(std::string_view presented, std::string_view expected);

// ---- Names and paths -----------------------------------------------------------------------

// Build-time settings, trimmed of white space, with their defaults when blank.
[[nodiscard]] std::string app_name();         // "Penvora"
[[nodiscard]] std::string app_identifier();   // "com.tavrex.vureri"
[[nodiscard]] std::string cli_binary_name();  // "penvora"
[[nodiscard]] std::string app_binary_name();  // "penvora-app"
// The version the client announces as MCP server and that AI applications' registrations carry.
[[nodiscard]] std::string connection_version();  // "0.1.75"

// `raw` trimmed of leading and trailing Unicode white space, or `fallback` when nothing is left.
[[nodiscard]] std::string build_setting(std::string_view raw, std::string_view fallback);

// The per-user control directory: an absolute XDG_DATA_HOME, else HOME/.local/share (HOME used as
// it stands, even empty), joined with the identifier; nothing without either.
[[nodiscard]] std::optional<std::filesystem::path> control_dir(
    const env::Environment& environment = env::process());
// control_dir/cli-control.json; nothing without a control directory. Touches no file.
[[nodiscard]] std::optional<std::filesystem::path> handshake_path(
    const env::Environment& environment = env::process());
// control_dir/cli-control.sock; nothing without a control directory. Touches no file.
[[nodiscard]] std::optional<std::filesystem::path> socket_path(
    const env::Environment& environment = env::process());

// The desktop program beside the running executable, when it is a regular file (symbolic links
// followed); nothing otherwise.
[[nodiscard]] std::optional<std::filesystem::path> app_binary();
// The same for a given executable path.
[[nodiscard]] std::optional<std::filesystem::path> app_binary_beside(
    const std::filesystem::path& executable);

// ---- What the desktop program says about its channel -------------------------------------------

// The desktop program writes the diagnostics of its control channel to standard error as lines
// "cli-control: <text>". Two of them mean that clients cannot reach this run of the program: it
// does not listen, or it could not publish where it listens. A client that started the program
// reads its standard error for them.
inline constexpr std::string_view diagnostic_module = "cli-control";
inline constexpr std::string_view not_listening_opening = "not listening (";
inline constexpr std::string_view not_published_opening =
    "could not publish the control handshake (";

// Whether `line`, one line of the desktop program's standard error without its line feed, is one
// of those two.
[[nodiscard]] bool says_clients_cannot_reach(std::string_view line);

// A launch of the desktop program that handed itself to the running instance says which process
// took it, as "cli-control: <opening><process id>": the client that started the launch waits for
// that instance's handshake, and stops waiting once that process has ended without publishing.
inline constexpr std::string_view launch_taken_opening =
    "this launch was handed to the running instance, process ";

// The text of that line after "cli-control: ", for the process `owner`.
[[nodiscard]] std::string launch_taken_text(pid_t owner);
// The process that `line` (one line of standard error without its line feed) says took the launch;
// nothing for any other line.
[[nodiscard]] std::optional<pid_t> launch_taken_by(std::string_view line);

// ---- Client identity -----------------------------------------------------------------------

// Reduces a free-form client name to a canonical id ("Claude Code" -> "claude-code",
// "GitHub Copilot Chat" -> "copilot"); never empty ("cli" when nothing is left).
[[nodiscard]] std::string normalize_client_id(std::string_view name);

// The identity that `explicit_value` (parsed as "id" or "id/version", whatever the environment
// says) or else the environment names; nothing when neither does.
[[nodiscard]] std::optional<ClientIdentity> detect_client_if_known(
    std::optional<std::string_view> explicit_value,
    const env::Environment& environment = env::process());
// `detect_client_if_known`, or the identity with id "cli" when it finds nothing.
[[nodiscard]] ClientIdentity detect_client(std::optional<std::string_view> explicit_value,
                                           const env::Environment& environment = env::process());

}  // namespace cli_protocol
