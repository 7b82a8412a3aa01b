// The frame reader over a real socket: the input is what the peer sends before it closes.
#include <sys/socket.h>

#include "control/cli_protocol.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The socket buffer must take the whole input, or the write would wait for a reader.
  if (size > 64 * 1024) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  control_channel::ControlStream reader(fds[0]);
  {
    control_channel::ControlStream writer(fds[1]);
    if (!writer.write_all(fuzz::text(data, size))) return 0;
  }
  auto line = cli_protocol::read_line(reader);
  if (line) {
    const std::string_view input = fuzz::text(data, size);
    // The line is the input up to its first line feed, never more.
    FUZZ_CHECK(input.starts_with(*line));
    FUZZ_CHECK(line->find('\n') == std::string::npos || line->back() == '\n');
  }
  (void)cli_protocol::decode_request(line.value_or(std::string()));
  return 0;
}
