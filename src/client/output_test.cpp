/*
 * Tests the output routines by pointing both streams at pipes and comparing the exact bytes read
 * back. It also checks that a write to a pipe whose reader is closed reports failure.
 */
#include "client/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace {

using cli_protocol::Response;
using cli_protocol::ResponseError;
using nlohmann::json;

// Both streams as pipes, read back after the call.
struct Captured {
  bool written;
  std::string out, err;
};

// The print runs before anything is read, so its output must fit in the pipe's buffer. Both write
// ends are closed first, so each read loop stops at end of file.
template <class Print>
Captured capture(Print print) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  Captured result{print(output::Streams{out[1], err[1]}), {}, {}};
  ::close(out[1]);
  ::close(err[1]);
  for (auto [fd, text] : {std::pair{out[0], &result.out}, std::pair{err[0], &result.err}}) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      text->append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  }
  return result;
}

TEST(PrintResponse, RoutesByOk) {
  struct Case {
    Response response;
    std::string out, err;
  };
  // The second case shows that data wins when ok is set and the error is dropped. The third shows
  // that a failure keeps its data and escapes newline, tab and quotes while other characters pass
  // unchanged. Object keys come out in sorted order.
  const std::vector<Case> cases = {
      {{true, std::nullopt, std::nullopt}, "null\n", ""},
      {{true, json{{"tabs", json::array()}, {"active", nullptr}},
        ResponseError{"X", "ignored", {}}},
       "{\"active\":null,\"tabs\":[]}\n",
       ""},
      {{false, json{1}, ResponseError{"NoDocument", "a\nb\t\"q\" \u201Cx\u201D", json{{"k", 1}}}},
       "",
       "{\"data\":[1],\"error\":{\"code\":\"NoDocument\",\"details\":{\"k\":1},\"message\":"
       "\"a\\nb\\t\\\"q\\\" \u201Cx\u201D\"},\"ok\":false}\n"},
      {{false, std::nullopt, std::nullopt},
       "",
       "{\"error\":{\"code\":\"ActionFailed\",\"message\":\"The app reported a failure without a "
       "reason\"},\"ok\":false}\n"},
  };
  for (const auto& c : cases) {
    auto printed =
        capture([&](output::Streams s) { return output::print_response(c.response, s); });
    EXPECT_TRUE(printed.written);
    EXPECT_EQ(printed.out, c.out);
    EXPECT_EQ(printed.err, c.err);
  }
}

TEST(PrintError, IsAFailedAnswerOnStandardError) {
  auto printed = capture(
      [](output::Streams s) { return output::print_error("BadRequest", "open needs --path", s); });
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(
      printed.err,
      "{\"error\":{\"code\":\"BadRequest\",\"message\":\"open needs --path\"},\"ok\":false}\n");
}

TEST(PrintJson, ReportsAReaderThatWentAway) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  // The test program would die of SIGPIPE without this; the client ignores it the same way.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  // With the read end closed and SIGPIPE ignored, the write fails instead of ending the program,
  // so both calls return false.
  EXPECT_FALSE(output::print_json(json{{"a", 1}}, output::Streams{out[1], 2}));
  EXPECT_FALSE(output::print_text("usage\n", output::Streams{out[1], 2}));
  ::signal(SIGPIPE, previous);
  ::close(out[1]);
}

}  // namespace
