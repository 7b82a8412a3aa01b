#include "client/reach.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

class HandshakeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("penvora-reach-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_ / ".local/share/com.tavrex.vureri");
    env_.set("HOME", home_.string());
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path file() const { return home_ / ".local/share/com.tavrex.vureri/cli-control.json"; }
  void write(const std::string& text) { std::ofstream(file()) << text; }

  fs::path home_;
  env::Fixed env_;
};

TEST_F(HandshakeFile, BothWordingsOfEachRefusal) {
  struct Case {
    std::string text, command_line, mcp;
  };
  const std::vector<Case> cases = {
      {R"({"version":4,"socket":"/s","token":"t","pid":1})",
       "the app speaks protocol 4 but this CLI speaks 3. Rebuild them together.",
       "the app speaks control protocol 4 but this build speaks 3"},
      {R"({"socket":"/s","pid":1})",
       "the handshake file is unreadable: missing field `version` at line 1 column 23",
       "unreadable handshake: missing field `version` at line 1 column 23"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto command_line = reach::read_handshake(reach::Wording::command_line, env_);
    auto mcp = reach::read_handshake(reach::Wording::mcp, env_);
    ASSERT_FALSE(command_line);
    ASSERT_FALSE(mcp);
    EXPECT_EQ(command_line.error(), c.command_line);
    EXPECT_EQ(mcp.error(), c.mcp);
  }
}

TEST_F(HandshakeFile, ReadsTheFileAsTheAppWritesIt) {
  write("{\n  \"version\": 3,\n  \"socket\": \"/run/s\",\n  \"token\": \"abc\",\n  \"pid\": 42\n}");
  auto handshake = reach::read_handshake(reach::Wording::command_line, env_);
  ASSERT_TRUE(handshake) << handshake.error();
  EXPECT_EQ(*handshake, (cli_protocol::Handshake{3, "/run/s", "abc", 42}));
}

TEST_F(HandshakeFile, MissingUnreadableAndNoHome) {
  auto missing = reach::read_handshake(reach::Wording::mcp, env_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Penvora has not published its control handshake. Is the app still starting, or did "
            "it just quit? Try again once it is running.");

  fs::create_directory(file());
  auto directory = reach::read_handshake(reach::Wording::command_line, env_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(),
            "could not read " + file().string() + ": Is a directory (os error 21)");

  env::Fixed nothing;
  auto no_home = reach::read_handshake(reach::Wording::command_line, nothing);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "no home directory");
}

TEST(AnswerDeadline, OnlyExactlyExportWaitsLonger) {
  EXPECT_EQ(reach::answer_deadline("export"), std::chrono::seconds(301));
  for (std::string op : {"Export", "export ", "exports", "status", ""})
    EXPECT_EQ(reach::answer_deadline(op), std::chrono::seconds(16)) << op;
}

// The exchange over a real connection: the request line the peer receives and the answer read
// back, or the wording of a peer that closes without answering.
TEST(SendConnected, OneRequestAndOneAnswer) {
  struct Case {
    std::optional<std::string> answer;  // nothing: close without answering
    bool expect_ok;
    std::string expect_error;
  };
  const std::vector<Case> cases = {
      {"{\"ok\":true,\"data\":{\"b\":1}}\n", true, ""},
      {"{\"ok\":false,\"error\":{\"code\":\"Busy\",\"message\":\"m\"}}", false, ""},
      {std::nullopt, false, "could not read the answer: connection closed before a frame arrived"},
  };
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::string received;
    std::thread peer([&] {
      char buffer[4096];
      while (received.find('\n') == std::string::npos) {
        ssize_t n = ::read(pair[1], buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
      }
      if (c.answer) (void)!::write(pair[1], c.answer->data(), c.answer->size());
      ::close(pair[1]);
    });
    auto answer = reach::send_connected(
        cli_protocol::Handshake{3, "/s", "tok", 1}, cli_protocol::ControlStream(pair[0]), "can",
        {{"z", 1}, {"a", "x\ny"}}, cli_protocol::ClientIdentity{"me", std::nullopt, "Me"});
    peer.join();
    EXPECT_EQ(received,
              "{\"token\":\"tok\",\"op\":\"can\",\"params\":{\"a\":\"x\\ny\",\"z\":1},"
              "\"client\":{\"id\":\"me\",\"label\":\"Me\"}}\n");
    if (!c.expect_error.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.expect_error);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->ok, c.expect_ok);
    if (c.expect_ok)
      EXPECT_EQ(answer->data, nlohmann::json({{"b", 1}}));
    else
      EXPECT_EQ(answer->error->code, "Busy");
  }
}

// The answer deadline is set on the connection itself: a duplicate of the client's descriptor
// shares its receive time-out, read while the request is in flight.
TEST(SendConnected, WaitsLongerOnlyForExport) {
  for (const auto& [op, seconds] : {std::pair{"export", 301}, std::pair{"Export", 16}}) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int observer = ::dup(pair[0]);
    timeval seen{};
    std::thread peer([&] {
      char buffer[4096];
      std::string received;
      while (received.find('\n') == std::string::npos) {
        ssize_t n = ::read(pair[1], buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
      }
      socklen_t size = sizeof seen;
      ::getsockopt(observer, SOL_SOCKET, SO_RCVTIMEO, &seen, &size);
      const std::string answer = "{\"ok\":true}\n";
      (void)!::write(pair[1], answer.data(), answer.size());
      ::close(pair[1]);
    });
    auto answer =
        reach::send_connected(cli_protocol::Handshake{3, "/s", "t", 1},
                              cli_protocol::ControlStream(pair[0]), op, nullptr, std::nullopt);
    peer.join();
    ::close(observer);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(seen.tv_sec, seconds) << op;
  }
}

}  // namespace
