// The real `penvora` against the fake desktop program: the request line each command sends, the
// way each answer is printed, every refusal of the command line, and the road to a desktop
// program that is not running yet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "harness.h"
#include "support/full_queue.h"
#include "support/poll.h"
#include "support/proc_state.h"

namespace {

using harness::bad_request;
using harness::Result;
using harness::Sandbox;
using nlohmann::json;

std::string replace_token(std::string text, const std::string& token) {
  const std::string mark = "TOKEN";
  if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), token);
  return text;
}

// ---- The eighteen control commands ---------------------------------------------------------

struct CommandCase {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to the client's environment
  std::string request;                     // the exact line, TOKEN standing for the token
};

TEST(ControlCommands, SendTheExactRequestAndPrintTheAnswer) {
  Sandbox box;
  std::ofstream(box.home() / "batch.json") << R"([{"type":"context.get"}])";
  std::ofstream(box.home() / "pic.png") << "png";
  const std::string home = box.home().string();
  box.start_fake();
  const std::string token = box.token();

  const std::vector<CommandCase> cases = {
      {{"status"}, {}, R"({"token":"TOKEN","op":"status","params":{}})"},
      {{"status", "--target", "t1", "--client", "me/1.0"},
       {},
       R"({"token":"TOKEN","op":"status","params":{"target":"t1"},"client":{"id":"me","version":"1.0"}})"},
      {{"open", "--path", "docs/a.docx"},
       {{"DESKTOP_APP_CLIENT", "agent/2"}},
       R"({"token":"TOKEN","op":"open","params":{"path":")" + home +
           R"(/docs/a.docx"},"client":{"id":"agent","version":"2"}})"},
      {{"new", "--format", "docx"},
       {{"AI_AGENT", "claude_1-2-3"}},
       R"({"token":"TOKEN","op":"new","params":{"format":"docx"},"client":{"id":"claude","version":"1.2.3"}})"},
      {{"manifest", "--types", "b,a", "--groups", "text", "--compact"},
       {},
       R"({"token":"TOKEN","op":"manifest","params":{"groups":["text"],"types":["b","a"]}})"},
      {{"can", "--type", "text.insert", "--target", "2"},
       {{"CLAUDECODE", "1"}},
       R"({"token":"TOKEN","op":"can","params":{"commandType":"text.insert","target":"2"},"client":{"id":"claude-code"}})"},
      {{"execute", "--file", "batch.json", "--summary", "Line\nbreak", "--base-revision", "3"},
       {},
       R"({"token":"TOKEN","op":"execute","params":{"commands":[{"type":"context.get"}],"options":{"baseRevision":3,"summary":"Line\nbreak"}}})"},
      {{"operation", "--operation-id", "op-7"},
       {{"CODEX_HOME", "/x"}},
       R"({"token":"TOKEN","op":"operation","params":{"operationId":"op-7"},"client":{"id":"codex"}})"},
      {{"undo"}, {}, R"({"token":"TOKEN","op":"undo","params":{}})"},
      {{"redo", "--target", "9"}, {}, R"({"token":"TOKEN","op":"redo","params":{"target":"9"}})"},
      {{"save", "--base-revision", "12a"},
       {},
       R"({"token":"TOKEN","op":"save","params":{"baseRevision":"12a"}})"},
      {{"clone", "--path", "/c.docx", "--operation-id", "o1", "--base-revision", "4"},
       {},
       R"({"token":"TOKEN","op":"document.clone","params":{"baseRevision":4,"operationId":"o1","path":"/c.docx"}})"},
      {{"save-as", "--path", "/n.docx"},
       {},
       R"({"token":"TOKEN","op":"saveAs","params":{"path":"/n.docx"}})"},
      {{"save-verified", "--required-checks", "package, reimport,", "--close-after-verified"},
       {},
       R"({"token":"TOKEN","op":"save-verified","params":{"closeAfterVerified":true,"requiredChecks":["package","reimport",""]}})"},
      {{"export", "--path", "/e.pdf", "--format", "pdf"},
       {},
       R"({"token":"TOKEN","op":"export","params":{"format":"pdf","path":"/e.pdf"}})"},
      {{"register-media", "--path", "./pic.png"},
       {},
       R"({"token":"TOKEN","op":"mediaRegister","params":{"source":{"path":")" + home +
           R"(/pic.png"}}})"},
      {{"feedback", "--title", "T", "--description", "D", "--client", "tool/"},
       {{"DESKTOP_APP_CLIENT", "ignored/9"}},
       R"({"token":"TOKEN","op":"feedback","params":{"description":"D","title":"T"},"client":{"id":"tool"}})"},
      {{"close", "--force"}, {}, R"({"token":"TOKEN","op":"close","params":{"force":true}})"},
      {{"select-tab", "--target", "3"},
       {},
       R"({"token":"TOKEN","op":"selectTab","params":{"target":"3"}})"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto saved = box.env;
    for (const auto& [k, v] : c.env) box.env[k] = v;
    Result result = box.penvora(c.args);
    box.env = saved;

    std::string expected_line = replace_token(c.request, token);
    auto requests = box.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), expected_line);
    // The fake answers with the request itself as data; it comes back with sorted keys.
    EXPECT_EQ(result.out, json::parse(expected_line).dump() + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
  EXPECT_EQ(box.requests().size(), cases.size());
}

TEST(ControlCommands, ExecuteReadsItsBatchFromStandardInput) {
  Sandbox box;
  box.start_fake();
  harness::RunOptions options;
  options.stdin_text = "\xEF\xBB\xBF [{\"type\":\"context.get\",\"b\":1,\"a\":2}]\n";
  Result result = box.penvora({"execute", "--commands", "-", "--diagnostics"}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(
      box.requests().back(),
      replace_token(
          R"({"token":"TOKEN","op":"execute","params":{"commands":[{"a":2,"b":1,"type":"context.get"}],"options":{"diagnostics":true}}})",
          box.token()));
}

// ---- How answers are printed ---------------------------------------------------------------

struct AnswerCase {
  std::string raw;  // the answer line the fake writes
  std::string out, err;
  int status;
};

TEST(Answers, PrintedAsOneLineOnTheRightStream) {
  const std::vector<AnswerCase> cases = {
      {R"({"ok":true})", "null\n", "", 0},
      {R"({"ok":true,"data":null})", "null\n", "", 0},
      {R"({"ok":true,"data":"text"})", "\"text\"\n", "", 0},
      {R"({"data":{"tabs":[],"active":null,"nested":{"z":1,"a":2}},"ok":true})",
       "{\"active\":null,\"nested\":{\"a\":2,\"z\":1},\"tabs\":[]}\n", "", 0},
      {R"({"ok":true,"data":[1.50,-0,18446744073709551615],"error":{"code":"X","message":"m"}})",
       "[1.5,0,18446744073709551615]\n", "", 0},
      {R"({"ok":false,"error":{"code":"NoDocument","message":"m"}})", "",
       "{\"error\":{\"code\":\"NoDocument\",\"message\":\"m\"},\"ok\":false}\n", 1},
      {R"({"ok":false,"data":[1],"error":{"message":"a\nb\t\"c\" \u201Cd\u201D \u0001","details":{"k":true},"code":"Busy"}})",
       "",
       "{\"data\":[1],\"error\":{\"code\":\"Busy\",\"details\":{\"k\":true},\"message\":"
       "\"a\\nb\\t\\\"c\\\" "
       "\u201Cd\u201D \\u0001\"},\"ok\":false}\n",
       1},
      {R"({"ok":false})", "",
       "{\"error\":{\"code\":\"ActionFailed\",\"message\":\"The app reported a failure without a "
       "reason\"},\"ok\":false}\n",
       1},
      {R"([false,null,{"code":"C","message":"m"}])", "",
       "{\"error\":{\"code\":\"C\",\"message\":\"m\"},\"ok\":false}\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Sandbox box;
    box.start_fake({{"FAKE_APP_REPLY", "raw"}, {"FAKE_APP_RAW", c.raw}});
    Result result = box.penvora({"status"});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
}

TEST(Answers, AFailedAnswerOfTheAppIsPrintedAsItCame) {
  Sandbox box;
  box.start_fake({{"FAKE_APP_REPLY", "fail"},
                  {"FAKE_APP_CODE", "Denied"},
                  {"FAKE_APP_MESSAGE", "Not allowed"}});
  Result result = box.penvora({"save"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "{\"error\":{\"code\":\"Denied\",\"message\":\"Not allowed\"},\"ok\":false}\n");
  EXPECT_EQ(result.status, 1);
}

TEST(Answers, BrokenExchangesAreLocalFailures) {
  const std::vector<std::tuple<std::map<std::string, std::string>, std::string>> cases = {
      {{{"FAKE_APP_REPLY", "close"}},
       "could not read the answer: connection closed before a frame arrived"},
      {{{"FAKE_APP_REPLY", "raw"}, {"FAKE_APP_RAW", R"({"data":1})"}},
       "could not read the answer: missing field `ok` at line 1 column 10"},
      {{{"FAKE_APP_REPLY", "raw"}, {"FAKE_APP_RAW", R"({"ok":true,"ok":true})"}},
       "could not read the answer: duplicate field `ok` at line 1 column 15"},
      {{{"FAKE_APP_REPLY", "raw"}, {"FAKE_APP_RAW", R"([true,null])"}},
       "could not read the answer: invalid length 2, expected struct Response with 3 elements at "
       "line 1 column 11"},
  };
  for (const auto& [settings, message] : cases) {
    SCOPED_TRACE(message);
    Sandbox box;
    box.start_fake(settings);
    Result result = box.penvora({"status"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, bad_request(message));
    EXPECT_EQ(result.status, 1);
  }
}

TEST(Answers, ASilentAppGetsTheTimeoutAnswer) {
  Sandbox box;
  box.start_fake({{"FAKE_APP_REPLY", "silent"}});
  Result result = box.penvora({"status"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            json({{"ok", false},
                  {"error",
                   {{"code", "Timeout"},
                    {"message",
                     "The app did not answer within the operation deadline. The request may still "
                     "complete; inspect the destination file before retrying an export, or status "
                     "before retrying a write."}}}})
                    .dump() +
                "\n");
  EXPECT_EQ(result.status, 1);
}

TEST(Answers, AnAnswerThatCannotBePrintedEndsWithStatusOne) {
  Sandbox box;
  box.start_fake();
  harness::RunOptions options;
  options.stdout_closed = true;
  Result result = box.penvora({"status"}, options);
  EXPECT_EQ(result.signal, 0) << "killed by signal " << result.signal;
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(box.requests().size(), 1u);
}

// ---- Refusals ------------------------------------------------------------------------------

struct RefusalCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(Refusals, NeverStartTheAppOrConnect) {
  Sandbox box;
  box.install_app();
  std::ofstream(box.home() / "request.json") << R"({"commands":[]})";
  const std::string option_hint =
      " is an option, not a command. Options go after the command, as in `status ";
  const std::vector<RefusalCase> cases = {
      {{"--path", "x", "open"}, "\u201C--path\u201D" + option_hint + "--path \u2026`."},
      {{"-"}, "\u201C-\u201D" + option_hint + "- \u2026`."},
      {{"-x"}, "\u201C-x\u201D" + option_hint + "-x \u2026`."},
      {{"frobnicate", "--x"}, "unknown command frobnicate"},
      {{"Status"}, "unknown command Status"},
      {{"status", "target"}, "unexpected argument target"},
      {{"status", "-t"}, "unexpected argument -t"},
      {{"status", "--"}, "status does not accept --"},
      {{"close", "--force", "yes"}, "unexpected argument yes"},
      {{"open", "--Path", "a.docx"}, "open does not accept --Path"},
      {{"open", "--path", "a.docx", "--format", "docx"}, "open does not accept --format"},
      {{"close", "--force=1"}, "close does not accept --force=1"},
      {{"doctor", "--target", "2"}, "doctor does not accept --target"},
      {{"status", "--target"}, "--target needs a value"},
      {{"status", "--target", "   "}, "--target needs a value"},
      {{"status", "--target", "--compact"}, "--target needs a value"},
      {{"status", "--target", "1", "--target", "2"}, "duplicate option --target"},
      {{"status", "--compact", "--compact"}, "duplicate option --compact"},
      {{"open"}, "open needs --path"},
      {{"new"}, "new needs --format"},
      {{"can"}, "can needs --type"},
      {{"operation"}, "operation needs --operation-id"},
      {{"save-as"}, "save-as needs --path"},
      {{"export", "--format", "pdf"}, "export needs --path"},
      {{"export", "--path", "/x.pdf"}, "export needs --format"},
      {{"register-media"}, "register-media needs --path"},
      {{"register-media", "--path", "missing.png"},
       "could not resolve missing.png: No such file or directory (os error 2)"},
      {{"feedback", "--description", "d"}, "feedback needs --title"},
      {{"feedback", "--title", "t"}, "feedback needs --description"},
      {{"select-tab"}, "select-tab needs --target"},
      {{"clone", "--path", "/c"}, "clone needs --operation-id"},
      {{"clone", "--operation-id", "o"}, "clone needs --path"},
      {{"manifest", "--full", "--groups", "x"},
       "manifest --full cannot be combined with --types or --groups"},
      {{"manifest", "--types", " , "}, "--types needs at least one comma-separated value"},
      {{"manifest", "--groups", ","}, "--groups needs at least one comma-separated value"},
      {{"execute"}, "execute needs --commands or --file"},
      {{"execute", "--commands", "[]", "--file", "f"},
       "pass either --commands or --file, not both"},
      {{"execute", "--request", "{}", "--request-file", "f"},
       "pass either --request or --request-file, not both"},
      {{"execute", "--request", "{}", "--summary", "s"},
       "a complete --request cannot be combined with command or execute-option flags"},
      {{"execute", "--request", "request.json"},
       "--request expects inline JSON or '-'; use --request-file for a path"},
      {{"execute", "--request", "[1]"}, "the execute request must be a JSON object"},
      {{"execute", "--request", "{\"a\":1}"},
       "the execute request needs a \u201Ccommands\u201D property"},
      {{"execute", "--commands", "[]", "--options", "[]"}, "--options must be a JSON object"},
      {{"execute", "--commands", "[]", "--options", "{oops"},
       "--options is not valid JSON: key must be a string at line 1 column 2"},
      {{"execute", "--file", "-"}, "could not read -: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Result result = box.penvora(c.args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, bad_request(c.message));
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_TRUE(box.events().empty()) << "the desktop program was started";
  EXPECT_FALSE(std::filesystem::exists(box.handshake_path()));
}

TEST(Refusals, AnOptionErrorWithARunningAppOpensNoConnection) {
  Sandbox box;
  box.start_fake();
  Result result = box.penvora({"save", "--base-revision", "1", "--base-revision", "2"});
  EXPECT_EQ(result.err, bad_request("duplicate option --base-revision"));
  EXPECT_EQ(box.events(), std::vector<std::string>{box.events().front()});
  EXPECT_TRUE(box.requests().empty());
}

// ---- Reaching the desktop program ----------------------------------------------------------

TEST(Reach, AMissingHandshakeStartsTheAppBesideTheClient) {
  Sandbox box;
  box.install_app();
  Result result = box.penvora({"status", "--client", "cli"});
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(box.started_pids().size(), 1u);
  std::string expected = replace_token(
      R"({"token":"TOKEN","op":"status","params":{},"client":{"id":"cli"}})", box.token());
  EXPECT_EQ(box.requests(), std::vector<std::string>{expected});
  EXPECT_EQ(result.out, json::parse(expected).dump() + "\n");

  // The started program lives on in a session of its own, reading and printing on the null
  // device; its standard error went to the client's intermediate process while the client waited.
  pid_t app = box.started_pids().front();
  EXPECT_EQ(::kill(app, 0), 0);
  EXPECT_NE(::getsid(app), ::getsid(0));
  EXPECT_NE(::getpgid(app), ::getpgid(0));
  auto stream = [app](int fd) {
    return std::filesystem::read_symlink("/proc/" + std::to_string(app) + "/fd/" +
                                         std::to_string(fd))
        .string();
  };
  EXPECT_EQ(stream(0), "/dev/null");
  EXPECT_EQ(stream(1), "/dev/null");
  EXPECT_TRUE(stream(2).starts_with("pipe:")) << stream(2);

  // The next command finds it running and starts nothing more.
  result = box.penvora({"undo"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(box.started_pids().size(), 1u);
}

TEST(Reach, AStaleHandshakeStartsTheAppAndUsesItsNewToken) {
  for (bool refusing : {true, false}) {
    SCOPED_TRACE(refusing ? "socket refuses" : "socket missing");
    Sandbox box;
    box.install_app();
    box.write_stale_handshake(refusing, "stale-token");
    Result result = box.penvora({"status"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(box.started_pids().size(), 1u);
    std::string token = box.token();
    EXPECT_NE(token, "stale-token");
    EXPECT_EQ(box.requests(), std::vector<std::string>{replace_token(
                                  R"({"token":"TOKEN","op":"status","params":{}})", token)});
  }
}

TEST(Reach, HandshakesThatCannotBeUsedStartNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":4,"socket":"/nowhere","token":"t","pid":1})",
       "the app speaks protocol 4 but this CLI speaks 3. Rebuild them together."},
      {R"({"version":3,"socket":"/nowhere","pid":1})",
       "the handshake file is unreadable: missing field `token` at line 1 column 41"},
      {R"({"version":3,"socket":"/nowhere","token":"t","pid":-1})",
       "the handshake file is unreadable: invalid value: integer `-1`, expected u32 at line 1 "
       "column 53"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(message);
    Sandbox box;
    box.install_app();
    std::filesystem::create_directories(box.control_dir());
    std::ofstream(box.handshake_path()) << text;
    Result result = box.penvora({"status"});
    EXPECT_EQ(result.err, bad_request(message));
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(box.events().empty());
  }
}

TEST(Reach, ASocketUnreachableForAnotherReasonStartsNothing) {
  Sandbox box;
  box.install_app();
  std::filesystem::create_directories(box.control_dir());
  // Longer than a Unix-domain address holds: neither missing nor refusing.
  const std::string socket = "/tmp/" + std::string(120, 's');
  std::ofstream(box.handshake_path())
      << json({{"version", 3}, {"socket", socket}, {"token", "t"}, {"pid", 1}}).dump();
  Result result = box.penvora({"status"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  auto error = json::parse(result.err);
  EXPECT_EQ(error["error"]["code"], "BadRequest");
  EXPECT_TRUE(error["error"]["message"].get<std::string>().starts_with(
      "could not reach the app on " + socket + ": "))
      << result.err;
  EXPECT_TRUE(box.events().empty());
}

// Where a client meets a program that takes no connections while its queue of waiting ones is
// full: the handshake names that program's socket from the first (`started` false), or names a
// socket nobody listens on, so the client starts a program, which publishes the full one.
struct FullQueueCase {
  std::string name;
  bool started;
};

const FullQueueCase full_queue_cases[] = {
    {"the running program's socket", false},
    {"the socket of the program the client started", true},
};

// The client waits for room in the queue no longer than its own time allows: the time-out of a
// connection when it started nothing, its deadline when it started the program. Then it says
// why it could not reach the program, rather than waiting on with nothing said.
TEST(Reach, AFullQueueOfConnectionsHoldsTheClientNoLongerThanItsOwnTime) {
  for (const FullQueueCase& c : full_queue_cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const auto socket = box.home() / "full.sock";
    test_support::FullListener full(socket);
    ASSERT_TRUE(full.ready());
    const json handshake = {{"version", 3}, {"socket", socket}, {"token", "t"}, {"pid", 1}};
    const std::string unreachable = "could not reach the app on " + socket.string() +
                                    ": its queue of waiting connections stayed full";
    std::string expected = unreachable;
    if (c.started) {
      box.write_stale_handshake(true, "stale");
      const auto fresh = box.home() / "fresh.json";
      harness::write_script(box.bin() / "penvora-app",
                            "echo '" + handshake.dump() + "' > '" + fresh.string() + "'\nmv '" +
                                fresh.string() + "' '" + box.handshake_path().string() + "'\n");
      expected = "started " + (box.bin() / "penvora-app").string() +
                 " but it did not open its control channel within 25s: " + unreachable;
    } else {
      std::filesystem::create_directories(box.control_dir());
      std::ofstream(box.handshake_path()) << handshake.dump();
    }
    // Far past the client's own time: a client that waits for room without end is ended here.
    const Result result = box.penvora({"status"}, {.limit = std::chrono::seconds(90)});
    EXPECT_EQ(result.signal, 0) << "the client was still waiting for room in the queue";
    EXPECT_EQ(result.err, bad_request(expected));
    EXPECT_EQ(result.status, 1);
  }
}

TEST(Reach, ARunningAppOfAnotherVersionIsRefusedWithoutAConnection) {
  Sandbox box;
  box.install_app();
  box.start_fake({{"FAKE_APP_VERSION", "4"}});
  Result result = box.penvora({"status"});
  EXPECT_EQ(result.err,
            bad_request("the app speaks protocol 4 but this CLI speaks 3. Rebuild them together."));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(box.events().size(), 1u);  // its own start, no connection, no second start
}

TEST(Reach, NoAppBesideTheClient) {
  Sandbox box;
  Result result = box.penvora({"status"});
  EXPECT_EQ(result.err,
            bad_request("Penvora is not running, and the app is not beside this binary to start."));
  EXPECT_EQ(result.status, 1);
}

TEST(Reach, AnAppThatCannotBeStarted) {
  Sandbox box;
  box.install_app();
  const auto app = box.home().parent_path() / "bin" / "penvora-app";
  std::filesystem::permissions(app, std::filesystem::perms::owner_read |
                                        std::filesystem::perms::group_read |
                                        std::filesystem::perms::others_read);
  Result result = box.penvora({"status"});
  EXPECT_EQ(result.err,
            bad_request("could not start " + app.string() + ": Permission denied (os error 13)"));
  EXPECT_EQ(result.status, 1);
}

TEST(Reach, NoHomeDirectory) {
  Sandbox box;
  box.install_app();
  box.env.erase("HOME");
  box.env["XDG_DATA_HOME"] = "relative/dir";
  Result result = box.penvora({"status"});
  EXPECT_EQ(result.err, bad_request("no home directory"));
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(box.events().empty());
}

TEST(Reach, XdgDataHomeLocatesTheHandshake) {
  Sandbox box;
  std::string data = (box.home() / "data").string();
  box.env["XDG_DATA_HOME"] = data;
  box.start_fake();
  ASSERT_TRUE(std::filesystem::exists(data + "/com.tavrex.vureri/cli-control.json"));
  Result result = box.penvora({"status"});
  EXPECT_EQ(result.status, 0) << result.err;
}

// A started program that never publishes: the client answers once its time has run out, and the
// program goes on running, neither stopped nor ended.
TEST(Reach, AStartedAppThatNeverPublishesIsLeftRunningAfterTheWait) {
  Sandbox box;
  box.install_app();
  box.env["FAKE_APP_NO_HANDSHAKE"] = "1";
  Result result = box.penvora({"status"});
  EXPECT_EQ(result.err,
            bad_request("started " + (box.home().parent_path() / "bin" / "penvora-app").string() +
                        " but it did not open its control channel within 25s: Penvora has not "
                        "published its control handshake. Is the app still starting, or did it "
                        "just quit? Try again once it is running."));
  EXPECT_EQ(result.status, 1);
  const auto started = box.started_pids();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(harness::gone(started.front()));
  EXPECT_NE(test_support::process_state(started.front()), 'T') << "the program was stopped";
}

// A started program that publishes only as its client's time runs out: the stand-in holds every
// look for the handshake past the client's deadline and publishes just before it lets those looks
// go. The client answers that its time ran out, and the program goes on: the next client reaches it
// without starting another.
TEST(Reach, AProgramThatPublishesAtTheClientsDeadlineGoesOnServing) {
  Sandbox box;
  box.install_app();
  box.env["FAKE_APP_PUBLISH_AFTER_MS"] = "27000";
  Result result = box.penvora({"status"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("but it did not open its control channel within 25s: "),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(std::filesystem::exists(box.handshake_path()));
  Result again = box.penvora({"status"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(box.requests().size(), 1u);
  EXPECT_EQ(box.started_pids().size(), 1u);
}

// ---- A client started without a display -----------------------------------------------------

const std::string no_display =
    "Penvora is not running and cannot be started here: there is no display (neither DISPLAY nor "
    "WAYLAND_DISPLAY is set, and the user's session manager offers none). Start Penvora on the "
    "desktop first.";

// An AI application may start the client with nothing but HOME and PATH: the desktop program it
// starts gets the graphical session's variables from the session manager, and only those.
TEST(Display, ATrimmedEnvironmentTakesTheSessionManagersDisplay) {
  Sandbox box;
  box.install_app();
  box.env.erase("DISPLAY");
  const std::string runtime = (box.home() / "run").string();
  box.add_tool("systemctl",
               "[ \"$*\" = '--user show-environment' ] || exit 1\n"
               "cat <<'EOF'\n"
               "HOME=/somewhere/else\n"
               "PATH=/session/bin\n"
               "DISPLAY=:42\n"
               "XAUTHORITY=$'/tmp/auth\\tfile'\n"
               "XDG_RUNTIME_DIR=" +
                   runtime +
                   "\n"
                   "XDG_CURRENT_DESKTOP=\n"
                   "SESSION_ONLY=1\n"
                   "EOF\n");
  const std::map<std::string, std::string> client_env = box.env;

  Result result = box.penvora({"status"});
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(box.started_pids().size(), 1u);
  EXPECT_EQ(box.requests().size(), 1u);

  auto seen = harness::environment_of(box.started_pids().front());
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expected = {"DISPLAY=:42", "HOME=" + client_env.at("HOME"),
                                       "PATH=" + client_env.at("PATH"),
                                       "XAUTHORITY=/tmp/auth\tfile", "XDG_RUNTIME_DIR=" + runtime};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

TEST(Display, NoDisplayAnywhereFailsAtOnceAndStartsNothing) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"no session manager on PATH", std::nullopt},
      {"a session manager that cannot be reached",
       "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n"},
      {"a session without a display",
       "echo 'XDG_RUNTIME_DIR=/run/user/1000'\necho 'DISPLAY='\necho 'WAYLAND_DISPLAY='\n"},
      {"a display that is printed before the manager fails", "echo 'DISPLAY=:42'\nexit 1\n"},
  };
  for (const auto& [name, systemctl] : cases) {
    SCOPED_TRACE(name);
    Sandbox box;
    box.install_app();
    box.env.erase("DISPLAY");
    box.env["WAYLAND_DISPLAY"] = "";
    // Only stand-in tools on PATH, so the machine's own session manager is never asked.
    box.env["PATH"] = (box.home() / "no-tools").string();
    std::filesystem::create_directory(box.env["PATH"]);
    if (systemctl) box.add_tool("systemctl", *systemctl);

    Result result = box.penvora({"status"});
    EXPECT_EQ(result.err, bad_request(no_display));
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(box.events().empty());
    EXPECT_FALSE(std::filesystem::exists(box.handshake_path()));
  }
}

// A started program that quits before it publishes ends the wait with the way it ended, instead
// of the wait running out.
// Its last line of standard error, when it wrote one, says why.
TEST(Display, AStartedAppThatQuitsEndsTheWait) {
  struct Case {
    std::string script, how, why;
  };
  const std::vector<Case> cases = {
      {"exit 3\n", "quit with exit status 3", ""},
      {"kill -KILL $$\n", "was ended by signal 9", ""},
      {"echo starting >&2\nprintf 'cannot open display: :5\\n\\n' >&2\nexit 101\n",
       "quit with exit status 101", ": cannot open display: :5"},
      {"printf 'one\\nthe last, unfinished' >&2\nkill -KILL $$\n", "was ended by signal 9",
       ": the last, unfinished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Sandbox box;
    harness::write_script(box.bin() / "penvora-app", c.script);
    Result result = box.penvora({"status"});
    EXPECT_EQ(result.err,
              bad_request("started " + (box.bin() / "penvora-app").string() + " but it " + c.how +
                          " before it opened its control channel" + c.why));
    EXPECT_EQ(result.status, 1);
  }
}

// A started program that says on its standard error that clients cannot reach it will never
// publish: it is ended at once, and what it said is the client's reason, instead of a wait that
// runs out and leaves it running. A program that does not end when asked is given up on after a
// grace, with the same reason.
TEST(Display, AStartedAppThatCannotBeReachedIsEndedWithItsReason) {
  struct Case {
    std::string line;
    bool ignores_the_stop;
  };
  const Case cases[] = {
      {"cli-control: not listening (Read-only file system (os error 30))", false},
      {"cli-control: could not publish the control handshake (No space left on device (os error "
       "28))",
       false},
      {"cli-control: not listening (No space left on device (os error 28))", true},
  };
  // How long a client takes in this run to start a program that quits at once and report it: the
  // same start and the same reading of its standard error, which a busy machine slows as well. A
  // client that ends an unreachable program is bound by a few times that, plus the grace a program
  // that ignores the stop is given, plus a margin: well below the 25 seconds a program that never
  // publishes is waited for.
  std::chrono::steady_clock::duration quits_at_once{};
  {
    Sandbox box;
    harness::write_script(box.bin() / "penvora-app", "echo starting >&2\nexit 3\n");
    const auto began = std::chrono::steady_clock::now();
    Result result = box.penvora({"status"});
    quits_at_once = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(result.status, 1) << result.err;
  }
  // The grace the client gives a program it told to quit before it gives up on it.
  constexpr auto kStopGrace = std::chrono::seconds(10);
  const auto bound = test_support::prompt_bound(quits_at_once, 3, std::chrono::seconds(5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Sandbox box;
    const auto pid_file = box.home() / "program.pid";
    harness::write_script(box.bin() / "penvora-app",
                          std::string(c.ignores_the_stop ? "trap '' TERM\n" : "") + "echo $$ > '" +
                              pid_file.string() + "'\necho starting >&2\necho '" + c.line +
                              "' >&2\necho 'more' >&2\nexec sleep 600\n");
    const auto began = std::chrono::steady_clock::now();
    Result result = box.penvora({"status"});
    EXPECT_LT(std::chrono::steady_clock::now() - began,
              bound + (c.ignores_the_stop ? kStopGrace : std::chrono::seconds(0)));
    EXPECT_EQ(result.err,
              bad_request("started " + (box.bin() / "penvora-app").string() +
                          " but it cannot be reached, so it was told to quit: " + c.line));
    EXPECT_EQ(result.status, 1);

    std::ifstream in(pid_file);
    pid_t program = 0;
    ASSERT_TRUE(in >> program);
    if (c.ignores_the_stop) {
      EXPECT_EQ(::kill(program, 0), 0);
      ::kill(program, SIGKILL);
    } else {
      EXPECT_NE(::kill(program, 0), 0) << "the program still runs";
    }
  }
}

// Clients that find nothing running at the same moment start one program between them: the others
// wait for it instead of starting their own, which would take the endpoint from the first.
TEST(Reach, ClientsAtOnceStartOneApp) {
  Sandbox box;
  // The program takes a while to come up, as the real one does.
  harness::write_script(box.bin() / "penvora-app",
                        "sleep 1\nexec '" + std::string(FAKE_APP_PATH) + "'\n");
  std::vector<Result> results(3);
  std::vector<std::thread> clients;
  for (auto& result : results)
    clients.emplace_back([&box, &result] { result = box.penvora({"status"}); });
  for (auto& client : clients) client.join();
  for (const auto& result : results) EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(box.started_pids().size(), 1u);
  EXPECT_EQ(box.requests().size(), 3u);
}

// A second launch hands itself over to the instance already starting in the session and ends
// cleanly; that instance publishes, and the request reaches it.
TEST(Display, AStartedAppThatHandsOverKeepsTheWaitGoing) {
  Sandbox box;
  harness::write_script(box.bin() / "penvora-app",
                        "(sleep 1; exec '" + std::string(FAKE_APP_PATH) + "') &\nexit 0\n");
  Result result = box.penvora({"status"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(box.requests().size(), 1u);
}

// ---- doctor --------------------------------------------------------------------------------

json doctor_report(const Sandbox& box, const std::vector<std::string>& args = {"doctor"}) {
  Result result = box.penvora(args);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out.ends_with("}\n"));
  return json::parse(result.out);
}

TEST(Doctor, NothingRunningStartsNothing) {
  Sandbox box;
  box.install_app();
  json report = doctor_report(box);
  EXPECT_EQ(report, json({{"appPid", nullptr},
                          {"appProtocolVersion", nullptr},
                          {"appStatus", nullptr},
                          {"cliProtocolVersion", 3},
                          {"endpoint", nullptr},
                          {"endpointReachable", nullptr},
                          {"handshakeFile", box.handshake_path().string()},
                          {"handshakePresent", false}}));
  EXPECT_TRUE(box.events().empty());
}

TEST(Doctor, ReportsARunningApp) {
  Sandbox box;
  box.start_fake(
      {{"FAKE_APP_REPLY", "raw"},
       {"FAKE_APP_RAW",
        R"({"ok":true,"data":{"tabs":[{},{}],"busy":false,"activeTab":"t1","protocolVersion":3,"other":1}})"}});
  json report = doctor_report(box, {"doctor", "--client", "me/1.0", "--compact"});
  json handshake = json::parse(std::ifstream(box.handshake_path()));
  EXPECT_EQ(report, json({{"appPid", handshake["pid"]},
                          {"appProtocolVersion", 3},
                          {"appStatus",
                           {{"activeTab", "t1"},
                            {"busy", false},
                            {"ok", true},
                            {"protocolVersion", 3},
                            {"tabCount", 2}}},
                          {"cliProtocolVersion", 3},
                          {"endpoint", handshake["socket"]},
                          {"endpointReachable", true},
                          {"handshakeFile", box.handshake_path().string()},
                          {"handshakePresent", true}}));
  EXPECT_EQ(
      box.requests(),
      std::vector<std::string>{replace_token(
          R"({"token":"TOKEN","op":"status","params":{},"client":{"id":"me","version":"1.0"}})",
          box.token())});
  // A probe and the status request: two connections.
  EXPECT_EQ(box.events().size(), 3u);
}

TEST(Doctor, AnswersThatAreNotOk) {
  const std::vector<std::pair<std::string, json>> cases = {
      {R"({"ok":false,"error":{"code":"Busy","message":"m","details":{"d":1}}})",
       {{"error", {{"code", "Busy"}, {"details", {{"d", 1}}}, {"message", "m"}}}, {"ok", false}}},
      {R"({"ok":false})", {{"error", nullptr}, {"ok", false}}},
      {R"({"ok":true})",
       {{"activeTab", nullptr},
        {"busy", nullptr},
        {"ok", true},
        {"protocolVersion", nullptr},
        {"tabCount", nullptr}}},
      {R"({"ok":true,"data":{"tabs":{}}})",
       {{"activeTab", nullptr},
        {"busy", nullptr},
        {"ok", true},
        {"protocolVersion", nullptr},
        {"tabCount", nullptr}}},
  };
  for (const auto& [raw, status] : cases) {
    SCOPED_TRACE(raw);
    Sandbox box;
    box.start_fake({{"FAKE_APP_REPLY", "raw"}, {"FAKE_APP_RAW", raw}});
    EXPECT_EQ(doctor_report(box)["appStatus"], status);
  }
}

TEST(Doctor, AStaleHandshake) {
  Sandbox box;
  box.install_app();
  box.write_stale_handshake(true, "t");
  json report = doctor_report(box);
  std::string socket = (box.control_dir() / "cli-control.sock").string();
  const std::string refused = "Connection refused (os error 111)";
  EXPECT_EQ(report["appPid"], 999999);
  EXPECT_EQ(report["appProtocolVersion"], 3);
  EXPECT_EQ(report["endpoint"], socket);
  EXPECT_EQ(report["endpointReachable"], refused);
  EXPECT_EQ(report["handshakePresent"], true);
  EXPECT_EQ(report["appStatus"],
            json({{"error",
                   {{"code", "Unavailable"},
                    {"message", "could not reach the app on " + socket + ": " + refused}}},
                  {"ok", false}}));
  EXPECT_TRUE(box.events().empty());
}

TEST(Doctor, UnusableHandshakes) {
  for (bool directory : {true, false}) {
    Sandbox box;
    std::filesystem::create_directories(box.control_dir());
    if (directory)
      std::filesystem::create_directory(box.handshake_path());
    else
      std::ofstream(box.handshake_path()) << R"({"version":4,"socket":"/s","token":"t","pid":2})";
    json report = doctor_report(box);
    EXPECT_EQ(report["handshakePresent"], true);
    for (const char* key :
         {"appPid", "appProtocolVersion", "appStatus", "endpoint", "endpointReachable"})
      EXPECT_TRUE(report[key].is_null()) << key;
  }
}

TEST(Doctor, NoDataDirectory) {
  Sandbox box;
  box.env.erase("HOME");
  Result result = box.penvora({"doctor"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, bad_request("no data directory for this user"));
  EXPECT_EQ(result.status, 1);
}

// ---- Usage text ----------------------------------------------------------------------------

TEST(Usage, HelpWordsAndSelectedCommand) {
  Sandbox box;
  box.install_app();
  Result help = box.penvora({"help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("penvora \u2014 drive an open artifact in Penvora\n"));
  EXPECT_TRUE(help.out.ends_with("CLI control is on for as long as the app runs.\n"));
  EXPECT_EQ(help.err, "");

  Result none = box.penvora({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, help.out);
  EXPECT_EQ(none.err, "");

  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"help", "status", "--bogus"}, {"-h", "x"}}) {
    Result result = box.penvora(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, help.out);
  }

  const std::vector<std::pair<std::vector<std::string>, std::string>> selected = {
      {{"open", "--help"}, "open"},
      {{"frobnicate", "-h"}, "frobnicate"},
      {{"execute", "--summary", "--help"}, "execute"},
      {{"status", "--bogus", "x", "-h"}, "status"},
      {{"doctor", "--help"}, "doctor"},
  };
  for (const auto& [args, command] : selected) {
    Result result = box.penvora(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, help.out + "\nSelected command: " + command + "\n");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_TRUE(box.events().empty());
}

// The MCP server lives on after it started the desktop program; the intermediate process of the
// start must not linger as its zombie child.
TEST(Mcp, StartingTheAppLeavesNoChildBehind) {
  Sandbox box;
  box.install_app();
  auto mcp = box.start_penvora({"mcp"});
  const std::string messages =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"probe","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vureri_status","arguments":{}}})"
      "\n";
  ASSERT_EQ(::write(mcp.in, messages.data(), messages.size()),
            static_cast<ssize_t>(messages.size()));
  ASSERT_TRUE(mcp.read_line());
  auto reply = mcp.read_line();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply)["id"], 2);
  EXPECT_EQ(box.started_pids().size(), 1u);

  // Still serving: every child it ever had is gone, none left unreaped.
  std::ifstream children("/proc/" + std::to_string(mcp.pid) + "/task/" + std::to_string(mcp.pid) +
                         "/children");
  std::string listed;
  std::getline(children, listed);
  EXPECT_EQ(listed, "");

  ::close(mcp.in);
  int status = 0;
  ::waitpid(mcp.pid, &status, 0);
  ::close(mcp.out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A parent that shares the server's pipes with its own event loop may leave them non-blocking. The
// server then waits for input and for room on its output as it does on blocking pipes, and still
// ends with the end of its input.
TEST(Mcp, ServesPipesLeftNonBlocking) {
  // A server that has ended must fail the test, not end it with SIGPIPE on the next write.
  std::signal(SIGPIPE, SIG_IGN);
  Sandbox box;
  auto mcp = box.start_penvora({"mcp"}, true);
  // A failed step leaves no server behind.
  struct Reaper {
    harness::Sandbox::Running& mcp;
    ~Reaper() {
      if (mcp.pid < 0) return;
      ::kill(mcp.pid, SIGKILL);
      ::waitpid(mcp.pid, nullptr, 0);
      ::close(mcp.in);
      ::close(mcp.out);
    }
  } reaper{mcp};
  // One page of room, so that a long reply fills the pipe long before it is all written.
  const int room = ::fcntl(mcp.out, F_SETPIPE_SZ, 4096);
  ASSERT_GT(room, 0);
  // The server is asleep (waiting for input or for room) or has ended.
  const auto settled = [&] {
    return test_support::wait_for([&] {
      const char state = test_support::process_state(mcp.pid);
      return state == 'S' || harness::gone(mcp.pid);
    });
  };
  const auto send = [&](const std::string& line) {
    return ::write(mcp.in, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };

  ASSERT_TRUE(send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                   "\n"));
  EXPECT_EQ(mcp.read_line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // Nothing more has been written, so the server's next read finds nothing yet.
  ASSERT_TRUE(settled());
  EXPECT_FALSE(harness::gone(mcp.pid));

  // A reply many times the pipe's room: its first page fills the pipe, and only then is it read.
  const std::string id = "\"" + std::string(16 * static_cast<std::size_t>(room), 'x') + "\"";
  ASSERT_TRUE(send(R"({"jsonrpc":"2.0","id":)" + id +
                   R"(,"method":"ping"})"
                   "\n"));
  ASSERT_TRUE(test_support::wait_for([&] {
    int queued = 0;
    return harness::gone(mcp.pid) || (::ioctl(mcp.out, FIONREAD, &queued) == 0 && queued >= room);
  }));
  ASSERT_TRUE(settled());
  const std::string answer = R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})";
  const auto long_reply = mcp.read_line();
  ASSERT_TRUE(long_reply);
  EXPECT_EQ(long_reply->size(), answer.size());
  EXPECT_TRUE(*long_reply == answer) << "the long reply differs";

  ::close(mcp.in);
  int status = 0;
  ASSERT_EQ(::waitpid(mcp.pid, &status, 0), mcp.pid);
  mcp.pid = -1;
  ::close(mcp.out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Mcp, ArgumentsAfterTheCommandAreNotRead) {
  Sandbox box;
  box.install_app();
  harness::RunOptions options;
  options.stdin_text = "";
  Result result = box.penvora({"mcp", "--bogus", "-h"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(box.events().empty());
}

}  // namespace
