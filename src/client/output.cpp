/*
 * Renders answers as compact JSON lines and writes them to the chosen descriptors. Every path ends
 * in write_line or fd::write_all, and each returns false when the text could not be rendered or
 * written whole.
 */
#include "client/output.h"

#include <exception>

#include "common/fd.h"
#include "common/json_text.h"

namespace output {
namespace {

// The program ignores SIGPIPE, so a closed reader shows up as a failed write: false.
bool write_line(int fd, const nlohmann::json& value, Streams streams) {
  std::string line;
  try {
    // Rendering finishes before anything is written, so a failure to render leaves the target
    // stream untouched.
    line = json_line(value);
  } catch (const std::exception& e) {
    (void)fd::write_all(streams.err,
                        std::string("error: could not render the answer: ") + e.what() + "\n");
    // The result of the message write is ignored; the call reports failure either way.
    return false;
  }
  return fd::write_all(fd, line).has_value();
}

}  // namespace

std::string json_line(const nlohmann::json& value) {
  return json_write::compact(value) + "\n";
}

bool print_text(std::string_view text, Streams streams) {
  return fd::write_all(streams.out, text).has_value();
}

bool print_json(const nlohmann::json& value, Streams streams) {
  return write_line(streams.out, value, streams);
}

bool print_error(std::string_view code, std::string_view message, Streams streams) {
  return write_line(streams.err,
                    cli_protocol::response_to_json(cli_protocol::Response::err(code, message)),
                    streams);
}

bool print_response(const cli_protocol::Response& response, Streams streams) {
  // A success prints its data even when an error is also set, and prints null when there is no
  // data.
  if (response.ok) return print_json(response.data.value_or(nullptr), streams);
  if (response.error)
    return write_line(streams.err, cli_protocol::response_to_json(response), streams);
  // A failure with no error object gets a fixed code and message.
  return print_error("ActionFailed", "The app reported a failure without a reason", streams);
}

}  // namespace output
