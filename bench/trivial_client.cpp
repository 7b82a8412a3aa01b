// The least a `penvora status` process can cost: a program linked fully static that finds the
// handshake where `penvora` does, reads it once, connects, sends the same "status" request, reads
// the one answer line and prints it, with nothing else. No JSON library, no C++ runtime beyond the
// start; the page's work on the request is the same for both. `cli_control_bench` runs it as the
// floor of `penvora status`.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "control/build_settings.h"

namespace {

std::string read_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fd);
  return text;
}

// The string value of `"key": "..."` in the handshake's fixed layout (no escapes occur in it).
std::string member(const std::string& text, const char* key) {
  const std::string marker = std::string("\"") + key + "\": \"";
  const auto at = text.find(marker);
  if (at == std::string::npos) return {};
  const auto from = at + marker.size();
  return text.substr(from, text.find('"', from) - from);
}

}  // namespace

int main() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::string dir = xdg && xdg[0] == '/' ? std::string(xdg)
                    : home               ? std::string(home) + "/.local/share"
                                         : std::string();
  const std::string handshake =
      read_file(dir + "/" + build_settings::app_identifier + "/cli-control.json");
  const std::string socket_path = member(handshake, "socket");
  const std::string line =
      "{\"token\":\"" + member(handshake, "token") + "\",\"op\":\"status\",\"params\":{}}\n";

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) return 1;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  std::string answer;
  char buffer[8192];
  while (answer.find('\n') == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, n);
  }
  ::close(fd);
  if (answer.empty()) return 1;
  (void)!::write(STDOUT_FILENO, answer.data(), answer.size());
  return answer.starts_with("{\"ok\":true") ? 0 : 1;
}
