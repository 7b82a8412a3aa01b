/*
 * Tests the client's reach helpers: reading the app's control handshake file under HOME, the
 * answer deadline per operation, one request and answer over a real socket pair, decoding the
 * session manager's environment listing, and building a started program's environment and display.
 * Each fixture gives its test a temporary directory and an env::Fixed that the helpers read in
 * place of the process environment; a fresh env::Fixed has no HOME at all. The session tests put
 * an executable script named systemctl on the given PATH. That script logs each call to a file, so
 * a test can check whether the session manager was asked, and how often.
 */
#include "client/reach.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;

// A directory of the running test's own under the temporary directory.
class HandshakeFile : public ::testing::Test {
 protected:
  // The data folder must exist before write() can create the file in it, and HOME is what
  // read_handshake resolves the file from.
  void SetUp() override {
    fs::create_directories(home_ / ".local/share/com.tavrex.vureri");
    env_.set("HOME", home_.string());
  }
  fs::path file() const { return home_ / ".local/share/com.tavrex.vureri/cli-control.json"; }
  // The temporary stream truncates, so each call replaces the previous text, and it is closed at
  // the end of the statement, before any read.
  void write(const std::string& text) { std::ofstream(file()) << text; }

  test_support::TempDir temp_{"penvora-reach"};
  // Members initialise in declaration order, so temp_ exists before this reference to its path is
  // taken.
  const fs::path& home_ = temp_.path();
  env::Fixed env_;
};

TEST_F(HandshakeFile, BothWordingsOfEachRefusal) {
  struct Case {
    std::string text, command_line, mcp;
  };
  // Column 23 in the second case is the closing brace: {"socket":"/s","pid":1} is 23 characters
  // long, so the missing field is reported where the object ends.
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
    // Both wordings read the same file, so each case checks one refusal phrased two ways.
    auto command_line = reach::read_handshake(reach::Wording::command_line, env_);
    auto mcp = reach::read_handshake(reach::Wording::mcp, env_);
    ASSERT_FALSE(command_line);
    ASSERT_FALSE(mcp);
    EXPECT_EQ(command_line.error(), c.command_line);
    EXPECT_EQ(mcp.error(), c.mcp);
  }
}

TEST_F(HandshakeFile, ReadsTheFileAsTheAppWritesIt) {
  // Multi-line and indented, so the reader must accept pretty-printed JSON rather than a single
  // line.
  write("{\n  \"version\": 3,\n  \"socket\": \"/run/s\",\n  \"token\": \"abc\",\n  \"pid\": 42\n}");
  auto handshake = reach::read_handshake(reach::Wording::command_line, env_);
  ASSERT_TRUE(handshake) << handshake.error();
  // Handshake fields are, in order, version, socket, token and pid.
  EXPECT_EQ(*handshake, (cli_protocol::Handshake{3, "/run/s", "abc", 42}));
}

TEST_F(HandshakeFile, MissingUnreadableAndNoHome) {
  // Runs before anything is written, so the file is absent.
  auto missing = reach::read_handshake(reach::Wording::mcp, env_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Penvora has not published its control handshake. Is the app still starting, or did "
            "it just quit? Try again once it is running.");

  // A directory at the file's path opens but fails to read, which gives the operating system's
  // EISDIR text, error 21.
  fs::create_directory(file());
  auto directory = reach::read_handshake(reach::Wording::command_line, env_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(),
            "could not read " + file().string() + ": Is a directory (os error 21)");

  // Without HOME there is no path to try, and this is reported before any file access.
  env::Fixed nothing;
  auto no_home = reach::read_handshake(reach::Wording::command_line, nothing);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "no home directory");
}

TEST(AnswerDeadline, OnlyExactlyExportWaitsLonger) {
  EXPECT_EQ(reach::answer_deadline("export"), std::chrono::seconds(301));
  // The match is exact: a different case, a trailing space, a suffix, another operation or an
  // empty name all get 16 seconds.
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
    // pair[0] goes to the client inside a ControlStream; pair[1] plays the app.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::string received;
    std::thread peer([&] {
      char buffer[4096];
      // The request is one line, so the peer reads until a line feed, or until end of file or an
      // error.
      while (received.find('\n') == std::string::npos) {
        ssize_t n = ::read(pair[1], buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
      }
      // A case with no answer closes without writing, so the client sees the connection end with
      // no frame.
      if (c.answer) (void)!::write(pair[1], c.answer->data(), c.answer->size());
      ::close(pair[1]);
    });
    auto answer = reach::send_connected(
        cli_protocol::Handshake{3, "/s", "tok", 1}, cli_protocol::ControlStream(pair[0]), "can",
        {{"z", 1}, {"a", "x\ny"}}, cli_protocol::ClientIdentity{"me", std::nullopt, "Me"});
    // The thread writes received, so it is joined before received is read.
    peer.join();
    EXPECT_EQ(received,
              "{\"token\":\"tok\",\"op\":\"can\",\"params\":{\"a\":\"x\\ny\",\"z\":1},"
              "\"client\":{\"id\":\"me\",\"label\":\"Me\"}}\n");
    // The second answer has no final line feed and still parses: closing the connection ends the
    // frame.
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
    // The duplicate shares pair[0]'s socket options, and it stays open even if the ControlStream
    // closes pair[0].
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
    // Only whole seconds are compared: 301 for "export", 16 for "Export".
    EXPECT_EQ(seen.tv_sec, seconds) << op;
  }
}

// ---- The session manager's display ---------------------------------------------------------

TEST(ParseShowEnvironment, DecodesWhatSystemctlPrintsAndSkipsWhatItCannot) {
  struct Case {
    std::string line;
    std::optional<std::string> value;  // nothing: the line is skipped
  };
  // Values in $'...' are decoded: octal \303\251 gives UTF-8 bytes, \x41 gives 'A', \7 gives BEL,
  // and $HOME stays literal. An unknown escape, a NUL, \777, a bad or unterminated quote, or a
  // name that is empty, starts with a digit or holds '-' drops the line.
  const std::vector<Case> cases = {
      {"DISPLAY=:0", ":0"},
      {"EMPTY=", ""},
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus,guid=ab",
       "unix:path=/run/user/1000/bus,guid=ab"},
      {"XDG_CURRENT_DESKTOP=$'GNOME Classic'", "GNOME Classic"},
      {"V=$'tab\\there\\nline'", "tab\there\nline"},
      {"V=$'it\\'s a \\\\ and \\\"q\\\"'", "it's a \\ and \"q\""},
      {"V=$'\\303\\251t\\303\\251'", "\xc3\xa9t\xc3\xa9"},
      {"V=$'\\x41\\x4a\\7'", "AJ\a"},
      {"V=$'$HOME'", "$HOME"},
      {"V=$''", ""},
      {"V=$'unknown \\q escape'", std::nullopt},
      {"V=$'unterminated", std::nullopt},
      {"V=$'", std::nullopt},
      {"V=$'stray ' quote'", std::nullopt},
      {"V=$'ends in \\'", std::nullopt},
      {"V=$'a NUL \\000 inside'", std::nullopt},
      {"V=$'\\x'", std::nullopt},
      {"V=$'\\777'", std::nullopt},
      {"no assignment", std::nullopt},
      {"=value", std::nullopt},
      {"1ST=value", std::nullopt},
      {"A-B=value", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each line is given with a final line feed, the way systemctl ends its output.
    auto parsed = reach::parse_show_environment(c.line + "\n");
    if (!c.value) {
      EXPECT_TRUE(parsed.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(parsed.size(), 1u) << c.line;
    EXPECT_EQ(parsed[0].second, *c.value) << c.line;
  }
  // Several lines keep their order, with or without a final line feed.
  EXPECT_EQ(reach::parse_show_environment("A=1\nbad\nB=$'2'\nA=3"),
            (reach::Variables{{"A", "1"}, {"B", "2"}, {"A", "3"}}));
}

TEST(ProgramEnvironment, TheExtraVariablesReplaceTheClientsOwn) {
  // Null-terminated, in the same shape as environ.
  const char* base[] = {"PATH=/bin", "DISPLAY=:1", "DISPLAYS=kept", "HOME=/h", "NOEQUALS", nullptr};
  // A replaced variable leaves its old position, and the extras go at the end in the order given.
  // DISPLAYS survives because only the full name before '=' is matched, and an entry without '='
  // is kept as it is.
  EXPECT_EQ(reach::program_environment(base, {{"DISPLAY", ":7"}, {"XAUTHORITY", "/x"}}),
            (std::vector<std::string>{"PATH=/bin", "DISPLAYS=kept", "HOME=/h", "NOEQUALS",
                                      "DISPLAY=:7", "XAUTHORITY=/x"}));
  EXPECT_EQ(reach::program_environment(base, {}),
            (std::vector<std::string>{"PATH=/bin", "DISPLAY=:1", "DISPLAYS=kept", "HOME=/h",
                                      "NOEQUALS"}));
}

// A stand-in `systemctl` in a directory of its own, found through the PATH the client is given.
class SessionManager : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    // The fake is found through the second, absolute PATH entry; the relative entry comes first.
    env_.set("PATH", "relative:" + (dir_ / "bin").string());
  }
  // A systemctl that notes its arguments in "asked" and then runs `body`.
  void systemctl(const std::string& body) {
    const fs::path script = dir_ / "bin" / "systemctl";
    // The script appends its arguments to the asked file and then runs body; writing it again
    // replaces the previous script.
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << (dir_ / "asked").string() << "'\n"
                          << body;
    // owner_all makes the script executable, which a shebang script needs to be run.
    fs::permissions(script, fs::perms::owner_all);
  }
  std::vector<std::string> asked() const {
    std::ifstream in(dir_ / "asked");
    std::vector<std::string> lines;
    // Each line is one run. If the script never ran, the file does not exist and the result is
    // empty.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test_support::TempDir temp_{"penvora-session"};
  const fs::path& dir_ = temp_.path();
  env::Fixed env_;
};

const std::string no_display =
    "Penvora is not running and cannot be started here: there is no display (neither DISPLAY nor "
    "WAYLAND_DISPLAY is set, and the user's session manager offers none). Start Penvora on the "
    "desktop first.";

TEST_F(SessionManager, AClientWithADisplayAsksNobody) {
  // The fake would offer :9, so any answer here would show that it had been asked.
  systemctl("echo DISPLAY=:9\n");
  for (const auto& [name, value] :
       {std::pair{"DISPLAY", ":1"}, std::pair{"WAYLAND_DISPLAY", "wayland-0"}}) {
    // A copy, so each case sets only one of the two variables.
    env::Fixed environment = env_;
    environment.set(name, value);
    auto extra =
        reach::display_for_start(environment, reach::session_manager_variables(environment));
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_TRUE(extra->empty()) << name;
  }
  // session_manager_variables is called in both cases, yet systemctl never runs while the client
  // names a display.
  EXPECT_TRUE(asked().empty());
}

TEST_F(SessionManager, TakesOnlyTheGraphicalSessionsVariables) {
  systemctl(
      "cat <<'EOF'\n"
      "HOME=/home/other\n"
      "PATH=/session/bin\n"
      "WAYLAND_DISPLAY=wayland-1\n"
      "XDG_SESSION_TYPE=wayland\n"
      "XAUTHORITY=\n"
      "XDG_CURRENT_DESKTOP=$'KDE Plasma'\n"
      "DISPLAY=:0\n"
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\n"
      "XDG_RUNTIME_DIR=/run/user/1000\n"
      "XDG_SESSION_TYPE=x11\n"
      "EOF\n");
  // DISPLAY set to an empty value counts as no display, so the session manager is asked.
  env_.set("DISPLAY", "");
  auto extra = reach::display_for_start(env_, reach::session_manager_variables(env_));
  ASSERT_TRUE(extra) << extra.error();
  // HOME, PATH and the empty XAUTHORITY are not taken. XDG_SESSION_TYPE appears twice: it keeps
  // its first position but takes the later value, x11.
  EXPECT_EQ(*extra, (reach::Variables{{"WAYLAND_DISPLAY", "wayland-1"},
                                      {"XDG_SESSION_TYPE", "x11"},
                                      {"XDG_CURRENT_DESKTOP", "KDE Plasma"},
                                      {"DISPLAY", ":0"},
                                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                                      {"XDG_RUNTIME_DIR", "/run/user/1000"}}));
  EXPECT_EQ(asked(), std::vector<std::string>{"--user show-environment"});
}

// The base directories come with the display: those the session sets and the client leaves unset,
// so the client reads the handshake where the session's program writes it.
TEST_F(SessionManager, TakesTheSessionsBaseDirectoriesThatTheClientLacks) {
  systemctl(
      "cat <<'EOF'\n"
      "DISPLAY=:0\n"
      "XDG_DATA_HOME=/home/user/alt\n"
      "XDG_CONFIG_HOME=/session/config\n"
      "XDG_CACHE_HOME=\n"
      "XDG_STATE_HOME=$'/home/user/state dir'\n"
      "XDG_DATA_HOME=/home/user/alt2\n"
      "HOME=/home/other\n"
      "EOF\n");
  env_.set("XDG_CONFIG_HOME", "/client/config");
  // XDG_CONFIG_HOME is skipped because the client sets it, the empty XDG_CACHE_HOME is dropped,
  // and the repeated XDG_DATA_HOME takes its later value.
  EXPECT_EQ(reach::session_base_directories(env_, reach::session_manager_variables(env_)),
            (reach::Variables{{"XDG_DATA_HOME", "/home/user/alt2"},
                              {"XDG_STATE_HOME", "/home/user/state dir"}}));
  EXPECT_EQ(asked(), std::vector<std::string>{"--user show-environment"});

  // A client that names a display was not trimmed: nobody is asked.
  env_.set("DISPLAY", ":1");
  EXPECT_TRUE(
      reach::session_base_directories(env_, reach::session_manager_variables(env_)).empty());
  // Still 1: the call with DISPLAY set did not run systemctl.
  EXPECT_EQ(asked().size(), 1u);
}

// Every way of not learning a display ends in the same sentence, and none of them hangs: the
// session manager is given a few seconds, and a flood of output is not read to its end.
TEST_F(SessionManager, NoDisplayFromTheSessionManager) {
  // No body means no script, so nothing named systemctl is found on PATH. The other cases print
  // DISPLAY but exit with 1, sleep for 30 seconds, bury it after 1,100,000 bytes of output, or
  // give a value that cannot be decoded.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"no systemctl on PATH", std::nullopt},
      {"no display in the session", "echo XDG_RUNTIME_DIR=/run/user/1000\necho DISPLAY=\n"},
      {"a failing manager", "echo DISPLAY=:0\necho 'Failed to connect to bus' >&2\nexit 1\n"},
      {"a manager that never finishes", "echo DISPLAY=:0\nexec sleep 30\n"},
      {"a flood", "head -c 1100000 /dev/zero | tr '\\0' x\necho\necho DISPLAY=:0\n"},
      {"a display that cannot be decoded", "cat <<'EOF'\nDISPLAY=$'\\q'\nEOF\n"},
  };
  for (const auto& [name, body] : cases) {
    // fs::remove does not throw for a missing file, so each case starts without a script even
    // after the first.
    fs::remove(dir_ / "bin" / "systemctl");
    if (body) systemctl(*body);
    auto extra = reach::display_for_start(env_, reach::session_manager_variables(env_));
    ASSERT_FALSE(extra) << name;
    EXPECT_EQ(extra.error(), no_display) << name;
  }
}

}  // namespace
