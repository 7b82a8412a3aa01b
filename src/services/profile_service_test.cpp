#include "services/profile_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "support/fake_document_service.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using profile_service::ProfileService;

using test_support::read_file;

std::vector<json> lines_of(const fs::path& path) {
  std::vector<json> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// A home for one test: the executable's folder holds the fake side program (a shell script that
// runs the Node fake), and the data, cache and resource directories lie beside it.
class ProfileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_ / "bin");
    fs::create_directories(temp_ / "resources");
    install(temp_ / "bin" / profile_service::kBinaryName);
  }

  void install(const fs::path& where) {
    test_support::install_fake_document_service(where, temp_.path());
  }

  profile_service::Locations locations() { return test_support::fake_locations(temp_.path()); }

  std::vector<json> starts() { return lines_of(temp_ / "starts.log"); }

  // Replaces the side program with one that leaves a process of its own behind holding its
  // output (its id goes to "grandchild"), then reads its input without ever answering.
  void install_output_holder() {
    const fs::path program = temp_ / "bin" / profile_service::kBinaryName;
    {
      std::ofstream script(program, std::ios::trunc);
      script << "#!/bin/sh\nsleep 600 &\necho $! > '" << (temp_ / "grandchild").string()
             << "'\nexec cat > /dev/null\n";
    }
    fs::permissions(program, fs::perms::owner_all);
  }
  // The side program may be slow to start on a busy machine: shutting down before it has left its
  // process behind would test a side program without one.
  void wait_for_grandchild() {
    while (!read_file(temp_ / "grandchild").ends_with('\n'))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void kill_grandchild() {
    const int grandchild = std::stoi(read_file(temp_ / "grandchild"));
    ::kill(grandchild, SIGKILL);
  }
  std::string requests() { return read_file(temp_ / "requests.log"); }

  test_support::TempDir temp_{"profile-service"};
};

TEST_F(ProfileServiceTest, SecondCallReusesTheProcessWithItsCommandLine) {
  ProfileService service(locations());
  EXPECT_EQ(service.call("echo", json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}),
            (json{{"a", {{"c", 3}, {"d", 2}}}, {"b", 1}}));
  EXPECT_EQ(service.call("echo", 7), json(7));
  auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  auto root = temp_.path().string();
  EXPECT_EQ(started[0]["argv"], (json{"--state-dir", root + "/data/app/document-service",
                                      "--input-dir", root + "/cache/app/document-service-input",
                                      "--resource-dir", root + "/resources"}));
  // Members in byte order at every depth, compact, one line feed each.
  EXPECT_EQ(requests(),
            "{\"id\":1,\"method\":\"echo\",\"params\":{\"a\":{\"c\":3,\"d\":2},\"b\":1}}\n"
            "{\"id\":2,\"method\":\"echo\",\"params\":7}\n");
}

TEST_F(ProfileServiceTest, FoundInTheResourceDirectoryOrReportedMissing) {
  fs::rename(temp_ / "bin" / profile_service::kBinaryName,
             temp_ / "resources" / profile_service::kBinaryName);
  ProfileService service(locations());
  EXPECT_EQ(service.call("echo", 1), json(1));
  service.shutdown();
  fs::remove(temp_ / "resources" / profile_service::kBinaryName);
  ProfileService later(locations());
  EXPECT_EQ(later.call("echo", 1).error(),
            "Bundled document service penvora-ofd-service is missing");
  EXPECT_EQ(later.call("echo", 1).error(),
            "Bundled document service penvora-ofd-service is missing");
  profile_service::Options slash;
  slash.binary_name = "sub/penvora-ofd-service";
  ProfileService refused(locations(), slash);
  EXPECT_EQ(refused.call("echo", 1).error(), "Invalid profile service binary name");
}

TEST_F(ProfileServiceTest, ConcurrentFirstCallsStartOneProcess) {
  ProfileService service(locations());
  std::vector<std::thread> callers;
  std::vector<std::expected<json, std::string>> results(8);
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] { results[i] = service.call("echo", i); });
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], json(i));
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(ProfileServiceTest, OutOfOrderRepliesReachTheirOwnCallers) {
  ProfileService service(locations());
  std::vector<std::thread> callers;
  std::vector<std::expected<json, std::string>> results(3);
  ASSERT_TRUE(service.call("echo", 0));
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&, i] { results[i] = service.call("hold", i); });
  // The fake answers held requests only once all three are in, newest first.
  auto written = [&] {
    auto text = requests();
    return std::count(text.begin(), text.end(), '\n');
  };
  while (written() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(service.call("release", nullptr), json(nullptr));
  for (auto& caller : callers) caller.join();
  // Each caller gets the result carrying the id its own request line had.
  auto lines = requests();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(results[i]);
    auto needle = "{\"id\":" + results[i]->dump() +
                  ",\"method\":\"hold\",\"params\":" + std::to_string(i) + "}\n";
    EXPECT_NE(lines.find(needle), std::string::npos) << needle;
  }
}

TEST_F(ProfileServiceTest, RequestLimitIsTheJsonTextLength) {
  ProfileService service(locations());
  const std::string empty = "{\"id\":1,\"method\":\"echo\",\"params\":\"\"}";
  std::string fits(profile_service::kRequestLimit - empty.size(), 'x');
  EXPECT_EQ(service.call("echo", fits), json(fits));
  // One byte more (the id has the same width) is refused and writes nothing, yet uses its id.
  EXPECT_EQ(service.call("echo", fits + "x").error(),
            "Service request is too large; use binary upload");
  EXPECT_EQ(service.call("echo", 0), json(0));
  const std::string expected = "{\"id\":1,\"method\":\"echo\",\"params\":\"" + fits +
                               "\"}\n{\"id\":3,\"method\":\"echo\",\"params\":0}\n";
  // Compared as a whole rather than printed: the text is two megabytes long.
  EXPECT_TRUE(requests() == expected);
}

struct ReplyCase {
  const char* line;
  std::expected<json, std::string> expected;
};

TEST_F(ProfileServiceTest, ReplyRules) {
  const std::vector<ReplyCase> cases = {
      {R"({"id":ID,"error":"no such trust entry","result":1})",
       std::unexpected("no such trust entry")},
      {R"({"id":ID,"error":null,"result":5})", json(5)},
      {R"({"id":ID})", json(nullptr)},
      {R"({"id":ID,"error":{"code":1},"result":5})",
       std::unexpected("Document service answered an error that is not text")},
      {R"({"id":ID,"error":false,"result":5})",
       std::unexpected("Document service answered an error that is not text")},
      {"  {\"id\":ID,\"result\":\"crlf\"}\r", json("crlf")},
  };
  ProfileService service(locations());
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    std::string line = c.line;
    line.replace(line.find("ID"), 2, std::to_string(id++));
    EXPECT_EQ(service.call("reply", json{{"line", line}}), c.expected) << line;
  }
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(ProfileServiceTest, SkippedRepliesLeaveTheCallWaiting) {
  profile_service::Options options;
  options.reply_timeout = std::chrono::seconds(1);
  ProfileService service(locations(), options);
  // The time-out also runs while the side program starts, which on a busy machine can take longer
  // than the time-out itself: the skipped replies below must each reach a side program that is up,
  // or they would time out for that reason alone. An answer that comes too late is skipped like
  // any other, so the side program is up once an echo is answered in time.
  bool up = false;
  for (int attempt = 0; attempt < 60 && !up; ++attempt) up = service.call("echo", 0).has_value();
  ASSERT_TRUE(up);
  for (const char* line : {R"({"id":"1","result":1})", R"({"id":-1,"result":1})",
                           R"({"id":1.5,"result":1})", R"([1])", R"({"id":99,"result":1})"}) {
    EXPECT_EQ(service.call("reply", json{{"line", line}}).error(),
              "Document operation timed out; its final status may be unknown")
        << line;
  }
  // A second answer for an id is skipped; the connection outlives the timeouts above.
  EXPECT_EQ(service.call("twice", nullptr), json(1));
  EXPECT_EQ(service.call("echo", 2), json(2));
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(ProfileServiceTest, ProtocolBreaksFailTheCallAndRestart) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  const std::vector<json> breaks = {
      {{"line", ""}},
      {{"line", "plain text"}},
      {{"line", "{\"id\":ID,\"result\":" + deep + "}"}},
      {{"method", "crash"}},
  };
  ProfileService service(locations());
  std::uint64_t id = 1;
  for (auto params : breaks) {
    std::string method = "reply";
    if (params.contains("method")) {
      method = params["method"];
    } else {
      std::string line = params["line"];
      if (auto at = line.find("ID"); at != std::string::npos)
        line.replace(at, 2, std::to_string(id));
      params["line"] = line;
    }
    EXPECT_EQ(service.call(method, params).error(), "Document service stopped; retry the operation")
        << params.dump();
    ++id;
  }
  // Each break is followed by a fresh side program; ids go on rising across the restarts.
  EXPECT_EQ(service.call("echo", 1), json(1));
  EXPECT_EQ(starts().size(), breaks.size() + 1);
  EXPECT_TRUE(requests().ends_with("{\"id\":5,\"method\":\"echo\",\"params\":1}\n"));
}

TEST_F(ProfileServiceTest, ReplyLineLimitCountsTheLineFeed) {
  ProfileService service(locations());
  const auto limit = static_cast<std::int64_t>(profile_service::kReplyLineLimit);
  auto whole = service.call("sized", json{{"bytes", limit}});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->get<std::string>().size(),
            profile_service::kReplyLineLimit - std::string(R"({"id":1,"result":""})"
                                                           "\n")
                                                   .size());
  EXPECT_EQ(service.call("sized", json{{"bytes", limit + 1}}).error(),
            "Document service stopped; retry the operation");
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(service.call("echo", 1), json(1));
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(ProfileServiceTest, LastLineWithoutLineFeedIsDelivered) {
  ProfileService service(locations());
  EXPECT_EQ(
      service.call("reply",
                   json{{"line", R"({"id":1,"result":"last"})"}, {"feed", false}, {"exit", true}}),
      json("last"));
}

TEST_F(ProfileServiceTest, DirectoriesBecomeOwnerOnly) {
  fs::create_directories(temp_ / "data/app/document-service");
  fs::create_directories(temp_ / "cache/app/document-service-input");
  for (const char* dir : {"data/app/document-service", "cache/app/document-service-input"})
    ::chmod((temp_ / dir).c_str(), 0755);
  ProfileService service(locations());
  ASSERT_TRUE(service.call("echo", 1));
  for (const char* dir : {"data/app/document-service", "cache/app/document-service-input"}) {
    struct stat info {};
    ASSERT_EQ(::stat((temp_ / dir).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << dir;
  }
}

TEST_F(ProfileServiceTest, ShutdownEndsASideProgramThatStoppedReading) {
  ProfileService service(locations());
  ASSERT_EQ(service.call("stop-reading", nullptr), json(true));
  // A line far larger than a pipe holds keeps the writer waiting on the side program.
  std::expected<json, std::string> blocked;
  std::thread writer([&] { blocked = service.call("echo", std::string(2000000, 'x')); });
  while (!fs::exists(temp_ / "starts.log"))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  service.shutdown();
  writer.join();
  EXPECT_FALSE(blocked);
  auto pid = starts().at(0)["pid"].get<int>();
  EXPECT_NE(::kill(pid, 0), 0) << "the side program is still running";
}

TEST_F(ProfileServiceTest, ShutdownKillsASideProgramThatIgnoresTheEndOfItsInput) {
  ProfileService service(locations());
  ASSERT_EQ(service.call("ignore-eof", nullptr), json(true));
  service.shutdown();
  auto pid = starts().at(0)["pid"].get<int>();
  EXPECT_NE(::kill(pid, 0), 0) << "the side program is still running";
  // After shutdown the service is closed: a call fails at once and starts nothing.
  EXPECT_EQ(service.call("echo", 1).error(), "Document service stopped; retry the operation");
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(ProfileServiceTest, ShutdownDoesNotWaitForAGrandchildHoldingTheOutput) {
  // A side program that leaves a process of its own behind with its output: the reply pipe then
  // never ends, and the reader has to be woken to stop.
  install_output_holder();
  profile_service::Options options;
  options.reply_timeout = std::chrono::milliseconds(100);
  {
    ProfileService service(locations(), options);
    EXPECT_FALSE(service.call("anything", nullptr));
    wait_for_grandchild();
    service.shutdown();
  }
  // Reaching this line is the point: neither shutdown nor the destruction waited for the
  // grandchild's output to end.
  const int grandchild = std::stoi(read_file(temp_ / "grandchild"));
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild should still hold the output";
  kill_grandchild();
}

// How long a settled request may take to reach its receiver: far below the reply time-out
// (180 s, or the 60 s set below), generous for a loaded machine.
constexpr auto kPrompt = std::chrono::seconds(10);

TEST_F(ProfileServiceTest, ShutdownFailsWaitingRequestsAtOnceAndTakesNoNewOnes) {
  // Requests wait on a side program that never answers while a process it left behind holds its
  // output, so its output never ends by itself.
  install_output_holder();
  profile_service::Options options;
  options.reply_timeout = std::chrono::seconds(60);
  ProfileService service(locations(), options);
  std::vector<std::future<profile_service::Outcome>> waiting;
  for (int i = 0; i < 3; ++i) {
    auto settled = std::make_shared<std::promise<profile_service::Outcome>>();
    waiting.push_back(settled->get_future());
    service.send("anything", i,
                 [settled](profile_service::Outcome outcome) { settled->set_value(outcome); });
  }
  wait_for_grandchild();
  service.shutdown();
  for (auto& outcome : waiting) {
    ASSERT_EQ(outcome.wait_for(kPrompt), std::future_status::ready);
    EXPECT_EQ(outcome.get(), std::unexpected("Document service stopped; retry the operation"));
  }
  // Closed: a later request fails at once, and no side program is started for it.
  kill_grandchild();
  fs::remove(temp_ / "grandchild");
  EXPECT_EQ(service.call("echo", 1).error(), "Document service stopped; retry the operation");
  EXPECT_FALSE(fs::exists(temp_ / "grandchild"));
}

TEST_F(ProfileServiceTest, ATimedOutRequestLeavesLaterRequestsWaitingForTheirReplies) {
  // Each request's time runs from its own line; when the first one's runs out, the second, sent
  // three seconds later, still has three seconds left (room for a busy machine), and the reply
  // that then comes reaches it.
  profile_service::Options options;
  options.reply_timeout = std::chrono::seconds(6);
  std::promise<profile_service::Outcome> first;
  std::promise<profile_service::Outcome> second;
  auto first_outcome = first.get_future();
  auto second_outcome = second.get_future();
  ProfileService service(locations(), options);
  service.send("hold", nullptr,
               [&](profile_service::Outcome outcome) { first.set_value(std::move(outcome)); });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  service.send("hold", nullptr,
               [&](profile_service::Outcome outcome) { second.set_value(std::move(outcome)); });

  ASSERT_EQ(first_outcome.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(first_outcome.get(), std::unexpected(std::string(profile_service::kTimedOut)));
  EXPECT_EQ(second_outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The fake answers every held request, the second with its id; the late reply to the first is
  // skipped.
  EXPECT_EQ(service.call("release", nullptr), json(nullptr));
  ASSERT_EQ(second_outcome.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(second_outcome.get(), json(2));
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(ProfileServiceTest, RequestRegisteredAfterTheReaderEndedFailsAtOnce) {
  // A request that found the connection alive, but registers only after the reader ended (here a
  // line of plain text broke the protocol in between), fails at once; the side program still
  // reads, so its line is written, yet no reader is left to deliver any reply.
  std::promise<void> reader_ended;
  std::promise<void> held;
  std::atomic<int> registering = 0;
  profile_service::Options options;
  options.reply_timeout = std::chrono::seconds(60);
  auto ended = reader_ended.get_future().share();
  options.before_register = [&, ended] {
    if (registering.fetch_add(1) != 1) return;
    held.set_value();
    ended.wait();
  };
  ProfileService service(locations(), options);
  ASSERT_EQ(service.call("echo", 0), json(0));
  auto late = std::async(std::launch::async, [&] { return service.call("echo", 1); });
  held.get_future().wait();
  EXPECT_EQ(service.call("reply", json{{"line", "plain text"}}).error(),
            "Document service stopped; retry the operation");
  reader_ended.set_value();
  ASSERT_EQ(late.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(late.get().error(), "Document service stopped; retry the operation");
}

}  // namespace
