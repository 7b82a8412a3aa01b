#include "control/control_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "control/cli_protocol.h"
#include "support/full_queue.h"
#include "support/kill_loop.h"
#include "support/proc_state.h"
#include "support/temp_dir.h"

namespace control_channel {
namespace {

using cli_protocol::max_frame_bytes;
using cli_protocol::Request;
using cli_protocol::Response;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::pair<ControlStream, ControlStream> stream_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {ControlStream(fds[0]), ControlStream(fds[1])};
}

bool close_on_exec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode;
}

// Reads everything until the peer closes; a read time-out guards against a peer that never does.
std::string read_to_end(ControlStream& stream) {
  EXPECT_TRUE(stream.set_read_timeout(5s).has_value());
  std::string all;
  char buffer[65536];
  while (true) {
    auto got = stream.read(buffer);
    if (!got) {
      ADD_FAILURE() << "read failed: " << got.error().text;
      break;
    }
    if (*got == 0) break;
    all.append(buffer, *got);
  }
  return all;
}

// Sends `bytes` from a thread and closes the sending side afterwards (or when the reader has
// gone, whichever comes first).
std::thread send_and_close(ControlStream stream, std::string bytes) {
  return std::thread([stream = std::move(stream), bytes = std::move(bytes)]() mutable {
    (void)stream.write_all(bytes);
  });
}

// ---- Framing over a real connection -----------------------------------------------------------

TEST(Framing, RequestTravelsAsOneCompactLine) {
  auto [client, server] = stream_pair();
  const Request request{
      "tok", "execute", {{"code", "x\ny"}}, cli_protocol::ClientIdentity{"cli", {}, {}}};
  ASSERT_TRUE(cli_protocol::write_frame(std::move(client), request).has_value());
  EXPECT_FALSE(client.is_open());
  // The writer closed its handle, so the reader sees exactly one line and then the end.
  auto copy = server.try_clone();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(read_to_end(*copy),
            R"({"token":"tok","op":"execute","params":{"code":"x\ny"},"client":{"id":"cli"}})"
            "\n");
}

TEST(Framing, RequestAndAnswerRoundTrip) {
  auto [client, server] = stream_pair();
  const Request request{"tok", "status", nullptr, std::nullopt};
  ASSERT_TRUE(cli_protocol::write_frame(std::move(client), request).has_value());
  auto read = cli_protocol::read_frame<Request>(std::move(server));
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(*read, request);

  auto [desktop, cli] = stream_pair();
  const Response answer{true, nlohmann::json{{"tabs", nlohmann::json::array()}}, std::nullopt};
  ASSERT_TRUE(cli_protocol::write_frame(std::move(desktop), answer).has_value());
  auto got = cli_protocol::read_frame<Response>(std::move(cli));
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, answer);
}

TEST(Framing, ReadFailuresByKind) {
  struct Case {
    std::string name;
    std::string sent;  // then the sender closes
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"nothing at all", "", ErrorKind::unexpected_eof, "connection closed before a frame arrived"},
      {"invalid UTF-8", "{\"ok\":\"\xFF\"}\n", ErrorKind::invalid_data,
       "stream did not contain valid UTF-8"},
      {"not a record", "{\"token\":\"t\"}\n", ErrorKind::invalid_data,
       "missing field `op` at line 1 column 13"},
      {"a line feed alone", "\n", ErrorKind::invalid_data,
       "EOF while parsing a value at line 2 column 0"},
  };
  for (const auto& c : cases) {
    auto [client, server] = stream_pair();
    auto sender = send_and_close(std::move(client), c.sent);
    auto read = cli_protocol::read_frame<Request>(std::move(server));
    sender.join();
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().kind, c.kind) << c.name;
    EXPECT_EQ(read.error().text, c.text) << c.name;
  }
}

TEST(Framing, WhatFollowsTheFirstLineFeedIsNeverLookedAt) {
  auto [client, server] = stream_pair();
  auto sender = send_and_close(std::move(client), "[\"t\",\"s\"]\n\xFF\xFE not json");
  auto read = cli_protocol::read_frame<Request>(std::move(server));
  sender.join();
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->op, "s");
}

TEST(Framing, ALineEndedByTheEndOfTheStreamIsAccepted) {
  auto [client, server] = stream_pair();
  auto sender =
      send_and_close(std::move(client), R"({"ok":false,"error":{"code":"C","message":"m"}})");
  auto read = cli_protocol::read_frame<Response>(std::move(server));
  sender.join();
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(*read, Response::err("C", "m"));
}

TEST(Framing, AReadTimeOutWinsOverInvalidUtf8) {
  auto [client, server] = stream_pair();
  // The peer stays connected after sending a broken byte; only the time-out ends the read.
  ASSERT_TRUE(client.write_all("\xFF").has_value());
  ASSERT_TRUE(server.set_read_timeout(50ms).has_value());
  auto read = cli_protocol::read_frame<Response>(std::move(server));
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().is_timeout()) << read.error().text;
  EXPECT_EQ(read.error().kind, ErrorKind::would_block);
  EXPECT_EQ(read.error().os_code, EAGAIN);
}

// A frame of `length` bytes of valid JSON: a request whose op is a long run of letters.
std::string request_text_of_length(std::size_t length) {
  const std::string head = R"({"token":"t","op":")";
  const std::string tail = R"("})";
  return head + std::string(length - head.size() - tail.size(), 'a') + tail;
}

TEST(Framing, AFrameOfExactlyTheCapIsReadEvenWhenItsLineFeedFallsBeyond) {
  auto [client, server] = stream_pair();
  auto sender = send_and_close(std::move(client), request_text_of_length(max_frame_bytes) + "\n");
  auto read = cli_protocol::read_frame<Request>(std::move(server));
  sender.join();
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->op.size(), max_frame_bytes - 21);
}

TEST(Framing, AFrameCutByTheCapIsASyntaxError) {
  auto [client, server] = stream_pair();
  auto sender =
      send_and_close(std::move(client), request_text_of_length(max_frame_bytes + 100) + "\n");
  auto read = cli_protocol::read_frame<Request>(std::move(server));
  sender.join();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ErrorKind::invalid_data);
  EXPECT_EQ(read.error().text, "EOF while parsing a string at line 1 column 8388608");
}

TEST(Framing, NoMoreThanTheCapIsReadFromTheConnection) {
  auto [client, server] = stream_pair();
  const std::string beyond = "0123456789";
  auto sender = send_and_close(std::move(client), std::string(max_frame_bytes, 'x') + beyond);
  auto line = cli_protocol::read_line(server);
  ASSERT_TRUE(line.has_value()) << line.error().text;
  EXPECT_EQ(line->size(), max_frame_bytes);
  // The bytes past the cap are still waiting on the connection, unread.
  EXPECT_EQ(read_to_end(server), beyond);
  sender.join();
}

TEST(Framing, WritingToAPeerThatHasGoneIsAnErrorNotASignal) {
  // The test process would die of SIGPIPE here if any write could raise it.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  auto [client, server] = stream_pair();
  server.close();
  Response big{true, std::string(1 << 20, 'x'), std::nullopt};
  auto written = cli_protocol::write_frame(std::move(client), big);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().os_code, EPIPE);
  EXPECT_EQ(written.error().text, "Broken pipe (os error 32)");

  auto [a, b] = stream_pair();
  b.close();
  auto raw = a.write_all("x");
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().os_code, EPIPE);
  std::signal(SIGPIPE, previous);
}

// ---- Streams -------------------------------------------------------------------------------

TEST(ControlStream, DuplicateIsASecondCloseOnExecHandle) {
  auto [client, server] = stream_pair();
  auto writer = client.try_clone();
  ASSERT_TRUE(writer.has_value()) << writer.error().text;
  EXPECT_NE(writer->fd(), client.fd());
  EXPECT_TRUE(close_on_exec(writer->fd()));
  ASSERT_TRUE(
      cli_protocol::write_frame(std::move(*writer), Request{"t", "s", nullptr, {}}).has_value());
  // Closing the duplicate left the first handle working.
  ASSERT_TRUE(client.write_all("more").has_value());
  client.close();
  EXPECT_EQ(read_to_end(server), "{\"token\":\"t\",\"op\":\"s\",\"params\":null}\nmore");
}

TEST(ControlStream, ClosedStreamsRefuseEverything) {
  ControlStream closed;
  char buffer[4];
  EXPECT_FALSE(closed.read(buffer).has_value());
  EXPECT_FALSE(closed.write_all("x").has_value());
  EXPECT_FALSE(closed.try_clone().has_value());
  EXPECT_FALSE(closed.set_read_timeout(1s).has_value());
}

TEST(ControlStream, ZeroTimeOutIsRefusedRatherThanMeaningForever) {
  auto [client, server] = stream_pair();
  auto set = client.set_read_timeout(0ms);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind, ErrorKind::invalid_input);
  EXPECT_TRUE(client.set_read_timeout(std::nullopt).has_value());
}

TEST(ControlStream, StopReadingEndsAWaitingReadAndLeavesWritingOpen) {
  auto [client, server] = stream_pair();
  auto handle = server.try_clone();
  ASSERT_TRUE(handle.has_value()) << handle.error().text;
  // A read that nothing ends runs into this time-out and fails instead of finding the end.
  ASSERT_TRUE(server.set_read_timeout(30s).has_value());
  IoResult<std::size_t> got = 0;
  std::thread reader([&server, &got] {
    char byte;
    got = server.read({&byte, 1});
  });
  // Through the second handle, from another thread, whether the read has started or not.
  handle->stop_reading();
  reader.join();
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, 0u);
  ASSERT_TRUE(server.write_all("answer\n").has_value());
  server.close();
  handle->close();
  EXPECT_EQ(read_to_end(client), "answer\n");
}

// ---- Waiting for room in a full queue --------------------------------------------------------

void take_the_signal(int) {}

// What interrupts a connect that waits for room in a listener's full queue: a signal the program
// handles, or a stop and a continue (Ctrl-Z, then `fg`), which the system ends such a wait for too.
struct Interruption {
  const char* name;
  void (*interrupt)(pid_t);
};

const Interruption interruptions[] = {
    {"a handled signal", [](pid_t pid) { ::kill(pid, SIGUSR1); }},
    {"a stop and a continue",
     [](pid_t pid) {
       ::kill(pid, SIGSTOP);
       // A continue that came before the stop took hold would cancel it.
       for (int i = 0; i < 10000 && test_support::process_state(pid) != 'T'; ++i)
         std::this_thread::sleep_for(1ms);
       ::kill(pid, SIGCONT);
     }},
};

// A connect interrupted again and again while it waits for room keeps the limit it was given,
// counted from its start: each try after an interruption waits only for what is left of it.
TEST(ControlStream, InterruptionsDoNotStretchTheWaitForRoomInAFullQueue) {
  test_support::TempDir temp{"penvora-full-queue"};
  const auto socket = temp / "full.sock";
  test_support::FullListener full(socket);
  ASSERT_TRUE(full.ready());
  constexpr auto kLimit = 1s;
  // Interruptions keep coming this long, far past the limit: a connect that waited the whole limit
  // again after each would still be waiting when they stop.
  constexpr auto kInterruptedFor = 12s;
  // A connect that keeps its limit ends long before then, however busy the machine.
  constexpr auto kSlack = 5s;
  for (const Interruption& each : interruptions) {
    SCOPED_TRACE(each.name);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    test_support::ChildProcess child([&] {
      ::close(report[0]);
      struct sigaction action {};
      action.sa_handler = take_the_signal;
      ::sigaction(SIGUSR1, &action, nullptr);
      const auto began = std::chrono::steady_clock::now();
      (void)::write(report[1], "r", 1);
      auto stream = ControlStream::connect_with_timeouts(socket, 16s, kLimit);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - began);
      const std::string said = std::to_string(took.count()) + " " +
                               (stream ? std::string("connected") : stream.error().text);
      (void)::write(report[1], said.data(), said.size());
    });
    ::close(report[1]);
    ASSERT_GT(child.pid(), 0) << "fork failed";
    char ready = 0;
    ASSERT_EQ(::read(report[0], &ready, 1), 1);
    const auto until = std::chrono::steady_clock::now() + kInterruptedFor;
    pollfd answer{report[0], POLLIN, 0};
    while (::poll(&answer, 1, 50) == 0 && std::chrono::steady_clock::now() < until)
      each.interrupt(child.pid());
    std::string said;
    char buffer[256];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
      said.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    EXPECT_EQ(child.reap(), 0);
    const auto space = said.find(' ');
    ASSERT_NE(space, std::string::npos) << said;
    EXPECT_EQ(said.substr(space + 1), "its queue of waiting connections stayed full");
    EXPECT_LT(std::chrono::milliseconds(std::stoll(said.substr(0, space))), kLimit + kSlack);
  }
}

TEST(IoError, KindsFromSystemCodes) {
  const std::pair<int, ErrorKind> cases[] = {
      {EAGAIN, ErrorKind::would_block}, {ETIMEDOUT, ErrorKind::timed_out},
      {ENOENT, ErrorKind::not_found},   {ECONNREFUSED, ErrorKind::connection_refused},
      {EACCES, ErrorKind::other},       {EPIPE, ErrorKind::other},
  };
  for (const auto& [code, kind] : cases) {
    const IoError error = IoError::from_os(code);
    EXPECT_EQ(error.kind, kind) << code;
    EXPECT_EQ(error.os_code, code);
    EXPECT_THAT(error.text, HasSubstr("(os error " + std::to_string(code) + ")"));
  }
}

// ---- The endpoint on disk ----------------------------------------------------------------------

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("XDG_DATA_HOME", (root_ / "data").native());
    dir_ = root_ / "data" / "com.tavrex.vureri";
    socket_ = dir_ / "cli-control.sock";
  }

  test_support::TempDir temp_{"penvora-endpoint"};
  const std::filesystem::path& root_ = temp_.path();
  std::filesystem::path dir_;
  std::filesystem::path socket_;
  env::Fixed environment_;
};

TEST_F(EndpointTest, OwnerOnlyModesWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    const mode_t previous = ::umask(mask);
    auto listener = platform::bind(environment_);
    ::umask(previous);
    ASSERT_TRUE(listener.has_value()) << listener.error().text;
    EXPECT_EQ(listener->socket_path(), socket_);
    EXPECT_EQ(listener->socket_path_text(), socket_.native());
    EXPECT_TRUE(close_on_exec(listener->fd()));
    EXPECT_EQ(mode_of(dir_) & 07777, 0700u) << "umask " << mask;
    EXPECT_TRUE(S_ISSOCK(mode_of(socket_)));
    EXPECT_EQ(mode_of(socket_) & 07777, 0600u) << "umask " << mask;
    // Relax the directory again so the next round shows that bind tightens an existing one.
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  }
  // Ancestors keep the modes they were created with.
  const mode_t previous = ::umask(022);
  std::filesystem::remove_all(root_ / "data");
  auto listener = platform::bind(environment_);
  ::umask(previous);
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  EXPECT_EQ(mode_of(root_ / "data") & 07777, 0755u);
}

TEST_F(EndpointTest, ServesConnectionsAndRemovesItsSocketWhenDropped) {
  {
    auto listener = platform::bind(environment_);
    ASSERT_TRUE(listener.has_value()) << listener.error().text;
    auto client = ControlStream::connect_with_timeouts(socket_, 16s);
    ASSERT_TRUE(client.has_value()) << client.error().text;
    EXPECT_TRUE(close_on_exec(client->fd()));
    timeval timeout{};
    socklen_t size = sizeof timeout;
    ASSERT_EQ(::getsockopt(client->fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &size), 0);
    EXPECT_EQ(timeout.tv_sec, 16);
    ASSERT_EQ(::getsockopt(client->fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, &size), 0);
    EXPECT_EQ(timeout.tv_sec, 16);

    auto accepted = listener->accept();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().text;
    EXPECT_TRUE(close_on_exec(accepted->fd()));
    ASSERT_TRUE(cli_protocol::write_frame(std::move(*client), Request{"t", "status", nullptr, {}})
                    .has_value());
    auto request = cli_protocol::read_frame<Request>(std::move(*accepted));
    ASSERT_TRUE(request.has_value()) << request.error().text;
    EXPECT_EQ(request->op, "status");
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_)));
  EXPECT_TRUE(std::filesystem::is_directory(dir_));  // the directory stays
}

TEST_F(EndpointTest, StopAcceptingWakesAWaitingAcceptAndKeepsTheEndpointBound) {
  auto listener = platform::bind(environment_);
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  // An accept that nothing wakes runs into this time-out and fails with EAGAIN instead.
  const timeval limit{30, 0};
  ASSERT_EQ(::setsockopt(listener->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  IoResult<ControlStream> accepted = ControlStream();
  std::thread acceptor([&] { accepted = listener->accept(); });
  listener->stop_accepting();
  acceptor.join();
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().os_code, EINVAL);
  auto later = listener->accept();
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().os_code, EINVAL);
  EXPECT_TRUE(S_ISSOCK(mode_of(socket_)));
}

TEST_F(EndpointTest, ReplacesWhateverIsLeftAtTheSocketPath) {
  std::filesystem::create_directories(dir_);
  std::ofstream(socket_) << "left over";
  auto listener = platform::bind(environment_);
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  EXPECT_TRUE(S_ISSOCK(mode_of(socket_)));
}

TEST_F(EndpointTest, ASecondBindTakesTheEndpointOver) {
  auto first = platform::bind(environment_);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  // A second start of the desktop program replaces the socket of the first.
  auto second = platform::bind(environment_);
  ASSERT_TRUE(second.has_value()) << second.error().text;
  auto client = ControlStream::connect(socket_);
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto accepted = second->accept();
  EXPECT_TRUE(accepted.has_value());
}

// Whether checking the place gives exactly the refusal that binding there gives.
void expect_check_refuses_as_bind(const control_channel::IoError& bound,
                                  const env::Environment& environment) {
  auto checked = platform::check_place(environment);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind, bound.kind);
  EXPECT_EQ(checked.error().text, bound.text);
}

TEST_F(EndpointTest, Refusals) {
  // No data directory at all.
  auto none = platform::bind(env::Fixed{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ErrorKind::not_found);
  EXPECT_EQ(none.error().text, "no data directory for this user");
  expect_check_refuses_as_bind(none.error(), env::Fixed{});

  // A path that no Unix-domain address can hold.
  env::Fixed long_path{{"XDG_DATA_HOME", (root_ / std::string(100, 'd')).native()}};
  auto too_long = platform::bind(long_path);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, ErrorKind::invalid_input);
  EXPECT_THAT(too_long.error().text, HasSubstr("too long"));
  expect_check_refuses_as_bind(too_long.error(), long_path);

  // A file where the control directory should be.
  std::filesystem::create_directories(root_ / "data");
  std::ofstream(dir_) << "not a directory";
  auto blocked = platform::bind(environment_);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().text, HasSubstr("(os error "));
  expect_check_refuses_as_bind(blocked.error(), environment_);
  std::filesystem::remove(dir_);

  // A directory at the socket path cannot be removed or bound over; the place itself is sound, and
  // checking it leaves what lies at the socket path alone.
  std::filesystem::create_directories(socket_ / "inside");
  auto occupied = platform::bind(environment_);
  ASSERT_FALSE(occupied.has_value());
  EXPECT_EQ(occupied.error().os_code, EADDRINUSE);
  EXPECT_TRUE(platform::check_place(environment_).has_value());
  EXPECT_TRUE(std::filesystem::exists(socket_ / "inside"));
}

TEST_F(EndpointTest, CheckingThePlaceLeavesALiveEndpointServing) {
  auto listener = platform::bind(environment_);
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  ASSERT_TRUE(platform::check_place(environment_).has_value());
  EXPECT_TRUE(ControlStream::connect(socket_).has_value());
}

TEST_F(EndpointTest, SocketPathTextReplacesBytesThatAreNotUtf8) {
  environment_.set("XDG_DATA_HOME", (root_ / "d\xFF").native());
  auto listener = platform::bind(environment_);
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  EXPECT_EQ(listener->socket_path_text(),
            root_.native() + "/d\xEF\xBF\xBD/com.tavrex.vureri/cli-control.sock");
  EXPECT_TRUE(S_ISSOCK(mode_of(listener->socket_path())));
}

TEST_F(EndpointTest, ClearStaleEndpointRemovesOnlyTheSocket) {
  auto listener = platform::bind(environment_);
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  std::ofstream(dir_ / "cli-control.json") << "{}";
  platform::clear_stale_endpoint(environment_);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_)));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "cli-control.json"));
  // Nothing there, or no directory at all: nothing happens and nothing fails.
  platform::clear_stale_endpoint(environment_);
  platform::clear_stale_endpoint(env::Fixed{});
}

TEST_F(EndpointTest, ConnectFailuresByKind) {
  auto missing = ControlStream::connect(socket_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);

  // A socket file on which nobody listens, as a crashed desktop program leaves it.
  std::filesystem::create_directories(dir_);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  auto refused = ControlStream::connect(socket_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::connection_refused);
  EXPECT_EQ(refused.error().text, "Connection refused (os error 111)");

  auto too_long = ControlStream::connect(root_ / std::string(120, 's'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, ErrorKind::invalid_input);
}

}  // namespace
}  // namespace control_channel
