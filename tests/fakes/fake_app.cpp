// fake-penvora-app: a stand-in for the desktop program's side of the control channel, for tests
// of `penvora` (the command line and the MCP server) that must not need a display.
//
// What it does, like the real desktop program: computes the per-user control directory from its
// environment (an absolute XDG_DATA_HOME, else HOME/.local/share, then "com.tavrex.vureri"),
// creates it with mode 0700, binds "cli-control.sock" there with mode 0600 (removing a stale one),
// and publishes "cli-control.json" (two-space indented {"version","socket","token","pid"}, a
// random 32-digit hexadecimal token, mode 0600, written through a temporary file and a rename).
// It then serves one request per connection on a thread of its own: reads one line, appends it
// verbatim (plus a line feed) to the request log, and answers by the reply rule below. On SIGTERM,
// SIGINT or after an idle period it removes its socket and handshake and exits 0. Beside the
// socket it keeps two logs: "fake-requests.log" (the request lines) and "fake-events.log" ("start
// <pid>" once at start, "connection" for every accepted connection, a probe that closes without a
// request included).
//
// It takes no arguments. Settings come from the environment (a copy that the client starts gets
// the client's):
//
//   FAKE_APP_REPLY     echo (default): {"ok":true,"data":<the request as parsed JSON>}
//                      fail: {"ok":false,"error":{"code":FAKE_APP_CODE,"message":FAKE_APP_MESSAGE}}
//                            (defaults "NoDocument" and "No document is open")
//                      raw: the text of FAKE_APP_RAW, as it stands, then a line feed
//                      close: closes the connection without answering
//                      silent: reads the request and never answers; waits for the peer to close
//   FAKE_APP_VERSION   the handshake's protocol version (default 3)
//   FAKE_APP_NO_HANDSHAKE      "1": bind and serve, but never publish a handshake
//   FAKE_APP_PUBLISH_AFTER_MS  bind and serve at once, but publish the handshake only this long
//                      after the start. Until then a FIFO stands in the handshake's place, so a
//                      client that looks for the handshake waits in its open. At the moment, the
//                      handshake is put in the FIFO's place first, and only then are the waiting
//                      looks let go, with nothing to read: a look that waited across the moment
//                      fails while the handshake is already there. A client whose wait for the
//                      program runs out during such a look thus meets the publication exactly at
//                      its deadline, however fast or slow the machine is.
//   FAKE_APP_IDLE_EXIT_MS  exit after this long without a connection (default 60000), so a copy
//                      a test started never outlives the test run for long
//
// Exit statuses: 0 after a clean stop, 2 when the control directory or socket cannot be set up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::atomic<bool> stop_requested{false};
std::atomic<long long> last_activity_ms{0};

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string setting(const char* name, const std::string& fallback = "") {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

long long number_setting(const char* name, long long fallback) {
  std::string text = setting(name);
  if (text.empty()) return fallback;
  return std::atoll(text.c_str());
}

void append_line(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string bytes = line + "\n";
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string random_token() {
  std::random_device device;
  std::string token;
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token += digits[device() % 16];
  return token;
}

struct Paths {
  fs::path dir, socket, handshake, log, events;
};

void serve(int fd, Paths paths) {
  std::string line;
  char buffer[8192];
  while (line.find('\n') == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  if (line.empty()) {  // a probe, or a client that gave up before sending
    ::close(fd);
    return;
  }
  if (auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  append_line(paths.log, line);

  std::string mode = setting("FAKE_APP_REPLY", "echo");
  std::string answer;
  if (mode == "close") {
  } else if (mode == "silent") {
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  } else if (mode == "raw") {
    answer = setting("FAKE_APP_RAW") + "\n";
  } else if (mode == "fail") {
    nlohmann::json reply = {{"ok", false},
                            {"error",
                             {{"code", setting("FAKE_APP_CODE", "NoDocument")},
                              {"message", setting("FAKE_APP_MESSAGE", "No document is open")}}}};
    answer = reply.dump() + "\n";
  } else {
    nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    nlohmann::json reply = {{"ok", true}, {"data", request}};
    answer = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  if (!answer.empty()) (void)write_all(fd, answer);
  ::close(fd);
  last_activity_ms = now_ms();
}

void on_signal(int) {
  stop_requested = true;
}

void publish(const Paths& paths) {
  nlohmann::ordered_json handshake;
  handshake["version"] = number_setting("FAKE_APP_VERSION", 3);
  handshake["socket"] = paths.socket.string();
  handshake["token"] = random_token();
  handshake["pid"] = ::getpid();
  fs::path temporary = paths.handshake;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << handshake.dump(2);
  }
  ::chmod(temporary.c_str(), 0600);
  std::error_code error;
  fs::rename(temporary, paths.handshake, error);
}

// Lets go of the looks that wait in the open of the FIFO `gate` (an O_PATH descriptor): a writer
// comes and goes, so each of them reads the end at once. A look that found the FIFO just before it
// left its place and opens it only now would wait for the next writer, so this is done again at
// every turn of the serving loop.
void release_looks(int gate) {
  const std::string path = "/proc/self/fd/" + std::to_string(gate);
  int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  fs::path base;
  std::string xdg = setting("XDG_DATA_HOME");
  if (!xdg.empty() && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME")) {
    base = fs::path(home) / ".local" / "share";
  } else {
    std::fprintf(stderr, "fake-app: no data directory\n");
    return 2;
  }
  Paths paths;
  paths.dir = base / "com.tavrex.vureri";
  paths.socket = paths.dir / "cli-control.sock";
  paths.handshake = paths.dir / "cli-control.json";
  paths.log = paths.dir / "fake-requests.log";
  paths.events = paths.dir / "fake-events.log";

  std::error_code error;
  fs::create_directories(paths.dir, error);
  ::chmod(paths.dir.c_str(), 0700);
  append_line(paths.events, "start " + std::to_string(::getpid()));

  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (listener < 0 || paths.socket.string().size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "fake-app: cannot make a socket at %s\n", paths.socket.c_str());
    return 2;
  }
  std::strcpy(address.sun_path, paths.socket.c_str());
  ::unlink(paths.socket.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(paths.socket.c_str(), 0600) != 0 || ::listen(listener, 64) != 0) {
    std::fprintf(stderr, "fake-app: cannot bind %s: %s\n", paths.socket.c_str(),
                 std::strerror(errno));
    return 2;
  }

  const bool publishes = setting("FAKE_APP_NO_HANDSHAKE") != "1";
  const long long publish_after = number_setting("FAKE_APP_PUBLISH_AFTER_MS", -1);
  bool published = false;
  int gate = -1;
  if (publishes && publish_after >= 0) {
    ::unlink(paths.handshake.c_str());
    if (::mkfifo(paths.handshake.c_str(), 0600) != 0 ||
        (gate = ::open(paths.handshake.c_str(), O_PATH | O_CLOEXEC)) < 0) {
      std::fprintf(stderr, "fake-app: cannot make a FIFO at %s: %s\n", paths.handshake.c_str(),
                   std::strerror(errno));
      return 2;
    }
  } else if (publishes) {
    publish(paths);
    published = true;
  }
  const long long publish_at = now_ms() + publish_after;

  long long idle_limit = number_setting("FAKE_APP_IDLE_EXIT_MS", 60000);
  last_activity_ms = now_ms();
  while (!stop_requested && now_ms() - last_activity_ms < idle_limit) {
    if (gate >= 0) {
      if (!published && now_ms() >= publish_at) {
        publish(paths);
        published = true;
      }
      if (published) release_looks(gate);
    }
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    last_activity_ms = now_ms();
    append_line(paths.events, "connection");
    std::thread(serve, connection, paths).detach();
  }

  ::close(listener);
  ::unlink(paths.socket.c_str());
  if (gate >= 0) {
    // A FIFO still in the handshake's place goes, and nobody is left waiting in it.
    if (!published) ::unlink(paths.handshake.c_str());
    release_looks(gate);
  }
  if (published) ::unlink(paths.handshake.c_str());
  return 0;
}
