#include "automation/cli_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "common/guarded.h"
#include "support/full_queue.h"
#include "support/kill_loop.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using cli_control::CliControlState;
using cli_protocol::Response;
using nlohmann::json;

// The page side of the channel: records every envelope emitted to a window and, when told to,
// answers at once from inside the emission, as a page that is quick enough would.
class FakePage final : public wv::EventSink {
 public:
  using Answerer = std::function<void(const std::string& label, const json& envelope)>;

  [[nodiscard]] std::expected<void, std::string> emit_to(std::string_view label,
                                                         std::string_view event,
                                                         const wv::EventPayload& text) override {
    Answerer answer;
    const json payload = json::parse(text.json);
    {
      auto record = record_.lock();
      if (record->failure) return std::unexpected(*record->failure);
      EXPECT_EQ(event, "cli-control:request");
      record->emitted.push_back({std::string(label), payload});
      record->texts.push_back(text.json);
      answer = record->answerer;
    }
    changed_.notify_all();
    if (answer) answer(std::string(label), payload);
    return {};
  }
  [[nodiscard]] std::expected<void, std::string> emit_to_or(std::string_view label,
                                                            std::string_view event,
                                                            const wv::EventPayload& text,
                                                            std::function<void()>) override {
    return emit_to(label, event, text);
  }
  [[nodiscard]] std::expected<void, std::string> emit_all(std::string_view,
                                                          const wv::EventPayload&) override {
    ADD_FAILURE() << "the channel emits to one window only";
    return {};
  }

  void answer_with(Answerer answerer) { record_.lock()->answerer = std::move(answerer); }
  void fail_with(std::string error) { record_.lock()->failure = std::move(error); }
  // The emissions so far, once there are at least `count` (a test that waits longer is broken).
  std::vector<std::pair<std::string, json>> wait_for(std::size_t count) {
    auto record = record_.lock();
    const bool reached =
        record.wait_for(changed_, std::chrono::seconds(30),
                        [&](const Record& now) { return now.emitted.size() >= count; });
    EXPECT_TRUE(reached) << "only " << record->emitted.size() << " of " << count
                         << " emissions arrived";
    return record->emitted;
  }
  std::vector<std::string> texts() { return record_.read()->texts; }

 private:
  struct Record {
    std::vector<std::pair<std::string, json>> emitted;
    std::vector<std::string> texts;  // each payload as the page receives it
    Answerer answerer;
    std::optional<std::string> failure;
  };
  guarded::Mutex<Record, guarded::Poisoning::off> record_;
  std::condition_variable_any changed_;
};

bool is_document_label(std::string_view label) {
  if (label == "main") return true;
  constexpr std::string_view prefix = "document-";
  if (!label.starts_with(prefix) || label.size() == prefix.size()) return false;
  for (char c : label.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host's state as the channel reads it, changeable by the test.
struct FakeHost {
  struct Facts {
    std::map<std::string, std::string> tabs;  // tab id -> window label
    std::optional<std::string> last_active;
    std::set<std::string> moving;
  };
  guarded::Mutex<Facts, guarded::Poisoning::off> facts;

  cli_control::HostView view() {
    return cli_control::HostView{
        .is_document_window = is_document_label,
        .window_for_tab = [this](const std::string& tab) -> std::optional<std::string> {
          auto known = facts.read();
          auto found = known->tabs.find(tab);
          if (found == known->tabs.end()) return std::nullopt;
          return found->second;
        },
        .last_active_document_window = [this] { return facts.read()->last_active; },
        .moving_tabs =
            [this](std::string_view label) {
              return facts.read()->moving.contains(std::string(label));
            },
    };
  }
};

// Everything a serving thread talks to, plus a running channel bound in a private directory.
// The state is declared last, so it goes first: it stops the channel and joins its threads while
// the fakes those threads use still exist.
struct World {
  test_support::TempDir dir{"cli-control-test"};
  env::Fixed environment{{"XDG_DATA_HOME", dir.path().string()}};
  wv::WindowRegistry windows;
  FakePage page;
  wv::FileScope files;
  FakeHost host;
  std::shared_ptr<CliControlState> state;

  cli_control::Surroundings surroundings() { return {windows, page, files, host.view()}; }

  void open() {
    cli_control::open_channel(surroundings(), environment,
                              [this](std::shared_ptr<CliControlState> made) { state = made; });
    ASSERT_TRUE(state);
  }
  // The usual start: the window "main" is open, then the channel.
  void open_on_main() {
    windows.add("main");
    open();
  }
  [[nodiscard]] fs::path control_dir() const { return dir.path() / "com.tavrex.vureri"; }
};

// Sends one request line over a fresh connection and reads the one answer line.
Response ask_raw(const World& world, const std::string& line) {
  auto stream = control_channel::ControlStream::connect(world.control_dir() / "cli-control.sock");
  EXPECT_TRUE(stream) << stream.error().text;
  if (!stream) return Response::err("TestFailure", "could not connect");
  EXPECT_TRUE(stream->set_read_timeout(std::chrono::seconds(60)));
  EXPECT_TRUE(stream->write_all(line + "\n"));
  auto answer = cli_protocol::read_frame<Response>(std::move(*stream));
  EXPECT_TRUE(answer) << answer.error().text;
  if (!answer) return Response::err("TestFailure", answer.error().text);
  return *answer;
}

Response ask(const World& world, const std::string& op, const json& params = nullptr,
             std::optional<std::string> token = std::nullopt) {
  cli_protocol::Request request{token.value_or(world.state->token), op, params, std::nullopt};
  return ask_raw(world, cli_protocol::encode(request));
}

Response ok_with(json data) {
  Response answer;
  answer.ok = true;
  answer.data = std::move(data);
  return answer;
}

// A page that answers every request at once with its own window label and the request's params.
FakePage::Answerer echoing_page(World& world) {
  return [&world](const std::string& label, const json& envelope) {
    auto done = cli_control::respond(*world.state, label, envelope["id"].get<std::string>(),
                                     ok_with({{"window", label}, {"params", envelope["params"]}}));
    EXPECT_TRUE(done) << done.error();
  };
}

std::size_t pending_count(CliControlState& state) {
  return state.pending.read()->entries.size();
}

// ---- Refusals ---------------------------------------------------------------------------------

TEST(CliControlServe, RefusalsCarryTheirCodesAndTextsAndUseUpNoRequestNumber) {
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    std::string line;  // empty: a "save" request with the right token and `params`
    json params;
    std::string code;
    std::string message;
    json details;
  };
  const std::vector<Case> cases = {
      {"malformed", [](World&) {}, R"({"token":"x"})", nullptr, "BadRequest",
       "missing field `op` at line 1 column 13", nullptr},
      {"wrong token", [](World&) {}, R"({"token":"nope","op":"save"})", nullptr, "Unauthorized",
       "Token does not match this app instance", nullptr},
      {"no document window",
       [](World& w) {
         w.windows.remove("main");
         w.windows.add("presentation-audience");
         w.windows.set_focused("presentation-audience", true);
       },
       "", nullptr, "Unavailable", "No document window is open", nullptr},
      {"tabs moving", [](World& w) { w.host.facts.lock()->moving.insert("main"); }, "", nullptr,
       "Busy", "A document is moving between windows; retry after the move", nullptr},
      {"renderer lost",
       [](World& w) { cli_control::renderer_lost(w.state.get(), "main", "reloading"); },
       "",
       nullptr,
       "RendererUnavailable",
       "The document renderer is unavailable; status is served by the native host with "
       "explicitly stale recovery information.",
       {{"commitStatus", "notStarted"}, {"rendererGeneration", 2}}},
      {"grant refused",
       [](World&) {},
       "",
       {{"path", "relative/file.docx"}},
       "Denied",
       "Could not grant access to relative/file.docx: path is not absolute: relative/file.docx",
       nullptr},
      {"emission fails", [](World& w) { w.page.fail_with("window `main` is not open"); }, "",
       nullptr, "Unavailable", "Could not reach the document window: window `main` is not open",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.windows.add("main");
    world.open();
    c.arrange(world);
    Response answer = c.line.empty() ? ask(world, "save", c.params) : ask_raw(world, c.line);
    ASSERT_FALSE(answer.ok);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code, c.code);
    EXPECT_EQ(answer.error->message, c.message);
    EXPECT_EQ(answer.error->details.value_or(nullptr), c.details);
    EXPECT_FALSE(answer.data);
    EXPECT_EQ(pending_count(*world.state), 0u);
  }
}

TEST(CliControlServe, RefusedRequestsDoNotUseUpRequestNumbers) {
  World world;
  world.open_on_main();
  world.page.answer_with(echoing_page(world));
  EXPECT_EQ(ask(world, "save", nullptr, "bad-token").error->code, "Unauthorized");
  EXPECT_EQ(ask(world, "open", json{{"path", "not/absolute"}}).error->code, "Denied");
  EXPECT_TRUE(ask(world, "save").ok);
  const auto emitted = world.page.wait_for(1);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].second["id"], "req-1");
}

// ---- Window choice ----------------------------------------------------------------------------

TEST(CliControlChooseWindow, TakesTheFirstRuleThatYieldsAnOpenWindow) {
  struct Case {
    const char* name;
    std::vector<std::string> open;
    std::optional<std::string> focused;
    std::map<std::string, std::string> tabs;
    std::optional<std::string> last_active;
    json params;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"tab holder wins over focus",
       {"main", "document-2"},
       "main",
       {{"t1", "document-2"}},
       {},
       {{"target", "t1"}},
       "document-2"},
      {"unknown tab falls back to focus",
       {"main", "document-2"},
       "document-2",
       {},
       "main",
       {{"target", "t9"}},
       "document-2"},
      {"tab in a closed window is ignored",
       {"main", "document-2"},
       "document-2",
       {{"t1", "document-5"}},
       {},
       {{"target", "t1"}},
       "document-2"},
      {"non-text target is ignored",
       {"main", "document-2"},
       "document-2",
       {{"7", "main"}},
       {},
       {{"target", 7}},
       "document-2"},
      {"focused non-document window does not count",
       {"main", "presentation-audience"},
       "presentation-audience",
       {},
       {},
       nullptr,
       "main"},
      {"last active when nothing is focused",
       {"main", "document-3"},
       {},
       {},
       "document-3",
       nullptr,
       "document-3"},
      {"closed last active falls back to main",
       {"main", "document-3"},
       {},
       {},
       "document-4",
       nullptr,
       "main"},
      {"any document window without main",
       {"presentation-audience", "document-7"},
       {},
       {},
       {},
       nullptr,
       "document-7"},
      {"nothing to take",
       {"presentation-audience"},
       "presentation-audience",
       {},
       {},
       nullptr,
       std::nullopt},
      {"no windows at all", {}, {}, {}, "main", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wv::WindowRegistry windows;
    for (const auto& label : c.open) windows.add(label);
    if (c.focused) windows.set_focused(*c.focused, true);
    FakeHost host;
    {
      auto facts = host.facts.lock();
      facts->tabs = c.tabs;
      facts->last_active = c.last_active;
    }
    FakePage page;
    wv::FileScope files;
    cli_control::Surroundings around{windows, page, files, host.view()};
    EXPECT_EQ(cli_control::choose_window(around, c.params), c.expected);
  }
}

// ---- Grants -----------------------------------------------------------------------------------

TEST(CliControlGrants, PathAndImageInsertionsAreCollected) {
  struct Case {
    const char* name;
    std::string op;
    json params;
    std::vector<std::string> expected;
  };
  const json image = {{"type", "image.insertFromPath"}, {"path", "/img/a.png"}};
  const std::vector<Case> cases = {
      {"path of any op", "open", {{"path", "/docs/a.docx"}}, {"/docs/a.docx"}},
      {"non-text path", "open", {{"path", 3}}, {}},
      {"params not an object", "open", json::array({"/x"}), {}},
      {"execute with a list",
       "execute",
       {{"path", "/docs/a.docx"},
        {"commands", json::array({image,
                                  {{"type", "text.insert"}, {"path", "/not/granted"}},
                                  {{"type", "image.insertFromPath"}, {"path", 5}},
                                  {{"type", "image.insertFromPath"}, {"path", "/img/b.png"}}})}},
       {"/docs/a.docx", "/img/a.png", "/img/b.png"}},
      {"execute with a single command", "execute", {{"commands", image}}, {"/img/a.png"}},
      {"other ops ignore commands", "exec", {{"commands", json::array({image})}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli_control::paths_to_grant(c.op, c.params), c.expected);
  }
}

TEST(CliControlGrants, PathsAreInTheFileScopeBeforeThePageSeesTheRequest) {
  World world;
  world.open_on_main();
  bool granted_when_emitted = false;
  world.page.answer_with([&](const std::string& label, const json& envelope) {
    granted_when_emitted =
        world.files.is_allowed("/docs/report.docx") && world.files.is_allowed("/pictures/one.png");
    (void)cli_control::respond(*world.state, label, envelope["id"], ok_with(true));
  });
  const json params = {
      {"path", "/docs/report.docx"},
      {"commands", {{"type", "image.insertFromPath"}, {"path", "/pictures/one.png"}}}};
  EXPECT_TRUE(ask(world, "execute", params).ok);
  EXPECT_TRUE(granted_when_emitted);
  EXPECT_FALSE(world.files.is_allowed("/pictures/other.png"));
}

TEST(CliControlGrants, AFailedGrantKeepsEarlierGrantsAndStopsTheRequest) {
  World world;
  world.open_on_main();
  const json params = {
      {"path", "/docs/report.docx"},
      {"commands", json::array({{{"type", "image.insertFromPath"}, {"path", "x.png"}}})}};
  Response answer = ask(world, "execute", params);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->code, "Denied");
  EXPECT_EQ(answer.error->message, "Could not grant access to x.png: path is not absolute: x.png");
  EXPECT_TRUE(world.files.is_allowed("/docs/report.docx"));
  EXPECT_TRUE(world.page.wait_for(0).empty());
}

// ---- Forwarding and answers -------------------------------------------------------------------

TEST(CliControlServe, EnvelopeCarriesIdOpDeadlineParamsAndClient) {
  World world;
  world.open_on_main();
  world.page.answer_with(echoing_page(world));

  cli_protocol::Request request{world.state->token,
                                "export",
                                {{"path", "/out/a.pdf"}},
                                cli_protocol::ClientIdentity{"codex", "1.2", std::nullopt}};
  const auto before = renderer_status::now_millis();
  Response answer = ask_raw(world, cli_protocol::encode(request));
  const auto after = renderer_status::now_millis();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.data, (json{{"window", "main"}, {"params", {{"path", "/out/a.pdf"}}}}));

  auto second = ask(world, "status", {{"target", "nothing"}});
  EXPECT_TRUE(second.ok);

  const auto emitted = world.page.wait_for(2);
  const json& first = emitted[0].second;
  EXPECT_EQ(emitted[0].first, "main");
  EXPECT_EQ(first["id"], "req-1");
  EXPECT_EQ(first["op"], "export");
  EXPECT_EQ(first["params"], (json{{"path", "/out/a.pdf"}}));
  EXPECT_EQ(first["client"], (json{{"id", "codex"}, {"version", "1.2"}}));
  EXPECT_GE(first["expiresAt"].get<std::uint64_t>(), before + 300'000);
  EXPECT_LE(first["expiresAt"].get<std::uint64_t>(), after + 300'000);

  // The page receives the envelope's members in their fixed order.
  EXPECT_TRUE(world.page.texts()[0].starts_with(R"({"id":"req-1","op":"export","expiresAt":)"))
      << world.page.texts()[0];
  EXPECT_TRUE(world.page.texts()[0].ends_with(
      R"(,"params":{"path":"/out/a.pdf"},"client":{"id":"codex","version":"1.2"}})"))
      << world.page.texts()[0];

  const json& status = emitted[1].second;
  EXPECT_EQ(status["id"], "req-2");
  EXPECT_FALSE(status.contains("client"));
  EXPECT_GE(status["expiresAt"].get<std::uint64_t>(), before + 15'000);
  EXPECT_LE(status["expiresAt"].get<std::uint64_t>(), renderer_status::now_millis() + 15'000);
}

TEST(CliControlServe, EnvelopeMembersAreWrittenInTheirFixedOrder) {
  const auto with_client = cli_control::request_envelope(
      "req-4", "open", 99, {{"b", 1}, {"a", 2}}, cli_protocol::ClientIdentity{"cli", {}, {}});
  EXPECT_EQ(
      with_client.dump(),
      R"({"id":"req-4","op":"open","expiresAt":99,"params":{"a":2,"b":1},"client":{"id":"cli"}})");
  const auto without = cli_control::request_envelope("req-5", "status", 1, nullptr, std::nullopt);
  EXPECT_EQ(without.dump(), R"({"id":"req-5","op":"status","expiresAt":1,"params":null})");
}

TEST(CliControlServe, AnAnswerFromTheWrongWindowIsRefusedAndTheRightOneCompletes) {
  World world;
  world.windows.add("main");
  world.windows.add("document-2");
  world.windows.set_focused("main", true);
  world.open();
  std::string wrong_error;
  world.page.answer_with([&](const std::string& label, const json& envelope) {
    const std::string id = envelope["id"];
    auto wrong = cli_control::respond(*world.state, "document-2", id, ok_with("from document-2"));
    wrong_error = wrong ? "accepted" : wrong.error();
    EXPECT_TRUE(cli_control::respond(*world.state, label, id, ok_with("from main")));
    // The request is settled; answering it again is refused the same way.
    EXPECT_FALSE(cli_control::respond(*world.state, label, id, ok_with("again")));
  });
  Response answer = ask(world, "read");
  EXPECT_EQ(wrong_error, "request req-1 does not belong to this document window");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.data, json("from main"));
}

TEST(CliControlServe, PageAnswersAreRelayedAsTheyCame) {
  World world;
  world.open_on_main();
  world.page.answer_with([&](const std::string& label, const json& envelope) {
    Response failed = Response::err("NotSupported", "open needs an editor");
    failed.error->details = json{{"op", "open"}};
    EXPECT_TRUE(cli_control::respond(*world.state, label, envelope["id"], failed));
  });
  Response answer = ask(world, "open");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error->code, "NotSupported");
  EXPECT_EQ(answer.error->message, "open needs an editor");
  EXPECT_EQ(answer.error->details, (json{{"op", "open"}}));
}

TEST(CliControlServe, ARequestThatOutlivesItsDeadlineAnswersTimeout) {
  World world;
  world.open_on_main();
  Response answer = ask(world, "save");  // nobody answers: the full 15 seconds pass
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->code, "Timeout");
  EXPECT_EQ(answer.error->message,
            "The document window did not answer within 15 seconds. The request may still "
            "complete; do not retry an export until you inspect its destination file. Inspect "
            "status or the operation before retrying a write.");
  EXPECT_EQ(pending_count(*world.state), 0u);
  auto late = cli_control::respond(*world.state, "main", "req-1", ok_with(true));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "request req-1 does not belong to this document window");
}

TEST(CliControlServe, FiftyConcurrentClientsEachGetTheirOwnAnswer) {
  World world;
  world.open_on_main();
  // Answers come from other threads and in reverse order of arrival, so no answer can reach
  // its client by following the order of the requests.
  constexpr int kClients = 50;
  std::vector<Response> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] { answers[i] = ask(world, "echo", {{"n", i}}); });
  }
  const auto emitted = world.page.wait_for(kClients);
  std::vector<std::thread> answerers;
  for (auto it = emitted.rbegin(); it != emitted.rend(); ++it) {
    answerers.emplace_back([&world, label = it->first, envelope = it->second] {
      EXPECT_TRUE(
          cli_control::respond(*world.state, label, envelope["id"],
                               ok_with({{"n", envelope["params"]["n"]}, {"id", envelope["id"]}})));
    });
  }
  for (auto& t : answerers) t.join();
  for (auto& t : clients) t.join();

  std::set<std::string> ids;
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(answers[i].ok) << i;
    EXPECT_EQ((*answers[i].data)["n"], i);
    ids.insert((*answers[i].data)["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(pending_count(*world.state), 0u);
}

// ---- Renderer lifecycle -----------------------------------------------------------------------

TEST(CliControlRenderer, AReloadFailsTheRequestsWaitingOnThatWindowOnly) {
  World world;
  world.windows.add("main");
  world.windows.add("document-2");
  world.host.facts.lock()->tabs = {{"tab-a", "document-2"}};
  world.open();

  Response first, second, other;
  std::thread a([&] { first = ask(world, "save"); });
  std::thread b([&] { second = ask(world, "save"); });
  std::thread c([&] { other = ask(world, "save", {{"target", "tab-a"}}); });
  const auto emitted = world.page.wait_for(3);

  cli_control::on_page_load(world.state.get(), "main", /*load_started=*/true);
  a.join();
  b.join();
  for (const Response* r : {&first, &second}) {
    ASSERT_TRUE(r->error);
    EXPECT_EQ(r->error->code, "RendererUnavailable");
    EXPECT_EQ(r->error->message,
              "The document renderer reloaded; inspect recovery before retrying writes.");
    EXPECT_EQ(r->error->details->at("commitStatus"), "unknown");
    EXPECT_EQ(r->error->details->at("rendererGeneration"), 2);
  }
  std::set<std::string> failed_ids = {first.error->details->at("requestId"),
                                      second.error->details->at("requestId")};
  std::set<std::string> main_ids;
  for (const auto& [label, envelope] : emitted) {
    if (label == "main") main_ids.insert(envelope["id"].get<std::string>());
  }
  EXPECT_EQ(failed_ids, main_ids);

  // The request on the other window still waits and completes normally.
  EXPECT_EQ(pending_count(*world.state), 1u);
  for (const auto& [label, envelope] : emitted) {
    if (label == "document-2") {
      EXPECT_TRUE(cli_control::respond(*world.state, label, envelope["id"], ok_with("kept")));
    }
  }
  c.join();
  EXPECT_TRUE(other.ok);
  EXPECT_EQ(other.data, json("kept"));
}

TEST(CliControlRenderer, MarkedWindowAnswersStatusFromTheLastObservedStatus) {
  World world;
  world.open_on_main();
  const json page_status = {{"version", 3}, {"rendererGeneration", 1}, {"canSave", false}};
  world.page.answer_with([&](const std::string& label, const json& envelope) {
    EXPECT_TRUE(cli_control::respond(*world.state, label, envelope["id"], ok_with(page_status)));
  });

  EXPECT_EQ(ask(world, "status").data, page_status);  // plain status: stored
  const auto stored_at = world.state->renderer_statuses.read()->at("main").observed_at;
  ASSERT_TRUE(stored_at);

  cli_control::on_page_load(world.state.get(), "main", /*load_started=*/false);  // finish: nothing
  cli_control::on_page_load(world.state.get(), "presentation-audience", true);   // not a document
  EXPECT_EQ(world.state->renderer_generation.load(), 1u);
  cli_control::on_page_load(world.state.get(), "main", true);

  Response recovery = ask(world, "status");
  ASSERT_TRUE(recovery.ok);
  EXPECT_EQ(recovery.data->at("lastKnownStatus"), page_status);
  EXPECT_EQ(recovery.data->at("lastKnownAt"), *stored_at);
  EXPECT_EQ(recovery.data->at("rendererGeneration"), 2);
  EXPECT_EQ(recovery.data->at("reason"),
            "The document renderer reloaded; inspect recovery before retrying writes.");
  EXPECT_EQ(recovery.data->at("statusSource"), "native-host");
  EXPECT_EQ(world.page.wait_for(1).size(), 1u);  // answered without asking the page

  // The page's call of cli_control_status clears the mark; status is forwarded again.
  const auto cleared = cli_control::status(*world.state, "main");
  EXPECT_EQ(cleared.dump(), R"({"listening":true,"socket":)" +
                                json(world.state->socket.value()).dump() +
                                R"(,"version":3,"rendererGeneration":2})");
  EXPECT_EQ(ask(world, "status").data, page_status);
  EXPECT_EQ(world.page.wait_for(2).size(), 2u);
}

TEST(CliControlRenderer, StatusWithATargetIsForwardedButNotStored) {
  World world;
  world.open_on_main();
  world.page.answer_with(echoing_page(world));
  EXPECT_TRUE(ask(world, "status", {{"target", "tab-x"}}).ok);
  EXPECT_TRUE(ask(world, "read").ok);
  EXPECT_FALSE(world.state->renderer_statuses.read()->contains("main"));
}

TEST(CliControlRenderer, FirstLoadMarksUntilThePageCallsStatus) {
  World world;
  world.open_on_main();
  cli_control::on_page_load(world.state.get(), "main", true);
  Response recovery = ask(world, "status");
  ASSERT_TRUE(recovery.ok);
  EXPECT_EQ(recovery.data->at("lastKnownStatus"), nullptr);
  EXPECT_EQ(recovery.data->at("lastKnownAt"), nullptr);
  EXPECT_EQ(ask(world, "save").error->code, "RendererUnavailable");

  // Neither answer used up a request number; the page's status call lets requests through.
  (void)cli_control::status(*world.state, "main");
  world.page.answer_with(echoing_page(world));
  EXPECT_TRUE(ask(world, "save").ok);
  EXPECT_EQ(world.page.wait_for(1).at(0).second["id"], "req-1");

  // A window the channel never saw gets a blank record and a normal answer, twice alike.
  const auto once = cli_control::status(*world.state, "document-4");
  EXPECT_EQ(cli_control::status(*world.state, "document-4"), once);
  cli_control::renderer_lost(nullptr, "main", "no state: nothing happens");
}

// ---- One-answer channel -----------------------------------------------------------------------

TEST(CliControlAnswerChannel, AnAnswerIsEitherTakenOrRefusedToItsSender) {
  {
    auto channel = cli_control::answer_channel();
    EXPECT_TRUE(channel.sender.send(ok_with(1)));
    EXPECT_FALSE(channel.sender.send(ok_with(2)));
    EXPECT_EQ(channel.receiver.wait_for(std::chrono::milliseconds(0)), ok_with(1));
  }
  {
    auto channel = cli_control::answer_channel();
    EXPECT_FALSE(channel.receiver.wait_for(std::chrono::milliseconds(1)));
    EXPECT_FALSE(channel.receiver.sender_dropped());  // its time ran out
    EXPECT_FALSE(channel.sender.send(ok_with(1)));    // the waiting side has stopped waiting
  }
  {
    auto channel = cli_control::answer_channel();
    { cli_control::AnswerSender dropped = std::move(channel.sender); }
    EXPECT_FALSE(channel.receiver.wait_for(std::chrono::seconds(30)));  // wakes at once
    EXPECT_TRUE(channel.receiver.sender_dropped());
  }
}

TEST(CliControlRespond, CallerThatStoppedWaitingIsReported) {
  World world;
  world.open_on_main();
  auto channel = cli_control::answer_channel();
  world.state->pending.lock()->entries.insert_or_assign(
      "req-77", cli_control::PendingEntry{"main", std::move(channel.sender)});
  (void)channel.receiver.wait_for(std::chrono::milliseconds(0));
  auto answered = cli_control::respond(*world.state, "main", "req-77", ok_with(true));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), "the caller stopped waiting");
  EXPECT_EQ(pending_count(*world.state), 0u);
}

// ---- Start-up, hand-off and shutdown ----------------------------------------------------------

TEST(CliControlStartup, HandshakeIsOwnerOnlyAndShutdownRemovesTheEndpoint) {
  World world;
  fs::create_directories(world.control_dir());
  const fs::path handshake = world.control_dir() / "cli-control.json";
  {
    std::ofstream(handshake) << "left over by an earlier run";
    fs::permissions(handshake, fs::perms(0644));
  }
  world.open();
  ASSERT_TRUE(world.state->listening);
  // The earlier run's handshake is gone at once; this run's appears only when a document
  // window's page is running, so a client never sends its first request to a page still loading.
  EXPECT_FALSE(fs::exists(handshake));
  (void)cli_control::status(*world.state, "presentation-audience");
  EXPECT_FALSE(fs::exists(handshake));
  (void)cli_control::status(*world.state, "main");
  ASSERT_TRUE(fs::exists(handshake));
  // Written once: a later status call (a reload's page) leaves the file alone.
  fs::remove(handshake);
  (void)cli_control::status(*world.state, "main");
  EXPECT_FALSE(fs::exists(handshake));
  // A publication that was killed before its rename left its temporary file; the next one
  // removes it.
  const fs::path stale =
      world.control_dir() /
      (".tmpAbCdEf." + std::to_string(test_support::ended_process()) + ".cli-control.json");
  std::ofstream(stale) << "killed publication";
  ASSERT_TRUE(cli_control::publish_handshake(*world.state));
  EXPECT_FALSE(fs::exists(stale));

  struct stat info {};
  ASSERT_EQ(::stat(handshake.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::stringstream text;
  text << std::ifstream(handshake).rdbuf();
  auto decoded = cli_protocol::decode_handshake(text.str());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->version, 3u);
  EXPECT_EQ(decoded->token, world.state->token);
  EXPECT_EQ(decoded->socket, (world.control_dir() / "cli-control.sock").string());
  EXPECT_EQ(decoded->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(world.state->token.size(), 64u);
  EXPECT_EQ(world.state->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fs::directory_iterator(world.control_dir())->path().filename().string().find(".tmp"),
            std::string::npos);

  cli_control::close_channel(*world.state, world.environment);
  EXPECT_FALSE(fs::exists(handshake));
  EXPECT_FALSE(fs::exists(world.control_dir() / "cli-control.sock"));
  testing::internal::CaptureStderr();
  cli_control::close_channel(*world.state, world.environment);  // both gone already: silent
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A listening state of `world`'s channel whose handshake cannot be published until the file
// "blocked" is removed. The handshake's own directory exists (the socket is in it); its path is
// what fails here.
std::shared_ptr<CliControlState> blocked_publication(World& world) {
  auto broken = std::make_shared<CliControlState>(
      world.state->token, world.state->socket, world.surroundings(),
      world.dir.path() / "blocked" / "com.tavrex.vureri" / "cli-control.json");
  broken->listening = true;
  std::ofstream(world.dir.path() / "blocked") << "a file where a directory belongs";
  return broken;
}

// A publication that fails (a full disk, here a file where the directory should be) is said once
// per try and tried again at the next page status, until the handshake is out.
TEST(CliControlStartup, AFailedPublicationIsTriedAgainAtTheNextStatus) {
  World world;
  world.environment.set("XDG_DATA_HOME", world.dir.path().string());
  world.open();
  ASSERT_TRUE(world.state->listening);
  const fs::path handshake = world.control_dir() / "cli-control.json";
  auto broken = blocked_publication(world);

  for (int attempt = 0; attempt < 2; ++attempt) {
    testing::internal::CaptureStderr();
    (void)cli_control::status(*broken, "main");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(said.starts_with("cli-control: could not publish the control handshake (")) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    // A client that started this program learns from the line that it cannot reach it.
    EXPECT_TRUE(cli_protocol::says_clients_cannot_reach(said.substr(0, said.find('\n'))));
  }
  fs::remove(world.dir.path() / "blocked");
  testing::internal::CaptureStderr();
  (void)cli_control::status(*broken, "main");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::exists(*broken->handshake_file));
  // Once out, it is not written again.
  fs::remove(*broken->handshake_file);
  (void)cli_control::status(*broken, "main");
  EXPECT_FALSE(fs::exists(*broken->handshake_file));
  broken->listening = false;
}

// A second launch tries again only a publication that failed: before any document window's page
// has run its status it publishes nothing, so a client's first request always finds a page.
TEST(CliControlStartup, ASecondLaunchRetriesOnlyAFailedPublication) {
  World world;
  world.environment.set("XDG_DATA_HOME", world.dir.path().string());
  world.open();
  ASSERT_TRUE(world.state->listening);
  const fs::path handshake = world.control_dir() / "cli-control.json";
  cli_control::retry_failed_publication(*world.state);
  EXPECT_FALSE(fs::exists(handshake));

  auto broken = blocked_publication(world);
  testing::internal::CaptureStderr();
  (void)cli_control::status(*broken, "main");
  (void)testing::internal::GetCapturedStderr();
  ASSERT_FALSE(fs::exists(*broken->handshake_file));
  fs::remove(world.dir.path() / "blocked");
  cli_control::retry_failed_publication(*broken);
  EXPECT_TRUE(fs::exists(*broken->handshake_file));
  // Once out, a further launch leaves it alone.
  fs::remove(*broken->handshake_file);
  cli_control::retry_failed_publication(*broken);
  EXPECT_FALSE(fs::exists(*broken->handshake_file));
  broken->listening = false;
}

// The files of a program that still serves the data directory are never taken over or removed:
// a second channel opened there does not listen, and closing it leaves the first one's files.
TEST(CliControlStartup, ALiveProgramsEndpointAndHandshakeAreLeftAlone) {
  World first;
  first.open();
  ASSERT_TRUE(first.state->listening);
  (void)cli_control::status(*first.state, "main");
  const fs::path handshake = first.control_dir() / "cli-control.json";
  ASSERT_TRUE(fs::exists(handshake));

  wv::WindowRegistry windows;
  FakePage page;
  wv::FileScope files;
  FakeHost host;
  std::shared_ptr<CliControlState> second;
  testing::internal::CaptureStderr();
  cli_control::open_channel({windows, page, files, host.view()}, first.environment,
                            [&](std::shared_ptr<CliControlState> made) { second = made; });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "cli-control: not listening (another program serves the control channel in " +
                first.control_dir().string() + ")\n");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->listening);
  cli_control::close_channel(*second, first.environment);
  EXPECT_TRUE(fs::exists(handshake));
  EXPECT_TRUE(ask(first, "status", nullptr).error.has_value());  // still served (no page here)
  EXPECT_NE(ask(first, "status", nullptr).error->code, "Unauthorized");

  // A handshake that another instance has written since is not this instance's to remove.
  std::ofstream(handshake) << R"({"version":3,"socket":"elsewhere","token":"another","pid":1})";
  cli_control::close_channel(*first.state, first.environment);
  EXPECT_TRUE(fs::exists(handshake));
}

// A program that is stopped or hung while its queue of waiting connections is full takes no
// connection, so a look at its endpoint would wait for room as long as it stays so. The next
// program's start waits no longer than a connection's time-out (16 seconds), then goes on without
// a channel, as beside a program that takes connections and never answers: the endpoint is still
// that program's, and its socket stays where it is.
TEST(CliControlStartup, AStartBesideAPredecessorWithAFullQueueGoesOnWithinAConnectionsTimeOut) {
  World world;
  fs::create_directories(world.control_dir());
  const fs::path socket = world.control_dir() / "cli-control.sock";
  std::optional<test_support::FullListener> predecessor(std::in_place, socket);
  ASSERT_TRUE(predecessor->ready());
  testing::internal::CaptureStderr();
  std::promise<void> opened;
  std::thread start([&] {
    world.open();
    opened.set_value();
  });
  // Far past the time-out: a start that waits for room without end is seen here, and then freed by
  // the predecessor's end so that the test ends too.
  const bool went_on =
      opened.get_future().wait_for(std::chrono::seconds(16) + test_support::kStepLimit) ==
      std::future_status::ready;
  const bool still_there = fs::is_socket(fs::symlink_status(socket));
  if (!went_on) predecessor.reset();
  start.join();
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(went_on) << "the start still waited for room in the predecessor's queue";
  EXPECT_EQ(said, "cli-control: not listening (another program serves the control channel in " +
                      world.control_dir().string() + ")\n");
  ASSERT_TRUE(world.state);
  EXPECT_FALSE(world.state->listening);
  EXPECT_TRUE(still_there);
}

TEST(CliControlStartup, WithoutADataDirectoryTheProgramRunsWithoutAChannel) {
  wv::WindowRegistry windows;
  FakePage page;
  wv::FileScope files;
  FakeHost host;
  env::Fixed nothing;
  std::shared_ptr<CliControlState> state;
  testing::internal::CaptureStderr();
  cli_control::open_channel({windows, page, files, host.view()}, nothing,
                            [&](std::shared_ptr<CliControlState> made) { state = made; });
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "cli-control: not listening (no data directory for this user)\n");
  EXPECT_TRUE(cli_protocol::says_clients_cannot_reach(said.substr(0, said.find('\n'))));
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->listening);
  EXPECT_EQ(cli_control::status(*state, "main").dump(),
            R"({"listening":false,"socket":null,"version":3,"rendererGeneration":1})");
  auto published = cli_control::publish_handshake(*state);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), "no data directory for this user");
}

// ---- Stop -------------------------------------------------------------------------------------

// The threads of this process that the channel started, found by the names it gives them.
std::size_t channel_threads() {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name == "cli-listener" || name == "cli-connection") ++count;
  }
  return count;
}

// Waits until `done` holds; false when it still does not after 30 seconds (a test that waits
// longer is broken).
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 30000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

TEST(CliControlStop, WakesTheListenerAndARequestWaitingForItsPageAndJoinsBoth) {
  World world;
  world.open_on_main();
  // An export waits 300 seconds for its page. The page never answers it here.
  Response answer;
  std::thread client([&] { answer = ask(world, "export"); });
  const auto emitted = world.page.wait_for(1);
  ASSERT_EQ(emitted.size(), 1u);
  // The listener and the waiting connection (named by the listener just after it started).
  EXPECT_TRUE(eventually([] { return channel_threads() == 2; })) << channel_threads();

  std::promise<void> returned;
  std::future<void> stopped = returned.get_future();
  std::thread stopper([&] {
    world.state->stop();
    returned.set_value();
  });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the stop waited for the page instead of failing the request";
  stopper.join();
  client.join();

  // The client learns that the program quit before its page answered, not that 300 seconds
  // passed.
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->code, "Unavailable");
  EXPECT_EQ(answer.error->message,
            "The app quit before the document window answered. The request may still have "
            "completed; do not retry an export until you inspect its destination file. Inspect "
            "status or the operation before retrying a write.");
  // A joined thread leaves the process's list a moment after the join returns; one that still
  // runs (detached, say) never does.
  EXPECT_TRUE(eventually([] { return channel_threads() == 0; }))
      << channel_threads() << " threads of the channel still run";
  EXPECT_FALSE(world.state->listening);
  EXPECT_EQ(pending_count(*world.state), 0u);
  auto late = cli_control::respond(*world.state, "main", emitted[0].second["id"], ok_with(true));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "request req-1 does not belong to this document window");
  EXPECT_FALSE(fs::exists(world.control_dir() / "cli-control.sock"));
  world.state->stop();  // once stopped, a second stop has nothing to do
}

TEST(CliControlStop, EndsTheReadOfAConnectionThatHasNotSentItsRequest) {
  World world;
  world.open_on_main();
  auto stream = control_channel::ControlStream::connect(world.control_dir() / "cli-control.sock");
  ASSERT_TRUE(stream) << stream.error().text;
  ASSERT_TRUE(stream->set_read_timeout(std::chrono::seconds(60)));
  ASSERT_TRUE(eventually([&] { return world.state->connections.read()->connections.size() == 1; }));

  world.state->stop();
  // Cut short by the stop, the read finds the end of the stream; left to run out its 16-second
  // time-out, it would fail with the system's time-out text instead.
  auto answer = cli_protocol::read_frame<Response>(std::move(*stream));
  ASSERT_TRUE(answer) << answer.error().text;
  ASSERT_TRUE(answer->error);
  EXPECT_EQ(answer->error->code, "BadRequest");
  EXPECT_EQ(answer->error->message, "connection closed before a frame arrived");
  EXPECT_TRUE(world.state->connections.read()->connections.empty());
  EXPECT_TRUE(world.page.texts().empty());
}

TEST(CliControlStop, ARequestThatArrivesWhileTheChannelStopsIsNotForwarded) {
  World world;
  world.open_on_main();
  world.state->pending.lock()->closed = true;  // the point the stop has reached
  Response answer = ask(world, "save");
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->code, "Unavailable");
  EXPECT_EQ(answer.error->message,
            "The app is quitting, so the request was not passed to a document window; nothing "
            "was done.");
  EXPECT_TRUE(world.page.texts().empty());
  EXPECT_EQ(pending_count(*world.state), 0u);
}

TEST(CliControlWorkers, ConnectionsOneAfterTheOtherAreServedByOneWorker) {
  World world;
  world.open_on_main();
  world.page.answer_with(echoing_page(world));
  const auto worker_idle = [&] {
    auto workers = world.state->connections.read();
    return workers->connections.empty() && workers->idle == 1;
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(ask(world, "status").ok);
    // Back to waiting once the answer is out; the next client finds it there.
    ASSERT_TRUE(eventually(worker_idle));
  }
  // A thread started per connection would leave five behind (or none, had they ended); the
  // worker of the first request serves the other four too.
  EXPECT_EQ(world.state->connections.read()->workers.size(), 1u);
  EXPECT_EQ(channel_threads(), 2u);  // the listener and the one worker
}

TEST(CliControlWorkers, ABurstLeavesOneWorkerOnceIdleAndAnswersEveryClient) {
  World world;
  world.open_on_main();
  // The page holds every request until all eight wait, so eight workers serve at once.
  constexpr std::size_t kClients = 8;
  std::vector<Response> answers(kClients);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] { answers[i] = ask(world, "save", json{{"client", i}}); });
  }
  const auto emitted = world.page.wait_for(kClients);
  ASSERT_EQ(emitted.size(), kClients);
  EXPECT_EQ(world.state->connections.read()->workers.size(), kClients);
  for (const auto& [label, envelope] : emitted) {
    ASSERT_TRUE(cli_control::respond(*world.state, label, envelope["id"].get<std::string>(),
                                     ok_with(envelope["params"])));
  }
  for (auto& client : clients) client.join();
  for (std::size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(answers[i].ok);
    EXPECT_EQ(answers[i].data, (json{{"client", i}}));
  }
  // Idle for a while, all workers but one end; the one left still serves.
  EXPECT_TRUE(eventually([&] { return world.state->connections.read()->workers.size() == 1; }));
  EXPECT_TRUE(eventually([] { return channel_threads() == 2; })) << channel_threads();
  world.page.answer_with(echoing_page(world));
  EXPECT_TRUE(ask(world, "status").ok);
}

TEST(CliControlServe, APeerThatHangsUpBeforeItsAnswerLeavesNoDiagnostic) {
  struct Case {
    const char* name;
    bool send_request;  // a probe connects and hangs up without a byte
  };
  for (const Case& c : {Case{"probe", false}, Case{"request", true}}) {
    SCOPED_TRACE(c.name);
    World world;
    world.open_on_main();
    std::promise<json> forwarded;
    world.page.answer_with(
        [&](const std::string&, const json& envelope) { forwarded.set_value(envelope); });
    testing::internal::CaptureStderr();
    {
      auto stream =
          control_channel::ControlStream::connect(world.control_dir() / "cli-control.sock");
      ASSERT_TRUE(stream) << stream.error().text;
      if (c.send_request) {
        cli_protocol::Request request{world.state->token, "status", nullptr, std::nullopt};
        ASSERT_TRUE(stream->write_all(cli_protocol::encode(request) + "\n"));
        auto envelope = forwarded.get_future();
        ASSERT_EQ(envelope.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        stream->close();  // gone before the page answers
        ASSERT_TRUE(cli_control::respond(*world.state, "main",
                                         envelope.get()["id"].get<std::string>(), ok_with(1)));
      }
    }
    // Served to the end: the answer has been written, or found nobody to take it.
    EXPECT_TRUE(eventually([&] {
      auto workers = world.state->connections.read();
      return workers->connections.empty() && workers->idle == 1;
    }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST(CliControlServe, OnlyAHungUpPeerSilencesAFailedAnswer) {
  using control_channel::IoError;
  EXPECT_TRUE(cli_control::detail::peer_hung_up(IoError::from_os(EPIPE)));
  EXPECT_TRUE(cli_control::detail::peer_hung_up(IoError::from_os(ECONNRESET)));
  // A client that stops reading is cut off by the write time-out; that stays worth a line.
  EXPECT_FALSE(cli_control::detail::peer_hung_up(IoError::from_os(EAGAIN)));
  EXPECT_FALSE(cli_control::detail::peer_hung_up(IoError::from_os(EBADF)));
}

// A launch handed to the running instance says, after naming that instance, when the data folder
// has no room for a handshake that the instance has not published: the client that started the
// launch then names that reason instead of waiting for a handshake that cannot come. A folder with
// room, or an instance whose handshake is out, gets no such line. The full folder is a small file
// system of its own, which needs the privilege to mount one.
TEST(CliControlStartup, AHandedLaunchSaysWhenTheFolderHasNoRoomForTheInstancesHandshake) {
  struct Case {
    std::string name;
    bool full;
    std::optional<std::uint32_t> published_by;  // the process named in the handshake, if any
    bool says_no_room;
  };
  const pid_t owner = 4242;
  const Case cases[] = {
      {"room, nothing published", false, std::nullopt, false},
      {"full, the instance published", true, owner, false},
      {"full, nothing published", true, std::nullopt, true},
      {"full, another process's handshake", true, owner + 1, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    test_support::TempDir dir{"cli-control-handed"};
    const fs::path control = dir.path() / "com.tavrex.vureri";
    fs::create_directories(control);
    bool mounted = false;
    if (test.full) {
      if (::mount("tmpfs", control.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a small folder: " << std::strerror(errno);
      }
      mounted = true;
    }
    if (test.published_by) {
      cli_protocol::Handshake handshake{3, (control / "cli-control.sock").string(),
                                        std::string(64, 'a'), *test.published_by};
      std::ofstream(control / "cli-control.json") << cli_protocol::encode(handshake);
    }
    if (test.full) {
      std::ofstream filler(control / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), block.size())) {
      }
    }
    env::Fixed environment{{"XDG_DATA_HOME", dir.path().string()}};

    testing::internal::CaptureStderr();
    cli_control::report_handed_over(owner, environment);
    std::string expected = "cli-control: this launch was handed to the running instance, process " +
                           std::to_string(owner) + "\n";
    if (test.says_no_room)
      expected +=
          "cli-control: could not publish the control handshake (No space left on device "
          "(os error 28))\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    // Nothing of the try is left in the folder.
    EXPECT_EQ(fs::exists(control / "cli-control.json"), test.published_by.has_value());
    EXPECT_EQ(std::distance(fs::directory_iterator(control), fs::directory_iterator()),
              (test.full ? 1 : 0) + (test.published_by ? 1 : 0));
    if (mounted) ::umount2(control.c_str(), MNT_DETACH);
  }
}

TEST(CliControlStartup, AConnectionWithoutAThreadIsClosedAndTheListenerGoesOn) {
  World world;
  world.open_on_main();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  control_channel::ControlStream client(fds[0]);
  ASSERT_TRUE(client.set_read_timeout(std::chrono::seconds(30)));
  testing::internal::CaptureStderr();
  cli_control::detail::hand_off(
      *world.state, control_channel::ControlStream(fds[1]),
      [](std::function<void()>) -> std::expected<std::jthread, std::string> {
        return std::unexpected(std::string("Resource temporarily unavailable"));
      });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "cli-control: could not start a thread for a connection (Resource temporarily "
            "unavailable)\n");
  char byte;
  auto read = client.read({&byte, 1});
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, 0u);  // closed, not left hanging

  world.page.answer_with(echoing_page(world));
  EXPECT_TRUE(ask(world, "status").ok);  // the channel still serves
}

// ---- Hostile peers
// -------------------------------------------------------------------------------

std::size_t entries_in(const fs::path& dir) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++count;
  return count;
}

std::size_t resident_bytes() {
  std::size_t size = 0;
  std::size_t resident = 0;
  std::ifstream("/proc/self/statm") >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A connection made by a child process with system calls only (the child of a threaded process
// must not rely on anything else); -1 when it failed.
int connect_raw(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void pause_millis(long millis) {
  timespec pause{millis / 1000, (millis % 1000) * 1000000};
  ::nanosleep(&pause, nullptr);
}

// Peers in child processes. Each keeps its connections open until `release` (or the end of the
// test, however it ends) lets them go.
class PeerProcesses {
 public:
  PeerProcesses() {
    EXPECT_EQ(::pipe2(hold_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(ready_, O_CLOEXEC), 0);
  }
  ~PeerProcesses() { (void)release(); }
  PeerProcesses(const PeerProcesses&) = delete;
  PeerProcesses& operator=(const PeerProcesses&) = delete;

  // In a peer: waits up to `millis` for the peers to be let go; true while they are still held.
  [[nodiscard]] bool held_for(int millis) const {
    pollfd release{hold_[0], POLLIN, 0};
    const int ready = ::poll(&release, 1, millis);
    return ready == 0 || (ready < 0 && errno == EINTR);
  }

  // In a peer: tells the test that this peer has made its connections.
  void report_ready() const { (void)!::write(ready_[1], "r", 1); }

  // Waits until `count` peers have reported ready, at most a test step; false when they did not.
  [[nodiscard]] bool all_ready(int count) const {
    const auto limit = std::chrono::steady_clock::now() + test_support::kStepLimit;
    for (int seen = 0; seen < count;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limit - std::chrono::steady_clock::now());
      pollfd report{ready_[0], POLLIN, 0};
      const int ready = ::poll(&report, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      char byte;
      if (ready <= 0 || ::read(ready_[0], &byte, 1) != 1) return false;
      ++seen;
    }
    return true;
  }

  // Runs `peer` in a new child process.
  [[nodiscard]] bool start(const std::function<void()>& peer) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child > 0) {
      children_.push_back(child);
      return true;
    }
    ::close(hold_[1]);
    peer();
    char byte;
    while (::read(hold_[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }

  // Lets the peers end and waits for them; false when one did not end well.
  [[nodiscard]] bool release() {
    if (hold_[1] >= 0) ::close(std::exchange(hold_[1], -1));
    if (hold_[0] >= 0) ::close(std::exchange(hold_[0], -1));
    for (int& end : ready_)
      if (end >= 0) ::close(std::exchange(end, -1));
    bool all_well = true;
    for (pid_t child : std::exchange(children_, {})) {
      int status = 0;
      all_well = ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                 WEXITSTATUS(status) == 0 && all_well;
    }
    return all_well;
  }

 private:
  int hold_[2] = {-1, -1};
  int ready_[2] = {-1, -1};
  std::vector<pid_t> children_;
};

// Restores the descriptor limit the test process started with.
struct DescriptorLimit {
  rlimit original{};
  DescriptorLimit() { EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0); }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &original); }
  [[nodiscard]] bool lower_to(rlim_t count) const {
    rlimit lowered = original;
    lowered.rlim_cur = std::min(count, original.rlim_max);
    return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
};

// In a peer: sends one byte of a request on each of `fds` that is still open, again and again
// until the peers are let go. A connection that keeps sending is never ended by the request
// reader's time-out, so only making room for newer connections frees its slot.
template <std::size_t N>
void trickle(std::array<int, N>& fds, const PeerProcesses& peers, int every_millis) {
  do {
    for (int& fd : fds) {
      if (fd < 0) continue;
      if (::send(fd, "{", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
        ::close(fd);  // cut off to make room: done with it
        fd = -1;
      }
    }
  } while (peers.held_for(every_millis));
}

// Asks for "status" and reads its answer; nothing when none comes within a test step's limit. The
// flood's connections never end by themselves, so a channel that kept a new client waiting for
// their slots would keep it waiting for good, which the limit catches; one that answers only after
// a wait of seconds is caught by the test's bound. Under the flood a new connection may be cut off
// to make room before this client has written its request, if it is held up that long; the channel
// never saw that request (the write fails, or the answer is that of a connection closed before its
// request), so it is sent again.
std::optional<Response> status_answered(const World& world) {
  const auto limit = std::chrono::steady_clock::now() + test_support::kStepLimit;
  cli_protocol::Request request{world.state->token, "status", nullptr, std::nullopt};
  for (auto left = test_support::kStepLimit; left.count() > 0;
       left = std::chrono::duration_cast<std::chrono::milliseconds>(
           limit - std::chrono::steady_clock::now())) {
    auto stream = control_channel::ControlStream::connect(world.control_dir() / "cli-control.sock");
    if (!stream || !stream->set_read_timeout(left)) return std::nullopt;
    auto written = stream->write_all(cli_protocol::encode(request) + "\n");
    if (!written && written.error().os_code == EPIPE) continue;
    if (!written) return std::nullopt;
    auto answer = cli_protocol::read_frame<Response>(std::move(*stream));
    if (!answer) return std::nullopt;
    if (!answer->ok && answer->error && answer->error->code == "BadRequest" &&
        answer->error->message == "connection closed before a frame arrived")
      continue;
    return *answer;
  }
  return std::nullopt;
}

TEST(CliControlHostilePeers, TheOldestSilentConnectionMakesRoomForANewOne) {
  World world;
  world.open_on_main();
  world.page.answer_with(echoing_page(world));
  const fs::path socket = world.control_dir() / "cli-control.sock";
  std::vector<control_channel::ControlStream> silent;
  for (std::size_t i = 0; i < cli_control::kMaxReadingConnections; ++i) {
    auto stream = control_channel::ControlStream::connect(socket);
    ASSERT_TRUE(stream) << stream.error().text;
    ASSERT_TRUE(stream->set_read_timeout(std::chrono::seconds(60)));
    silent.push_back(std::move(*stream));
  }
  ASSERT_TRUE(eventually([&] {
    return world.state->connections.read()->connections.size() ==
           cli_control::kMaxReadingConnections;
  }));

  // One more connection, a well-formed request: it is served, and the oldest silent one is
  // answered as a connection that closed before its request.
  EXPECT_TRUE(ask(world, "status").ok);
  auto cut = cli_protocol::read_frame<Response>(std::move(silent.front()));
  ASSERT_TRUE(cut) << cut.error().text;
  ASSERT_TRUE(cut->error);
  EXPECT_EQ(cut->error->code, "BadRequest");
  EXPECT_EQ(cut->error->message, "connection closed before a frame arrived");
  // The others still wait for their request.
  char byte;
  ASSERT_TRUE(silent.back().set_read_timeout(std::chrono::milliseconds(100)));
  auto waiting = silent.back().read({&byte, 1});
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().is_timeout()) << waiting.error().text;
}

// How much slower than without the flood a status may be answered during it, plus a fixed margin.
// The flood's peers compete with the channel for the processor, which the status without the flood
// shows only in part, hence the wide factor; on an idle machine the bound stays near the margin,
// below the request reader's 15-second time-out that a status made to wait for a slot would show.
constexpr int kFloodSlowdown = 200;
constexpr std::chrono::milliseconds kFloodMargin{10'000};

TEST(CliControlHostilePeers, StatusIsAnsweredThroughAFloodAndResourcesComeBack) {
  // As the program does when it starts.
  cli_control::prepare_allocator();
  World world;
  world.open_on_main();
  world.page.answer_with(echoing_page(world));
  ASSERT_TRUE(ask(world, "status").ok);
  // How long a status takes here without the flood, the slowest of a few: the bound of each status
  // under the flood is taken from it, so a channel that answers only after waiting out a time-out
  // fails, and a busy machine, which slows these too, does not.
  std::chrono::steady_clock::duration unloaded{};
  for (int i = 0; i < 5; ++i) {
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(status_answered(world));
    unloaded = std::max(unloaded, std::chrono::steady_clock::now() - began);
  }
  const auto bound = test_support::prompt_bound(unloaded, kFloodSlowdown, kFloodMargin);

  // The descriptor limit of a desktop session.
  DescriptorLimit limit;
  ASSERT_TRUE(limit.lower_to(1024));

  // Everything the children use is prepared before they start.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (world.control_dir() / "cli-control.sock").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  const std::string long_line(cli_protocol::max_frame_bytes, 'x');
  PeerProcesses peers;

  const std::size_t threads_before = entries_in("/proc/self/task");
  const std::size_t descriptors_before = entries_in("/proc/self/fd");
  const std::size_t memory_before = resident_bytes();

  // 600 connections that never finish a request: each sends one byte of it a second.
  ASSERT_TRUE(peers.start([&] {
    std::array<int, 600> fds{};
    for (int& fd : fds) fd = connect_raw(address);
    peers.report_ready();
    trickle(fds, peers, 1000);
  }));
  // Slow peers: a few connections that each send one byte of a request now and then.
  ASSERT_TRUE(peers.start([&] {
    std::array<int, 8> slow{};
    for (int& fd : slow) fd = connect_raw(address);
    peers.report_ready();
    trickle(slow, peers, 50);
  }));
  // Making room for 600 connections, most of which are cut off at once, takes the channel a while
  // on a busy machine, and a status asked meanwhile waits behind them in the accept queue: a cost
  // the statuses without the flood say nothing about. So the flood is let settle first; a status
  // that waits out the queue's last connections is answered within a test step, and only the
  // statuses after it are held to the bound.
  ASSERT_TRUE(peers.all_ready(2)) << "the flood's peers did not connect within a test step";
  ASSERT_TRUE(status_answered(world)) << "no status was answered while the flood settled";
  // Three rounds of eight peers that each send a frame's worth of bytes without a line feed, all
  // at once.
  ASSERT_TRUE(peers.start([&] {
    for (int round = 0; round < 3; ++round) {
      std::array<int, 8> fds{};
      std::array<std::size_t, 8> sent{};
      for (int& fd : fds) fd = connect_raw(address);
      for (bool busy = true; busy;) {
        busy = false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (fds[i] < 0 || sent[i] == long_line.size()) continue;
          const ssize_t put = ::send(fds[i], long_line.data() + sent[i], long_line.size() - sent[i],
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
          if (put > 0) sent[i] += static_cast<std::size_t>(put);
          if (put < 0 && errno != EAGAIN) sent[i] = long_line.size();  // cut off: done with it
          busy = busy || sent[i] < long_line.size();
        }
        if (busy) pause_millis(1);
      }
    }
  }));

  // While the peers are at it, "status" is asked over and over, and every time answered.
  int answered = 0;
  for (int i = 0; i < 30; ++i) {
    const auto began = std::chrono::steady_clock::now();
    auto answer = status_answered(world);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(answer) << "status number " << i << " was not answered within a test step";
    EXPECT_TRUE(answer->ok);
    EXPECT_LT(took.count(), bound.count())
        << "milliseconds for status number " << i << ", "
        << std::chrono::duration_cast<std::chrono::microseconds>(unloaded).count()
        << " us without the flood";
    ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(answered, 30);

  EXPECT_TRUE(peers.release());

  // Once the peers are gone, their threads, descriptors and buffers go too.
  EXPECT_TRUE(eventually([&] { return entries_in("/proc/self/task") <= threads_before; }))
      << entries_in("/proc/self/task") << " threads, " << threads_before << " before";
  EXPECT_TRUE(eventually([&] { return entries_in("/proc/self/fd") <= descriptors_before; }))
      << entries_in("/proc/self/fd") << " descriptors, " << descriptors_before << " before";
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's allocator keeps freed memory in quarantine, so only the plain
  // allocator can show the buffers given back.
  constexpr std::size_t kSlack = 3 * cli_protocol::max_frame_bytes;
  EXPECT_TRUE(eventually([&] { return resident_bytes() <= memory_before + kSlack; }))
      << (resident_bytes() - memory_before) / 1024 << " KiB more resident memory than before";
#else
  (void)memory_before;
#endif
  EXPECT_TRUE(ask(world, "status").ok);
}

}  // namespace
