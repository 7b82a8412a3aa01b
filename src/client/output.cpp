#include "client/output.h"

#include <unistd.h>

#include <cerrno>
#include <exception>

#include "common/json_text.h"

namespace output {
namespace {

// Writes all of `text`, retrying interrupted and short writes. The program ignores SIGPIPE, so a
// closed reader shows up here as a failed write.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_line(int fd, const nlohmann::json& value, Streams streams) {
  std::string line;
  try {
    line = json_line(value);
  } catch (const std::exception& e) {
    (void)write_all(streams.err,
                    std::string("error: could not render the answer: ") + e.what() + "\n");
    return false;
  }
  return write_all(fd, line);
}

}  // namespace

std::string json_line(const nlohmann::json& value) {
  return json_write::compact(value) + "\n";
}

bool print_text(std::string_view text, Streams streams) {
  return write_all(streams.out, text);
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
  if (response.ok) return print_json(response.data.value_or(nullptr), streams);
  if (response.error)
    return write_line(streams.err, cli_protocol::response_to_json(response), streams);
  return print_error("ActionFailed", "The app reported a failure without a reason", streams);
}

}  // namespace output
