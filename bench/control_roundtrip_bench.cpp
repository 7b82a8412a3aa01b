// One control request and its answer through the control library, next to the same bytes over a
// bare Unix-domain socket in the same run. The bare exchange is the floor: what connecting,
// writing one line and reading one line back costs on this machine without any of our code. The
// program ends with the ratio of the two, which is the figure worth watching.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include "ratio_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "control/cli_protocol.h"
#include "control/control_channel.h"

namespace {

using cli_protocol::Request;
using cli_protocol::Response;

// Built once on first use and shared by both sides: the library side sends it as a frame, and the
// bare side sends its encoded line, so both carry the same request bytes.
const Request& sample_request() {
  static const Request request{std::string(64, 'a'),
                               "status",
                               {{"target", "tab-1"}},
                               cli_protocol::ClientIdentity{"codex", "1.2.3", std::nullopt}};
  return request;
}

// Both servers answer every request with this response; the bare server sends its encoding plus a
// line feed.
const Response& sample_response() {
  static const Response response{
      true,
      nlohmann::json{{"tabs", {{{"id", "tab-1"}, {"title", "Untitled"}, {"dirty", false}}}},
                     {"active", "tab-1"}},
      std::nullopt};
  return response;
}

// ---- Through the library ---------------------------------------------------------------------

struct LibraryEndpoint {
  std::filesystem::path root;
  std::optional<control_channel::ControlListener> listener;
  std::thread server;

  // The socket is bound under a fresh temporary directory, with `XDG_DATA_HOME` pointed inside it
  // for the bind, so runs do not touch the user's data directory and the destructor can remove
  // everything.
  LibraryEndpoint() {
    char pattern[] = "/tmp/penvora-bench-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    root = pattern;
    env::Fixed environment{{"XDG_DATA_HOME", (root / "data").native()}};
    auto bound = control_channel::platform::bind(environment);
    if (!bound) {
      std::fprintf(stderr, "bench: could not bind: %s\n", bound.error().text.c_str());
      std::abort();
    }
    listener.emplace(std::move(*bound));
    // Serves one request per connection. A failed clone or read drops that connection without an
    // answer, which the client then sees as a failed round trip.
    server = std::thread([this] {
      while (true) {
        auto connection = listener->accept();
        if (!connection) return;  // the listener was shut down
        // Reading and writing each consume a stream by move, so the reader is a clone and the
        // original connection is kept for the answer.
        auto reader = connection->try_clone();
        if (!reader) continue;
        auto request = cli_protocol::read_frame<Request>(std::move(*reader));
        if (!request) continue;
        (void)cli_protocol::write_frame(std::move(*connection), sample_response());
      }
    });
  }
  // Shutting the socket down makes the blocked `accept` fail, which ends the thread. The listener
  // may only be reset after the join, because the thread uses it until then.
  ~LibraryEndpoint() {
    ::shutdown(listener->fd(), SHUT_RDWR);
    server.join();
    listener.reset();
    std::filesystem::remove_all(root);
  }
};

// Each iteration pays for the whole exchange: a new connection, one request frame and one parsed
// answer. Any failure stops the run with an error rather than timing a broken exchange.
void BM_ControlLibraryRoundTrip(benchmark::State& state) {
  LibraryEndpoint endpoint;
  const std::filesystem::path socket = endpoint.listener->socket_path();
  for (auto _ : state) {
    auto stream =
        control_channel::ControlStream::connect_with_timeouts(socket, std::chrono::seconds(16));
    if (!stream) {
      state.SkipWithError(stream.error().text.c_str());
      break;
    }
    // The clone is spent on writing, and the original stream is then spent on reading the answer.
    auto writer = stream->try_clone();
    if (!writer || !cli_protocol::write_frame(std::move(*writer), sample_request())) {
      state.SkipWithError("could not send the request");
      break;
    }
    auto answer = cli_protocol::read_frame<Response>(std::move(*stream));
    if (!answer || !answer->ok) {
      state.SkipWithError("no answer");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}
// Real time is measured because most of a round trip is spent waiting on the server thread, which
// this thread's processor time would not show.
BENCHMARK(BM_ControlLibraryRoundTrip)->UseRealTime();

// ---- The floor: the same bytes over a bare socket ----------------------------------------------

bool send_all(int fd, const std::string& bytes) {
  // Loops over partial sends. `MSG_NOSIGNAL` makes a closed peer return an error instead of
  // raising `SIGPIPE`.
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until a line feed or the end; the floor does no parsing and no checking.
std::string receive_line(int fd) {
  // Returns whatever arrived before an error or the end. Bytes after the line feed in the same
  // chunk are kept.
  std::string line;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
    if (std::memchr(buffer, '\n', static_cast<std::size_t>(n))) break;
  }
  return line;
}

struct BareEndpoint {
  std::filesystem::path root;
  sockaddr_un address{};
  int listen_fd = -1;
  std::thread server;

  BareEndpoint() {
    char pattern[] = "/tmp/penvora-bench-bare-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    root = pattern;
    const std::string path = (root / "bare.sock").native();
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd, SOMAXCONN) != 0) {
      std::abort();
    }
    // Encoded once, before the loop, so the floor's server pays no encoding per request.
    const std::string answer = cli_protocol::encode(sample_response()) + "\n";
    server = std::thread([this, answer] {
      while (true) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        // Fails once the destructor shuts the socket down, which ends the thread.
        if (fd < 0) return;
        receive_line(fd);
        send_all(fd, answer);
        ::close(fd);
      }
    });
  }
  // The socket is shut down before the join to wake `accept`, and closed only after it, while the
  // thread can no longer use it.
  ~BareEndpoint() {
    ::shutdown(listen_fd, SHUT_RDWR);
    server.join();
    ::close(listen_fd);
    std::filesystem::remove_all(root);
  }
};

void BM_BareSocketRoundTrip(benchmark::State& state) {
  BareEndpoint endpoint;
  // Encoded once, so each iteration of the floor costs only the socket calls.
  const std::string request = cli_protocol::encode(sample_request()) + "\n";
  for (auto _ : state) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address),
                  sizeof endpoint.address) != 0 ||
        !send_all(fd, request)) {
      ::close(fd);
      state.SkipWithError("could not send the request");
      break;
    }
    std::string answer = receive_line(fd);
    ::close(fd);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime();

}  // namespace

// The label is printed with the library benchmark's time divided by the bare benchmark's time.
int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv,
                                {{"control library round trip / bare socket round trip",
                                  "BM_ControlLibraryRoundTrip", "BM_BareSocketRoundTrip"}});
}
