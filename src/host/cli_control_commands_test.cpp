// The control channel serving requests over the host's own state: the tab model answers which
// window holds a request's target tab, and the transfer records answer "Busy".
#include "host/cli_control_commands.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>

#include "control/cli_protocol.h"

namespace {

using nlohmann::json;

// A page that answers every request at once with the label of the window it runs in.
class AnsweringPage final : public wv::EventSink {
 public:
  // Set after the state is built, because the state itself takes this page as its event sink;
  // `emit_to` dereferences it, so it must be assigned before `serve` runs.
  cli_control::CliControlState* state = nullptr;

  // Ignores the event name, reads the request id from the JSON envelope and answers at once
  // through `respond`, putting the label it was sent to into the data. The answer therefore names
  // the window the channel routed the request to.
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view,
                                           const wv::EventPayload& payload) override {
    const json envelope = json::parse(payload.json);
    cli_protocol::Response answer;
    answer.ok = true;
    answer.data = json{{"window", std::string(label)}};
    auto done = cli_control::respond(*state, label, envelope["id"].get<std::string>(), answer);
    EXPECT_TRUE(done) << done.error();
    return {};
  }
  // The fallback callback is dropped, so a request sent this way is answered exactly as by
  // `emit_to`.
  std::expected<void, std::string> emit_to_or(std::string_view label, std::string_view event,
                                              const wv::EventPayload& payload,
                                              std::function<void()>) override {
    return emit_to(label, event, payload);
  }
  std::expected<void, std::string> emit_all(std::string_view, const wv::EventPayload&) override {
    return {};
  }
};

// An empty field means nothing of that kind came back; the two fields are compared separately
// against each case.
struct Served {
  std::optional<std::string> window;  // the window that answered
  std::optional<std::string> code;    // the refusal's code
};

TEST(CliControlHost, TheTabModelRoutesTargetsAndTransfersRefuseBusyWindows) {
  using document_windows::Transfer;
  struct Case {
    const char* name;
    std::function<void(document_windows::Registry&, native_tabs::Tabs&)> arrange;
    const char* op;
    json params;
    Served served;
  };
  // Builds a transfer with the id "t" between `source` and `target` in the given status; the other
  // fields stay empty.
  auto transfer = [](const char* source, const char* target, const char* status) {
    return Transfer{"t", source, target, std::nullopt, json::object(), status, std::nullopt};
  };
  // Records tab "tb" in document-2's metadata, so the tab model names document-2 for that target.
  auto hold = [](native_tabs::Tabs& tabs) {
    tabs.metadata["document-2"] = json{{"tab", "tb"}, {"path", "/d/b.docx"}};
  };
  // As the cases show, a transfer touching the chosen window refuses with "Busy" for "ready",
  // "committed" and even an unknown word like "staged"; only "aborted" leaves the window free.
  const std::vector<Case> cases = {
      {"a held target picks its window",
       [&](auto&, auto& t) { hold(t); },
       "save",
       {{"target", "tb"}},
       {"document-2", {}}},
      {"an unknown target goes by the focus",
       [&](auto&, auto& t) { hold(t); },
       "save",
       {{"target", "zz"}},
       {"main", {}}},
      {"a target that is no string goes by the focus",
       [&](auto&, auto& t) { hold(t); },
       "save",
       {{"target", 5}},
       {"main", {}}},
      {"a ready transfer makes the target's window busy",
       [&](auto& r, auto& t) {
         hold(t);
         r.transfers["t"] = transfer("main", "document-2", "ready");
       },
       "save",
       {{"target", "tb"}},
       {{}, "Busy"}},
      {"an aborted transfer does not",
       [&](auto& r, auto& t) {
         hold(t);
         r.transfers["t"] = transfer("document-2", "main", "aborted");
       },
       "save",
       {{"target", "tb"}},
       {"document-2", {}}},
      {"a committed transfer refuses status too",
       [&](auto& r, auto&) { r.transfers["t"] = transfer("document-1", "main", "committed"); },
       "status",
       nullptr,
       {{}, "Busy"}},
      {"any other status word counts",
       [&](auto& r, auto&) { r.transfers["t"] = transfer("main", "document-1", "staged"); },
       "status",
       nullptr,
       {{}, "Busy"}},
      {"a transfer between other windows leaves the chosen one free",
       [&](auto& r, auto&) { r.transfers["t"] = transfer("document-1", "document-2", "ready"); },
       "save",
       nullptr,
       {"main", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh states for each case, so one case's transfers and tabs cannot reach the next.
    document_windows::DocumentWindows windows;
    native_tabs::NativeTabs tabs;
    c.arrange(**windows.lock(), **tabs.lock());
    wv::WindowRegistry view;
    // All three labels exist and only "main" is focused, so an unknown, non-string or missing
    // target falls to "main".
    for (const char* label : {"main", "document-1", "document-2"}) view.add(label);
    view.set_focused("main", true);
    AnsweringPage page;
    wv::FileScope files;
    cli_control::CliControlState state(
        "token", std::nullopt,
        cli_control::Surroundings{view, page, files, cli_control_host::host_view(&windows, &tabs)});
    page.state = &state;

    // The request is written before `serve` runs on this thread, so it is already waiting in the
    // socket buffer; the reply is read only after `serve` returns.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    control_channel::ControlStream client(ends[0]);
    // The token matches the one given to the state, so only routing decides the outcome.
    cli_protocol::Request request{"token", c.op, c.params, std::nullopt};
    ASSERT_TRUE(client.write_all(cli_protocol::encode(request) + "\n"));
    cli_control::serve(state, control_channel::ControlStream(ends[1]));
    auto answer = cli_protocol::read_frame<cli_protocol::Response>(std::move(client));
    ASSERT_TRUE(answer) << answer.error().text;

    Served served;
    // A window is taken only from a successful answer that carries one; a refusal leaves it empty.
    if (answer->ok && answer->data && answer->data->contains("window")) {
      served.window = (*answer->data)["window"].get<std::string>();
    }
    if (answer->error) served.code = answer->error->code;
    EXPECT_EQ(served.window, c.served.window);
    EXPECT_EQ(served.code, c.served.code);
  }
}

TEST(CliControlHost, UnreadableStatesReadAsNoTabsAndAsBusy) {
  document_windows::DocumentWindows windows;
  native_tabs::NativeTabs tabs;
  tabs.lock().value()->metadata["main"] = json{{"tab", "ta"}};
  auto view = cli_control_host::host_view(&windows, &tabs);
  EXPECT_EQ(view.window_for_tab("ta"), "main");
  EXPECT_FALSE(view.moving_tabs("main"));
  // Poisoned locks make the tab lookup answer no window, while the move check answers busy instead
  // of guessing.
  tabs.lock().value().poison();
  windows.lock().value().poison();
  EXPECT_EQ(view.window_for_tab("ta"), std::nullopt);
  EXPECT_TRUE(view.moving_tabs("main"));

  // Missing states read as no tabs and no moves, unlike poisoned ones.
  auto missing = cli_control_host::host_view(nullptr, nullptr);
  EXPECT_EQ(missing.window_for_tab("ta"), std::nullopt);
  EXPECT_FALSE(missing.moving_tabs("main"));
}

}  // namespace
