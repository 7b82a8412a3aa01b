// The framework's plugins in the real desktop program, run in-process on a virtual display with a
// private session bus: a second launch of the real penvora-app hands its documents over (or, while
// the program ends, becomes the next program), taken paths become readable through the file-system
// plugin, the asset scheme follows the asset scope, and the permission table refuses what no window
// may call. Each test runs the program once; CTest
// starts every test in a process of its own.
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "common/process.h"
#include "control/cli_protocol.h"
#include "host/desktop_host.h"
#include "host/pending_documents.h"
#include "host/presentation_window.h"
#include "support/captured_stderr.h"
#include "support/fifo.h"
#include "support/files.h"
#include "support/full_queue.h"
#include "support/gated_write.h"
#include "support/loopback_http.h"
#include "support/page_driver.h"
#include "support/proc_state.h"
#include "support/run_client.h"
#include "support/temp_dir.h"
#include "support/trickling_peers.h"
#include "support/unlink_hook.h"
#include "support/xdnd_source.h"
#include "webview/asset_scheme.h"
#include "webview/directory_instance.h"
#include "webview/file_drop.h"
#include "webview/updater.h"
#include "webview/window.h"

extern char** environ;

namespace {

using nlohmann::json;

using test_support::kStepLimit;
using test_support::PageDriver;
using test_support::wait_for;

// Waits for the page to start, then gives it plugin commands straight over the wire, the way the
// framework's page script sends them, and counts the documents handed to it.
bool page_ready(PageDriver& d) {
  if (!d.page_ready()) return false;
  auto installed = d.eval(R"JS((() => {
      window.__plugin = async (name, args) => {
        const r = await fetch('ipc://localhost/plugin/' + encodeURIComponent(name), {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args || {}) });
        const type = r.headers.get('content-type') || '';
        const value = type.startsWith('application/json') ? await r.json() : Array.from(new Uint8Array(await r.arrayBuffer()));
        if (r.status !== 200) throw value;
        return value;
      };
      window.__opened = 0;
      penvora.listen('desktop:open-documents', () => { window.__opened += 1; });
      return true;
    })())JS");
  return installed && *installed == json(true);
}

void run_program(const std::function<void(PageDriver&)>& scenario,
                 std::function<void(std::string_view)> trace = nullptr) {
  desktop_host::TestHooks hooks;
  hooks.trace = std::move(trace);
  test_support::run_program(std::move(hooks), scenario);
}

struct Finished {
  int status = -1;
  bool stopped = false;  // ended by the test once its standard error held the awaited text
  std::string stderr_text;
};

// The real program, started and not yet waited for; its standard error goes to a file.
struct Started {
  pid_t pid = -1;
  std::string err_path;

  std::string stderr_text() const { return test_support::read_file(err_path); }
  // Whether it has ended; it is still there to be waited for.
  bool ended() const {
    siginfo_t info{};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }
};

// Starts the real program with `args` and `env_overrides` ("NAME=value").
Started start(const std::vector<std::string>& args,
              const std::vector<std::string>& env_overrides = {},
              const std::string& program = PENVORA_APP_PATH) {
  // Several may run at once, each with a file of its own.
  static std::atomic<int> started = 0;
  Started out;
  out.err_path = std::filesystem::temp_directory_path() /
                 ("launch-" + std::to_string(getpid()) + "-" + std::to_string(++started) + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, out.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& o : env_overrides)
      if (entry.substr(0, entry.find('=') + 1) == o.substr(0, o.find('=') + 1)) replaced = true;
    if (!replaced) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), env_overrides.begin(), env_overrides.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&out.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
    out.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return out;
}

// Waits for `started` to end, at most `limit`. With `stop_when` the program is ended (SIGTERM) once
// its standard error holds that text.
Finished finish(const Started& started, const std::string& stop_when = "",
                std::chrono::milliseconds limit = kStepLimit) {
  Finished out;
  if (started.pid <= 0) return out;
  int status = 0;
  bool ended = wait_for(
      [&] {
        if (!out.stopped && !stop_when.empty() &&
            started.stderr_text().find(stop_when) != std::string::npos) {
          out.stopped = true;
          kill(started.pid, SIGTERM);
        }
        return waitpid(started.pid, &status, WNOHANG) == started.pid;
      },
      limit);
  if (!ended) {
    kill(started.pid, SIGKILL);
    waitpid(started.pid, &status, 0);
  }
  out.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.stderr_text = started.stderr_text();
  std::filesystem::remove(started.err_path);
  return out;
}

// Runs the real program with `args` and `env_overrides` to its end (see `finish`).
Finished launch(const std::vector<std::string>& args,
                const std::vector<std::string>& env_overrides = {},
                const std::string& stop_when = "") {
  return finish(start(args, env_overrides), stop_when);
}

std::string scratch_file(const std::string& name, const std::string& text) {
  auto dir = std::filesystem::temp_directory_path() / "plugins-e2e";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << text;
  return (dir / name).string();
}

// A scratch folder `name` beside the scratch files, holding one file `inner` with `text`.
std::string scratch_folder(const std::string& name, const std::string& inner,
                           const std::string& text) {
  auto folder = std::filesystem::temp_directory_path() / "plugins-e2e" / name;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / inner) << text;
  return folder.string();
}

// Fetches `path` over the asset scheme from the probe page: {status, body, range}.
json asset_get(PageDriver& d, const std::string& path, const std::string& range = "") {
  std::string init = range.empty() ? "{}" : "{ headers: { Range: " + json(range).dump() + " } }";
  return d.settle("fetch('asset://localhost/' + encodeURIComponent(" + json(path).dump() + "), " +
                      init +
                      ").then(async (r) => ({ status: r.status, body: await r.text(), range: "
                      "r.headers.get('content-range') }))",
                  "asset-probe");
}

TEST(PluginsE2E, SecondLaunchHandsItsDocumentsToTheRunningInstance) {
  std::string readable = scratch_file("taken.txt", "taken text");
  std::string ungranted = scratch_file("ungranted.txt", "never");
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    // The test program's own arguments are all options, so it starts with no documents.
    EXPECT_EQ(d.settle("penvora.invoke('take_pending_documents')"), (json{{"ok", json::array()}}));

    auto second = launch({"a", "-x", "", "rel/p"});
    EXPECT_EQ(second.status, 0) << second.stderr_text;
    auto windows = d.app().run_on_main([&] { return d.app().windows().size(); });
    ASSERT_TRUE(windows);
    EXPECT_EQ(*windows, 1u);
    EXPECT_TRUE(wait_for(
        [&] { return d.eval("window.__opened") == std::expected<json, std::string>(json(1)); }));
    EXPECT_EQ(d.settle("penvora.invoke('take_pending_documents')"),
              (json{{"ok", {"a", "", "rel/p"}}}));
    EXPECT_EQ(d.settle("penvora.invoke('take_pending_documents')"), (json{{"ok", json::array()}}));

    // A taken path is granted; a path nobody granted stays out of reach.
    EXPECT_EQ(launch({readable}).status, 0);
    EXPECT_EQ(d.settle("penvora.invoke('take_pending_documents')"), (json{{"ok", {readable}}}));
    EXPECT_EQ(d.settle("__plugin('fs.read_file', { path: '" + readable +
                       "' }).then((b) => String.fromCharCode(...b))"),
              (json{{"ok", "taken text"}}));
    EXPECT_EQ(d.settle("__plugin('fs.read_file', { path: '" + ungranted + "' })"),
              (json{{"error", "forbidden path: " + ungranted}}));
    EXPECT_EQ(d.settle("penvora.invoke('allow_recent_document', { path: '" + ungranted + "' })"),
              (json{{"ok", nullptr}}));
    EXPECT_EQ(d.settle("__plugin('fs.read_text_file', { path: '" + ungranted + "' })"),
              (json{{"ok", "never"}}));
  });
}

TEST(PluginsE2E, AssetSchemeFollowsTheAssetScope) {
  std::string clip = scratch_file("clip.bin", "0123456789");
  std::string secret = scratch_file("secret.txt", "secret");
  std::string folder = scratch_folder("granted", "inner.txt", "inner");
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    ASSERT_TRUE(d.open_asset_probe(secret));
    auto get = [&](const std::string& path, const std::string& range = "") {
      return asset_get(d, path, range);
    };
    EXPECT_EQ(get(clip)["ok"]["status"], 403);
    ASSERT_TRUE(d.app().asset_scope().allow_file(clip));
    EXPECT_EQ(get(clip)["ok"], (json{{"status", 200}, {"body", "0123456789"}, {"range", nullptr}}));
    EXPECT_EQ(get(clip, "bytes=3-5")["ok"],
              (json{{"status", 206}, {"body", "345"}, {"range", "bytes 3-5/10"}}));
    ASSERT_TRUE(d.app().asset_scope().forbid_file(clip));
    EXPECT_EQ(get(clip)["ok"]["status"], 403);

    ASSERT_TRUE(d.app().asset_scope().allow_directory(folder, true));
    EXPECT_EQ(get(folder + "/inner.txt")["ok"]["body"], "inner");
    EXPECT_EQ(get(folder + "/../secret.txt")["ok"]["status"], 403);
    EXPECT_EQ(get(folder + "/missing.txt")["ok"]["status"], 404);
  });
}

TEST(PluginsE2E, TheTableRefusesWhatNoWindowMayCall) {
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    EXPECT_EQ(d.settle("__plugin('process.exit', { code: 3 })"),
              (json{{"error", "process.exit not allowed on window \"main\""}}));
    EXPECT_EQ(d.settle("penvora.invokeCore('window.unminimize')"),
              (json{{"error", "window.unminimize not allowed on window \"main\""}}));
    EXPECT_EQ(d.settle("penvora.invokeCore('window.is_maximized')"), (json{{"ok", false}}));
  });
}

// A prompt exit takes a few seconds at most; one that waits for the user never ends by itself,
// and one that waits for a silent server ends with the transfer's idle time-out, a minute later.
constexpr std::chrono::milliseconds kExitLimit{15'000};

// The dialogs on screen. Main thread.
std::vector<GtkDialog*> shown_dialogs() {
  GList* windows = gtk_window_list_toplevels();
  std::vector<GtkDialog*> shown;
  for (GList* item = windows; item; item = item->next)
    if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      shown.push_back(GTK_DIALOG(item->data));
  g_list_free(windows);
  return shown;
}

// The visible dialog titled `title`, or null. Main thread.
GtkDialog* shown_dialog(const std::string& title) {
  GtkDialog* found = nullptr;
  for (GtkDialog* dialog : shown_dialogs()) {
    const char* name = gtk_window_get_title(GTK_WINDOW(dialog));
    if (name && title == name) found = dialog;
  }
  return found;
}

// The question that the save dialog titled `title` asks on top of itself before it replaces a
// file, or null while it asks none. Main thread.
GtkDialog* shown_question(const std::string& title) {
  GtkDialog* chooser = shown_dialog(title);
  if (!chooser) return nullptr;
  for (GtkDialog* dialog : shown_dialogs())
    if (GTK_IS_MESSAGE_DIALOG(dialog) &&
        gtk_window_get_transient_for(GTK_WINDOW(dialog)) == GTK_WINDOW(chooser))
      return dialog;
  return nullptr;
}

// Acts as the user on the dialog that `find` gives once it shows: `act` runs on the main thread
// and answers whether it is done (a file chooser may still be loading its folder). False when the
// dialog never shows or `act` never gets done.
bool act_on(PageDriver& d, const std::function<GtkDialog*()>& find,
            const std::function<bool(GtkDialog*)>& act) {
  return wait_for([&] {
    auto done = d.app().run_on_main([&] {
      GtkDialog* dialog = find();
      return dialog && act(dialog);
    });
    return done && *done;
  });
}

// Acts as the user on the dialog titled `title` (see `act_on`).
bool on_dialog(PageDriver& d, const std::string& title,
               const std::function<bool(GtkDialog*)>& act) {
  return act_on(
      d, [&] { return shown_dialog(title); }, act);
}

// Acts as the user on the question of the save dialog titled `title` (see `act_on`).
bool on_question(PageDriver& d, const std::string& title,
                 const std::function<bool(GtkDialog*)>& act) {
  return act_on(
      d, [&] { return shown_question(title); }, act);
}

bool press(GtkDialog* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
  if (!button) return false;
  gtk_button_clicked(GTK_BUTTON(button));
  return true;
}

std::function<bool(GtkDialog*)> pressing(int response) {
  return [response](GtkDialog* dialog) { return press(dialog, response); };
}

// Types `key` (an X key name) into the dialog as the user would on the keyboard: xdotool gives the
// dialog the keyboard focus and presses the key on the X server's keyboard (GTK takes no key
// events sent to a window directly). False while the dialog is not on screen yet to take it.
std::function<bool(GtkDialog*)> typing(const std::string& key) {
  return [key](GtkDialog* dialog) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(dialog));
    if (!window || !gdk_window_is_viewable(window)) return false;
    // The X server must have mapped the dialog before another client can focus it.
    gdk_display_sync(gdk_window_get_display(window));
    const std::string id = std::to_string(gdk_x11_window_get_xid(window));
    auto typed =
        process::spawn("/usr/bin/xdotool", {"xdotool", "windowfocus", "--sync", id, "key", key});
    if (!typed) return false;
    auto status = process::end_child(*typed, kStepLimit);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  };
}

// The title bar's close button.
bool close_window(GtkDialog* dialog) {
  gtk_window_close(GTK_WINDOW(dialog));
  return true;
}

// Picks `path` in a file chooser, once its folder has loaded, and presses Open.
std::function<bool(GtkDialog*)> pick(const std::string& path) {
  return [path](GtkDialog* dialog) {
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gchar* selected = gtk_file_chooser_get_filename(chooser);
    const bool ready = selected && path == selected;
    g_free(selected);
    if (!ready) {
      gtk_file_chooser_select_filename(chooser, path.c_str());
      return false;
    }
    return press(dialog, GTK_RESPONSE_ACCEPT);
  };
}

// Starts the plugin command `name` with `args` from the page; its outcome lands in
// window.__answers[key] as {ok: value} or {error: text}.
void start_call(PageDriver& d, const std::string& key, const std::string& name, const json& args) {
  auto started = d.eval("(() => { window.__answers = window.__answers || {}; __plugin(" +
                        json(name).dump() + ", " + args.dump() + ").then((v) => { __answers[" +
                        json(key).dump() + "] = { ok: v }; }, (e) => { __answers[" +
                        json(key).dump() + "] = { error: String(e) }; }); return true; })()");
  ASSERT_TRUE(started && *started == json(true)) << name;
}

// The outcome of the call `key` once it has one within `limit`, else null.
json outcome(PageDriver& d, const std::string& key, std::chrono::milliseconds limit) {
  json got;
  (void)wait_for(
      [&] {
        auto answer =
            d.eval("(window.__answers && window.__answers[" + json(key).dump() + "]) || null");
        if (answer) got = *answer;
        return !got.is_null();
      },
      limit);
  return got;
}

// What the question of a save dialog says: its text, its secondary text and the labels of its
// Cancel and Replace buttons. Main thread.
std::vector<std::string> question_texts(GtkDialog* question) {
  gchar* text = nullptr;
  gchar* secondary = nullptr;
  g_object_get(question, "text", &text, "secondary-text", &secondary, nullptr);
  auto label = [&](int response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(question, response);
    const char* shown = button ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
    return std::string(shown ? shown : "");
  };
  std::vector<std::string> texts = {text ? text : "", secondary ? secondary : "",
                                    label(GTK_RESPONSE_CANCEL), label(GTK_RESPONSE_ACCEPT)};
  g_free(text);
  g_free(secondary);
  return texts;
}

// Starts a save over `existing`, a file that exists, in a dialog titled `title` and accepts the
// name, so that the dialog asks whether to replace the file. False when the question never shows.
bool ask_to_replace(PageDriver& d, const std::string& title, const std::string& existing) {
  start_call(d, title, "dialog.save", {{"title", title}, {"defaultPath", existing}});
  return on_dialog(d, title, pressing(GTK_RESPONSE_ACCEPT)) &&
         on_question(d, title, [](GtkDialog*) { return true; });
}

// A trace hook that puts into `count` how many dialogs are still on screen when the exit steps
// begin.
std::function<void(std::string_view)> dialogs_at_exit(std::optional<std::size_t>& count) {
  return [&count](std::string_view line) {
    if (line == "shutdown stop network transfers") count = shown_dialogs().size();
  };
}

// The open, save and message dialogs give the page the answer they have always given for what the
// user chose. A stop asked from outside (log-out, `kill`) while they are open ends the program; the
// dialogs still open are closed as a cancel would close them as soon as the stop is asked for.
TEST(PluginsE2E, DialogsAnswerTheUsersChoiceAndEndWithTheProgram) {
  auto folder = std::filesystem::path(scratch_folder("dialogs", "picked.txt", "picked"));
  const std::string picked = (folder / "picked.txt").string();
  const std::string saved = (folder / "saved.txt").string();
  struct Choice {
    std::string name;
    std::string command;
    json args;
    std::function<bool(GtkDialog*)> act;
    json answer;
  };
  const json ok_cancel = {{"message", "m"}, {"buttons", "okCancel"}};
  const json yes_no = {{"message", "m"}, {"buttons", "yesNo"}};
  const std::vector<Choice> choices = {
      {"open cancelled", "dialog.open", json::object(), pressing(GTK_RESPONSE_CANCEL), nullptr},
      {"open closed", "dialog.open", json::object(), close_window, nullptr},
      {"open picked", "dialog.open", {{"multiple", true}}, pick(picked), json::array({picked})},
      {"save accepted",
       "dialog.save",
       {{"defaultPath", saved}},
       pressing(GTK_RESPONSE_ACCEPT),
       saved},
      {"save closed", "dialog.save", {{"defaultPath", saved}}, close_window, nullptr},
      {"message ok", "dialog.message", {{"message", "m"}}, pressing(GTK_RESPONSE_OK), true},
      {"message closed", "dialog.message", {{"message", "m"}}, close_window, false},
      {"message cancel", "dialog.message", ok_cancel, pressing(GTK_RESPONSE_CANCEL), false},
      {"message yes", "dialog.message", yes_no, pressing(GTK_RESPONSE_YES), true},
      {"message no", "dialog.message", yes_no, pressing(GTK_RESPONSE_NO), false},
  };
  const std::vector<std::pair<std::string, json>> left_open = {
      {"dialog.open", {{"title", "open"}}},
      {"dialog.save", {{"title", "save"}}},
      {"dialog.message", {{"title", "message"}, {"message", "m"}}},
  };
  std::optional<std::size_t> left_at_exit;
  run_program(
      [&](PageDriver& d) {
        ASSERT_TRUE(page_ready(d));
        for (const auto& choice : choices) {
          SCOPED_TRACE(choice.name);
          json args = choice.args;
          args["title"] = choice.name;
          start_call(d, choice.name, choice.command, args);
          ASSERT_TRUE(on_dialog(d, choice.name, choice.act));
          EXPECT_EQ(outcome(d, choice.name, kStepLimit), (json{{"ok", choice.answer}}));
        }
        // What the user picked is readable now.
        EXPECT_EQ(d.settle("__plugin('fs.read_text_file', { path: " + json(picked).dump() + " })"),
                  (json{{"ok", "picked"}}));

        for (const auto& [command, args] : left_open) {
          start_call(d, command, command, args);
          ASSERT_TRUE(on_dialog(d, args["title"], [](GtkDialog*) { return true; }));
        }
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        EXPECT_TRUE(wait_for([&] { return d.loop_ended(); }, kExitLimit));
        // A program that waits for its dialogs is let go, the last one opened first, so that the
        // test ends.
        for (auto open = left_open.rbegin(); open != left_open.rend() && !d.loop_ended(); ++open)
          (void)on_dialog(d, open->second["title"], close_window);
      },
      dialogs_at_exit(left_at_exit));
  EXPECT_EQ(left_at_exit, 0u);
}

// Saving over a file that exists asks first, in GTK's own words. Replace, the default button (so
// Return too), answers the path; declining (Cancel, Escape, closing the question) leaves the
// chooser up for another choice, as GTK's own question does. A stop asked from outside while the
// question is up ends the program, and the question and its chooser close as soon as it is asked.
TEST(PluginsE2E, SavingOverAFileAsksFirstAndTheQuestionDoesNotHoldTheExit) {
  auto folder = std::filesystem::path(scratch_folder("replace", "existing.txt", "kept"));
  const std::string existing = (folder / "existing.txt").string();
  const std::vector<std::string> asked = {
      "A file named “existing.txt” already exists.  Do you want to replace it?",
      "The file already exists in “replace”.  Replacing it will overwrite its contents.", "_Cancel",
      "_Replace"};
  struct Reply {
    std::string name;
    std::function<bool(GtkDialog*)> act;
    bool replaces;
  };
  const std::vector<Reply> replies = {
      {"Return", typing("Return"), true},  {"Replace", pressing(GTK_RESPONSE_ACCEPT), true},
      {"Escape", typing("Escape"), false}, {"Cancel", pressing(GTK_RESPONSE_CANCEL), false},
      {"closed", close_window, false},
  };
  std::optional<std::size_t> left_at_exit;
  run_program(
      [&](PageDriver& d) {
        ASSERT_TRUE(page_ready(d));
        for (const auto& reply : replies) {
          SCOPED_TRACE(reply.name);
          ASSERT_TRUE(ask_to_replace(d, reply.name, existing));
          std::vector<std::string> texts;
          ASSERT_TRUE(on_question(d, reply.name, [&](GtkDialog* question) {
            texts = question_texts(question);
            return reply.act(question);
          }));
          EXPECT_EQ(texts, asked);
          if (!reply.replaces) {
            // The chooser stays up, unanswered, for the user's next choice.
            ASSERT_TRUE(
                on_dialog(d, reply.name, [&](GtkDialog*) { return !shown_question(reply.name); }));
            ASSERT_TRUE(on_dialog(d, reply.name, pressing(GTK_RESPONSE_CANCEL)));
          }
          EXPECT_EQ(outcome(d, reply.name, kStepLimit),
                    (json{{"ok", reply.replaces ? json(existing) : json(nullptr)}}));
        }
        EXPECT_EQ(test_support::read_file(existing), "kept");

        ASSERT_TRUE(ask_to_replace(d, "left up", existing));
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        EXPECT_TRUE(wait_for([&] { return d.loop_ended(); }, kExitLimit));
        // A program that waits for the answer is let go, so that the test ends.
        if (!d.loop_ended()) (void)on_question(d, "left up", close_window);
      },
      dialogs_at_exit(left_at_exit));
  EXPECT_EQ(left_at_exit, 0u);
}

// A FIFO that the page was allowed to read, with nobody writing to it, is refused at once by the
// file reads instead of holding a worker until someone writes; the program then ends promptly when
// asked to.
TEST(PluginsE2E, AGrantedFifoIsRefusedAtOnceAndTheExitDoesNotWaitForIt) {
  test_support::TempDir dir("granted-fifo");
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    test_support::UnwrittenFifo fifo(dir / "recent.txt");
    const json path = fifo.string();
    EXPECT_EQ(d.settle("penvora.invoke('allow_recent_document', { path: " + path.dump() + " })"),
              (json{{"ok", nullptr}}));
    const json refused = {
        {"error", "failed to open file " + fifo.string() + ": not a regular file"}};
    for (const char* command : {"fs.read_text_file", "fs.read_file"}) {
      SCOPED_TRACE(command);
      EXPECT_EQ(d.settle("__plugin('" + std::string(command) + "', { path: " + path.dump() + " })"),
                refused);
    }
    EXPECT_FALSE(fifo.waited_on());
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(wait_for([&] { return d.loop_ended(); }, kExitLimit));
  });
}

// An update download that a silent server holds neither holds the exit nor installs anything.
TEST(PluginsE2E, AnUpdateDownloadInFlightDoesNotHoldTheExit) {
  test_support::LoopbackHttp server;
  server.hold("/package");
  json release{{"version", "999.0.0"},
               {"platforms",
                {{"linux-x86_64", {{"url", server.url("/package")}, {"signature", "unread"}}}}}};
  server.route("/latest.json", release.dump());
  const std::string target = scratch_file("Penvora.AppImage", "installed program");
  desktop_host::TestHooks hooks;
  hooks.updater = wv::updater::Settings{{server.url("/latest.json")}, "", target, true};
  test_support::run_program(std::move(hooks), [&](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    auto found = d.settle("__plugin('updater.check')");
    ASSERT_TRUE(found.contains("ok") && found["ok"].contains("rid")) << found.dump();
    EXPECT_EQ(found["ok"]["version"], "999.0.0");
    start_call(d, "update", "updater.download_and_install", {{"rid", found["ok"]["rid"]}});
    ASSERT_TRUE(wait_for([&] { return server.held() == 1; }));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(wait_for([&] { return d.loop_ended(); }, kExitLimit));
  });
  EXPECT_EQ(test_support::read_file(target), "installed program");
}

// The new content of the in-place write below: 1 MiB of the letters a to z in turn, as the page
// builds it and as the test expects it on disk.
constexpr std::size_t kNewSize = 1u << 20;
constexpr const char* kNewBytesScript = "Array.from({ length: 1048576 }, (_, i) => 97 + (i % 26))";
std::string new_content() {
  std::string bytes(kNewSize, '\0');
  for (std::size_t i = 0; i < kNewSize; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// Has the page write the new content into the user's file at `path` in place, the gate armed for
// it, and waits until the write has put down its first piece and waits at the gate.
::testing::AssertionResult begin_a_gated_write(PageDriver& d, const std::string& path) {
  const json target = path;
  const json allowed =
      d.settle("penvora.invoke('allow_recent_document', { path: " + target.dump() + " })");
  if (allowed != json{{"ok", nullptr}})
    return ::testing::AssertionFailure() << "the file was not allowed: " << allowed.dump();
  auto started = d.eval("__plugin('fs.write_file', { path: " + target.dump() +
                        ", data: " + kNewBytesScript + " }); true");
  if (!started || *started != json(true))
    return ::testing::AssertionFailure() << "the write did not start";
  if (!wait_for([] { return test_support::gated_write::first_piece_written(); }))
    return ::testing::AssertionFailure() << "the write put nothing down";
  return ::testing::AssertionSuccess();
}

// Ends a child process of a death test with the status its checks give: the exit that waited for
// the write returns to the test, where the program's entry would end with the status the exit gave;
// a check that failed in the child shows as another status, and says why on standard error, which
// the death test shows.
[[noreturn]] void end_the_child() {
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i) {
    const auto& part = result->GetTestPartResult(i);
    if (part.failed())
      std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?",
                   part.line_number(), part.message());
  }
  std::fflush(nullptr);
  ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

// The program as a whole, in a child process: the page writes a user's file in place, the write
// puts down its first 64 KiB and then waits at a gate, and the program is stopped with SIGTERM.
// The gate opens only once the exit has said that it waits for the write past its grace, so an
// exit that ended the program after the grace instead would leave the file cut after 64 KiB.
void stop_during_a_write_in_place(const std::string& path) {
  test_support::gated_write::open_when_stderr_shows("that must finish");
  test_support::gated_write::arm(path, 64u << 10);
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    ASSERT_TRUE(begin_a_gated_write(d, path));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(wait_for([&] { return d.loop_ended(); }, kExitLimit));
  });
  end_the_child();
}

// A stop during a write in place into a user's file lets the write finish: the file holds the
// whole new content, never a part of it over what is left of the old.
TEST(PluginsE2E, AStopDuringAWriteInPlaceLeavesTheFileWhole) {
  // The child starts afresh from this test rather than from a fork of a process with threads, so
  // it finds the file by a fixed name; it writes the old content again, in place.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string old_content(3u << 19, 'o');
  const std::string path = scratch_file("written-at-exit.txt", old_content);
  EXPECT_EXIT(stop_during_a_write_in_place(path), ::testing::ExitedWithCode(0), "that must finish");
  const std::string after = test_support::read_file(path);
  EXPECT_TRUE(after == new_content())
      << "the file holds " << after.size() << " bytes, starting " << after.substr(0, 8)
      << " and ending " << after.substr(after.size() - std::min<std::size_t>(8, after.size()));
  std::filesystem::remove(path);
}

// Marks the page with something only this very document holds, which a new or reloaded page
// lacks, and counts the drag events it hears.
bool mark_the_document(PageDriver& d) {
  return d.eval(R"JS((() => {
        window.__unsaved = 'draft';
        window.__drags = 0;
        for (const name of ['wv://drag-enter', 'wv://drag-over', 'wv://drag-drop']) {
          penvora.listen(name, () => { window.__drags += 1; });
        }
        return true;
      })())JS") == json(true);
}

// Whether the marked page is still the same document at the app's address and has heard no drag
// event.
::testing::AssertionResult document_untouched(PageDriver& d) {
  auto seen = d.eval("location.href + ' ' + window.__unsaved + ' ' + window.__drags");
  if (seen == json("app://localhost/index.html draft 0")) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (seen ? seen->dump() : seen.error());
}

// The forms in which another program offers a dragged link: a browser's address and title, a
// Mozilla link (UTF-16), a list of addresses that names no file, and a browser's whole bundle.
std::vector<std::vector<test_support::XdndSource::Offer>> link_drags() {
  auto utf16 = [](const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  const std::string address = "app://localhost/index.html";
  return {
      {{"_NETSCAPE_URL", "about:blank\nA link"}},
      {{"_NETSCAPE_URL", address + "\nA link"}},
      {{"text/x-moz-url", utf16("about:blank\nA link")}},
      {{"text/uri-list", "about:blank\r\n"}},
      {{"text/uri-list", address + "\r\n"},
       {"_NETSCAPE_URL", address + "\nA link"},
       {"text/x-moz-url", utf16(address + "\nA link")},
       {"text/html", "<a href=\"" + address + "\">A link</a>"},
       {"text/plain", address}},
  };
}

// Files dragged from another X client reach the page as drag events; only the drop grants them,
// and it grants them before the page hears of it.
TEST(PluginsE2E, FilesDroppedFromAnotherProgramAreGrantedThenReported) {
  std::string dropped = scratch_file("dropped.txt", "dropped text");
  std::string hovered = scratch_file("hovered.txt", "only hovered");
  std::string folder = scratch_folder("dropped folder", "inside.txt", "inside");
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    // The page records each drag event, and at the drop also whether the file was readable then.
    ASSERT_TRUE(d.eval(R"JS((() => {
        window.__drags = [];
        for (const name of ['wv://drag-enter', 'wv://drag-over', 'wv://drag-leave']) {
          penvora.listen(name, (payload) => window.__drags.push([name, payload]));
        }
        penvora.listen('wv://drag-drop', (payload) => {
          window.__drags.push(['wv://drag-drop', payload]);
          window.__readAtDrop = __plugin('fs.read_file', { path: payload.paths[0] })
            .then((b) => String.fromCharCode(...b), (e) => 'refused: ' + e);
        });
        return true;
      })())JS"));
    auto read = [&](const std::string& path) {
      return d.settle("__plugin('fs.read_file', { path: " + json(path).dump() +
                      " }).then((b) => String.fromCharCode(...b))");
    };
    EXPECT_EQ(read(dropped), (json{{"error", "forbidden path: " + dropped}}));

    ASSERT_TRUE(d.open_asset_probe(dropped));
    auto asset = [&](const std::string& path) {
      auto got = asset_get(d, path);
      got["ok"].erase("range");
      return got;
    };

    auto event = [](const char* name, json payload) { return json::array({name, payload}); };
    auto at = [](int x, int y) { return json{{"x", x}, {"y", y}}; };
    auto heard = [&](int count) {
      return wait_for([&] { return d.eval("window.__drags.length") == json(count); });
    };

    // A drag that leaves without a drop is reported but grants nothing.
    {
      test_support::XdndSource source({"file://" + hovered});
      ASSERT_TRUE(source.connected());
      EXPECT_TRUE(source.enter("Penvora", 300, 200));
      ASSERT_TRUE(heard(1));
      source.leave();
      ASSERT_TRUE(heard(2));
    }
    EXPECT_EQ(
        d.eval("window.__drags"),
        json::array({event("wv://drag-enter", {{"paths", {hovered}}, {"position", at(300, 200)}}),
                     event("wv://drag-leave", nullptr)}));
    EXPECT_EQ(read(hovered), (json{{"error", "forbidden path: " + hovered}}));
    ASSERT_TRUE(d.eval("(window.__drags = [], true)"));

    // A drop of a file, a folder (its name escaped) and a path that is not UTF-8.
    {
      std::string escaped_folder = folder;
      escaped_folder.replace(escaped_folder.find(' '), 1, "%20");
      test_support::XdndSource source(
          {"file://" + dropped, "file://" + escaped_folder + "/", "file:///tmp/not-utf8-%FF.txt"});
      ASSERT_TRUE(source.connected());
      EXPECT_TRUE(source.enter("Penvora", 120, 80));
      ASSERT_TRUE(heard(1));
      EXPECT_TRUE(source.move(140, 90));
      ASSERT_TRUE(heard(2));
      EXPECT_TRUE(source.drop());
      ASSERT_TRUE(heard(3));
    }
    json paths = {dropped, folder + "/"};
    EXPECT_EQ(
        d.eval("window.__drags"),
        json::array({event("wv://drag-enter", {{"paths", paths}, {"position", at(120, 80)}}),
                     event("wv://drag-over", {{"position", at(140, 90)}}),
                     event("wv://drag-drop", {{"paths", paths}, {"position", at(140, 90)}})}));
    EXPECT_EQ(d.settle("window.__readAtDrop"), (json{{"ok", "dropped text"}}));
    EXPECT_EQ(read(dropped), (json{{"ok", "dropped text"}}));
    EXPECT_EQ(read(folder + "/inside.txt"), (json{{"ok", "inside"}}));
    EXPECT_EQ(read(hovered), (json{{"error", "forbidden path: " + hovered}}));
    EXPECT_EQ(asset(dropped), (json{{"ok", {{"status", 200}, {"body", "dropped text"}}}}));
    EXPECT_EQ(asset(folder + "/inside.txt"), (json{{"ok", {{"status", 200}, {"body", "inside"}}}}));
    EXPECT_EQ(asset(hovered)["ok"]["status"], 403);
  });
}

// A link from another program, in whichever form it comes, is refused while it is dragged over
// `main` and at the drop: the engine would load it in place of the page and lose what the page
// holds. A list of addresses that names no file is such a link, not a drop of no files.
TEST(PluginsE2E, AnAddressDroppedOnMainChangesNothing) {
  test_support::CapturedStderr diagnostics;
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    ASSERT_TRUE(mark_the_document(d));
    const std::string refused =
        "webview: refused a drop on window main: " + std::string(wv::file_drop::kTakesNoLinks);
    int dropped = 0;
    for (const auto& offers : link_drags()) {
      SCOPED_TRACE(offers.front().type + " " + offers.front().data);
      test_support::XdndSource source(offers);
      ASSERT_TRUE(source.connected());
      ASSERT_TRUE(wait_for([&] { return source.can_reach("Penvora"); }));
      EXPECT_FALSE(source.enter("Penvora", 300, 200));
      EXPECT_FALSE(source.drop());
      ++dropped;
      EXPECT_TRUE(wait_for([&] { return diagnostics.lines(refused) == dropped; }))
          << diagnostics.text();
    }
    EXPECT_TRUE(document_untouched(d));
  });
}

// Places a text field (`window.__field`) and an editable area (`window.__area`) above the start
// page, empty and well apart.
bool place_editables(PageDriver& d) {
  return d.eval(R"JS((() => {
        const place = (element, top) => {
          Object.assign(element.style, { position: 'fixed', left: '100px', top: top + 'px',
            width: '400px', height: '60px', zIndex: '1000', background: 'white' });
          document.body.append(element);
          return element;
        };
        window.__field = place(document.createElement('input'), 200);
        window.__area = place(document.createElement('div'), 400);
        window.__area.contentEditable = 'true';
        return true;
      })())JS") == json(true);
}

// The middle of the page's `element`, in the window's coordinates.
std::pair<int, int> centre(PageDriver& d, const std::string& element) {
  json at = d.eval("(() => { const r = " + element +
                   ".getBoundingClientRect(); return [Math.round(r.x + r.width / 2), "
                   "Math.round(r.y + r.height / 2)]; })()")
                .value_or(json::array({0, 0}));
  return {at[0].get<int>(), at[1].get<int>()};
}

// What the page's `script` gives, for a failure's message.
std::string shown(PageDriver& d, const std::string& script) {
  auto value = d.eval(script);
  return value ? value->dump() : value.error();
}

// Drags `offers` onto the middle of `element`, as a user would: into the window, a few pixels on,
// and down. The engine answers a position only once it has the drag's data, so its answer to the
// first one does not yet say whether it takes the drag; the drag counts as accepted when the
// window accepts it at any later position. Answers that and whether the window took the drop; the
// engine reports a drop it had the data for as taken, whether or not the page used it.
std::pair<bool, bool> drag_onto(PageDriver& d, std::vector<test_support::XdndSource::Offer> offers,
                                const std::string& element) {
  auto [x, y] = centre(d, element);
  test_support::XdndSource source(std::move(offers));
  EXPECT_TRUE(source.connected());
  EXPECT_TRUE(wait_for([&] { return source.can_reach("Penvora"); }));
  (void)source.enter("Penvora", x, y);
  bool accepted = false;
  for (int step = 1; step <= 3; ++step) accepted = source.move(x + step, y) || accepted;
  bool taken = source.drop();
  return {accepted, taken};
}

// Words dragged from another program, in each type of text it offers them as.
const std::vector<test_support::XdndSource::Offer> kDraggedWords = {
    {"UTF8_STRING", "dragged words"},
    {"text/plain;charset=utf-8", "dragged words"},
    {"text/plain", "dragged words"}};

// Text and markup dragged from another program are the engine's to insert where the page can be
// edited: into a text field and into an editable area, at the drop. They never reach the page as
// a drop of files, text that reads as an address loads nothing over the rest of the page, and a
// link is refused over an editable area as well.
TEST(PluginsE2E, TextFromAnotherProgramIsInsertedWhereThePageIsEditable) {
  test_support::CapturedStderr diagnostics;
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    ASSERT_TRUE(mark_the_document(d));
    ASSERT_TRUE(place_editables(d));
    const std::vector<test_support::XdndSource::Offer> markup = {{"text/html", "<b>bold</b> words"},
                                                                 {"text/plain", "bold words"}};

    EXPECT_EQ(drag_onto(d, kDraggedWords, "window.__field"), std::pair(true, true));
    EXPECT_TRUE(wait_for([&] { return d.eval("window.__field.value") == json("dragged words"); }))
        << shown(d, "window.__field.value");
    EXPECT_EQ(drag_onto(d, markup, "window.__area"), std::pair(true, true));
    EXPECT_TRUE(wait_for([&] {
      return d.eval("window.__area.innerHTML.replace(/^<div>|<\\/div>$/g, '')") ==
             json("<b>bold</b> words");
    })) << shown(d, "window.__area.innerHTML");
    ASSERT_TRUE(d.eval("(window.__area.textContent = '', true)"));
    EXPECT_EQ(drag_onto(d, kDraggedWords, "window.__area"), std::pair(true, true));
    EXPECT_TRUE(wait_for([&] {
      return d.eval("window.__area.textContent") == json("dragged words");
    })) << shown(d, "window.__area.innerHTML");

    // Text that reads as an address, dropped where nothing is editable, is not accepted there
    // and loads nothing.
    for (const std::string address : {"about:blank", "app://localhost/index.html"}) {
      SCOPED_TRACE(address);
      EXPECT_FALSE(drag_onto(d, {{"text/plain;charset=utf-8", address}}, "document.body").first);
    }
    // What is neither files nor text is refused over an editable area as well.
    EXPECT_EQ(drag_onto(d, {{"image/png", "\x89PNG\r\n"}}, "window.__area"),
              std::pair(false, false));
    EXPECT_TRUE(wait_for([&] {
      return diagnostics.lines("webview: refused a drop on window main: " +
                               std::string(wv::file_drop::kTakesFilesAndText)) == 1;
    })) << diagnostics.text();
    // A link is refused over the text field too, which stays as it was.
    for (const auto& offers : link_drags()) {
      SCOPED_TRACE(offers.front().type + " " + offers.front().data);
      EXPECT_EQ(drag_onto(d, offers, "window.__field"), std::pair(false, false));
    }
    EXPECT_EQ(d.eval("window.__field.value + ' ' + window.__area.textContent"),
              json("dragged words dragged words"));
    EXPECT_TRUE(document_untouched(d));
  });
}

// A drag whose source goes away without a leave ends there and leaves nothing to the next one,
// whether the other program crashed (its window is gone) or hangs while the user starts another
// drag: the page hears a leave for the files it heard of, and text dragged in next lands in a
// field, neither refused as a link nor reported as a drop of no files.
TEST(PluginsE2E, ADragAbandonedByItsSourceSpoilsNoLaterDrag) {
  const std::string file = scratch_file("abandoned.txt", "abandoned text");
  struct Abandoned {
    const char* what;
    std::string list;     // the `text/uri-list` the abandoned drag offers
    bool source_crashes;  // its window goes; otherwise the source stays and sends nothing more
  };
  const std::vector<Abandoned> cases = {
      {"files, the source crashes", "file://" + file + "\r\n", true},
      {"files, the source hangs", "file://" + file + "\r\n", false},
      {"a link, the source crashes", "about:blank\r\n", true},
      {"a link, the source hangs", "about:blank\r\n", false},
  };
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    ASSERT_TRUE(place_editables(d));
    ASSERT_TRUE(d.eval(R"JS((() => {
        window.__drags = [];
        for (const name of ['wv://drag-enter', 'wv://drag-over', 'wv://drag-leave',
                            'wv://drag-drop']) {
          penvora.listen(name, (payload) => window.__drags.push([name, payload]));
        }
        return true;
      })())JS"));
    auto heard = [&](std::size_t count) {
      return wait_for([&] { return d.eval("window.__drags.length") == json(count); });
    };
    auto [x, y] = centre(d, "window.__field");
    auto at = [](int left, int top) { return json{{"x", left}, {"y", top}}; };
    for (const auto& abandoned : cases) {
      SCOPED_TRACE(abandoned.what);
      ASSERT_TRUE(d.eval("(window.__drags = [], window.__field.value = '', true)"));
      const bool files = abandoned.list.starts_with("file:");
      json expected = json::array();
      if (files) {
        expected = json::array(
            {json::array({"wv://drag-enter", {{"paths", {file}}, {"position", at(x, y)}}}),
             json::array({"wv://drag-over", {{"position", at(x + 1, y)}}}),
             json::array({"wv://drag-leave", nullptr})});
      }

      std::optional<test_support::XdndSource> source(std::in_place, std::string("text/uri-list"),
                                                     abandoned.list);
      ASSERT_TRUE(source->connected());
      ASSERT_TRUE(wait_for([&] { return source->can_reach("Penvora"); }));
      EXPECT_EQ(source->enter("Penvora", x, y), files);
      EXPECT_EQ(source->move(x + 1, y), files);
      if (files) {
        ASSERT_TRUE(heard(2)) << shown(d, "window.__drags");
      }
      if (abandoned.source_crashes) {
        source.reset();
        // Nothing else happens that could end the drag; the page hears of its end all the same.
        if (files) {
          EXPECT_TRUE(heard(3)) << shown(d, "window.__drags");
        }
      }

      EXPECT_EQ(drag_onto(d, kDraggedWords, "window.__field"), std::pair(true, true));
      EXPECT_TRUE(wait_for([&] { return d.eval("window.__field.value") == json("dragged words"); }))
          << shown(d, "window.__field.value");
      EXPECT_TRUE(heard(expected.size())) << shown(d, "window.__drags");
      EXPECT_EQ(d.eval("window.__drags"), expected) << shown(d, "window.__drags");
      source.reset();
    }
  });
}

// The slide show's audience window has no part in drops: a file dropped on it is neither granted
// nor reported, while the same drop on `main` is taken.
TEST(PluginsE2E, TheAudienceWindowTakesNoDrops) {
  const std::string dropped = scratch_file("on-the-audience.txt", "dropped text");
  test_support::CapturedStderr diagnostics;
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    ASSERT_TRUE(d.eval(R"JS((() => {
        window.__drops = [];
        penvora.listen('wv://drag-drop', (payload) => window.__drops.push(payload.paths));
        return true;
      })())JS"));
    const std::string open_audience = "window.open('" +
                                      std::string(presentation_window::kAudienceAddress) +
                                      "', 'audience') !== null";
    ASSERT_EQ(d.eval(open_audience), json(true));
    auto read = [&] {
      return d.settle("__plugin('fs.read_file', { path: " + json(dropped).dump() +
                      " }).then((b) => String.fromCharCode(...b))");
    };
    // Neither a file nor text, which `main` would leave to the engine.
    const std::vector<std::vector<test_support::XdndSource::Offer>> drags = {
        {{"text/uri-list", "file://" + dropped + "\r\n"}},
        {{"text/plain;charset=utf-8", "dragged words"}}};
    for (const auto& offers : drags) {
      SCOPED_TRACE(offers.front().type);
      test_support::XdndSource source(offers);
      ASSERT_TRUE(source.connected());
      ASSERT_TRUE(wait_for([&] { return source.can_reach(presentation_window::kAudienceTitle); }));
      EXPECT_FALSE(source.enter(presentation_window::kAudienceTitle, 100, 100));
      EXPECT_FALSE(source.move(101, 100));
      EXPECT_FALSE(source.drop());
    }
    EXPECT_TRUE(wait_for([&] {
      return diagnostics.lines("webview: refused a drop on window " +
                               std::string(presentation_window::kAudienceLabel) +
                               ": it takes no drops") == 2;
    })) << diagnostics.text();
    EXPECT_EQ(read(), (json{{"error", "forbidden path: " + dropped}}));
    EXPECT_EQ(d.eval("window.__drops"), json::array());

    // The same drag on `main` is taken, so the one on the audience window was a real drop.
    {
      test_support::XdndSource source({"file://" + dropped});
      ASSERT_TRUE(source.connected());
      EXPECT_TRUE(source.enter("Penvora", 300, 200));
      EXPECT_TRUE(source.drop());
    }
    EXPECT_TRUE(wait_for([&] { return d.eval("window.__drops.length") == json(1); }));
    EXPECT_EQ(d.eval("window.__drops"), json::array({json::array({dropped})}));
    EXPECT_EQ(read(), (json{{"ok", "dropped text"}}));
  });
}

// The page asks for a restart: the program runs its shutdown steps, lets the bus name go and starts
// again as the same process image, which then claims the name and serves the next launch. The
// first run never returns (the process is replaced); the restarted run carries on from the note
// it finds in the environment.
TEST(PluginsE2E, RestartRunsTheShutdownStepsAndStartsAServingInstance) {
  const char* note = std::getenv("PLUGINS_E2E_RESTART_LOG");
  if (!note) {
    std::string log = std::filesystem::temp_directory_path() / "restart.log";
    std::filesystem::remove(log);
    setenv("PLUGINS_E2E_RESTART_LOG", log.c_str(), 1);
    run_program(
        [](PageDriver& d) {
          ASSERT_TRUE(page_ready(d));
          EXPECT_EQ(d.settle("__plugin('process.restart')"), (json{{"ok", nullptr}}));
        },
        [log](std::string_view line) {
          if (line.starts_with("shutdown ")) std::ofstream(log, std::ios::app) << line << "\n";
        });
    FAIL() << "the program returned instead of starting again";
  }
  std::ifstream in(note);
  std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged,
            "shutdown stop network transfers\nshutdown remove temporary resources\nshutdown stop "
            "document service\nshutdown shut down control channel\n");
  run_program([](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    auto second = launch({"after-restart"});
    EXPECT_EQ(second.status, 0) << second.stderr_text;
    EXPECT_EQ(d.settle("penvora.invoke('take_pending_documents')"),
              (json{{"ok", {"after-restart"}}}));
  });
}

TEST(PluginsE2E, WithoutASessionBusTheProgramRunsAloneAndSaysSo) {
  auto alone = launch({}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"},
                      "running as the only instance");
  EXPECT_NE(alone.stderr_text.find("single-instance: no session bus, running as the only instance"),
            std::string::npos)
      << alone.stderr_text;
  // It went on running (a hand-over would have ended it) until the test ended it.
  EXPECT_TRUE(alone.stopped);
  EXPECT_EQ(alone.stderr_text.find("could not hand"), std::string::npos) << alone.stderr_text;
}

// Two launches without a session bus leave one program: the second hands its command line to the
// first through the data directory, as it would over the bus, and ends.
TEST(PluginsE2E, WithoutASessionBusASecondLaunchHandsItsDocumentsToTheRunningProgram) {
  // The program in this process starts without a bus, and so does the launch, which inherits it.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  run_program([](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    auto second = launch({"--flag", "first.txt", "", "sub/second.txt"});
    EXPECT_EQ(second.status, 0) << second.stderr_text;
    EXPECT_EQ(second.stderr_text.find("running as the only instance"), std::string::npos)
        << second.stderr_text;
    ASSERT_TRUE(wait_for(
        [&] { return d.eval("window.__opened") == std::expected<json, std::string>(json(1)); }));
    EXPECT_EQ(d.settle("penvora.invoke('take_pending_documents')"),
              (json{{"ok", {"first.txt", "", "sub/second.txt"}}}));
  });
}

// Without a bus, several same-user peers that trickle launches into the data directory's channel
// keep no later launch waiting behind them: the real program's launch is taken, its documents
// arrive, and its launcher says so, instead of giving up while the program takes it later.
TEST(PluginsE2E, WithoutASessionBusALaunchBehindTricklingPeersIsTakenAndSaysSo) {
  // The program in this process starts without a bus, and so does the launch, which inherits it.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  run_program([](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    const auto dir = d.app().paths().app_data_dir();
    ASSERT_TRUE(dir);
    test_support::Tricklers peers(*dir, 4);
    ASSERT_TRUE(peers.all_connected());
    auto second = launch({"real.txt"});
    EXPECT_EQ(second.status, 0) << second.stderr_text;
    ASSERT_TRUE(wait_for(
        [&] { return d.eval("window.__opened") == std::expected<json, std::string>(json(1)); }));
    EXPECT_EQ(d.settle("penvora.invoke('take_pending_documents')"), (json{{"ok", {"real.txt"}}}));
  });
}

// A launch without a bus (an SSH session beside the desktop) reaches the program that owns the bus
// name in the same data directory, instead of running as a second program beside it.
TEST(PluginsE2E, ALaunchWithoutABusReachesTheProgramOnTheBus) {
  run_program([](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    auto second = launch({"from-ssh.txt"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
    EXPECT_EQ(second.status, 0) << second.stderr_text;
    ASSERT_TRUE(wait_for(
        [&] { return d.eval("window.__opened") == std::expected<json, std::string>(json(1)); }));
    EXPECT_EQ(d.settle("penvora.invoke('take_pending_documents')"),
              (json{{"ok", {"from-ssh.txt"}}}));
  });
}

// Has a side program of the document service linger after its input closed, so that the exit
// waits on it.
void linger_in_the_document_service(PageDriver& d) {
  EXPECT_EQ(
      d.settle("penvora.invoke('profile_service_call', {method: 'ignore-eof', params: null})"),
      (json{{"ok", true}}));
}

// The process that the control handshake names, while one is published.
std::optional<pid_t> published_pid() {
  const auto handshake = cli_protocol::handshake_path();
  if (!handshake) return std::nullopt;
  auto published = json::parse(test_support::read_file(*handshake), nullptr, false);
  if (!published.is_object() || !published.contains("pid") || !published["pid"].is_number())
    return std::nullopt;
  return published["pid"].get<pid_t>();
}

// The program is ending, after `before_stop` has put up what the exit must get past (by default a
// side program of the document service that lingers after its input closed), when the real
// program is launched again with a document. The ending program refuses the launch instead of
// acknowledging it and then dropping it: the launch waits for the data directory and the bus name
// to be free, becomes the next program and keeps running until it is asked to end. With `let_go`,
// what `before_stop` put up must not hold the exit: the exit steps begin within kExitLimit of the
// stop, and `let_go` ends it otherwise, so that the test ends.
void expect_a_launch_during_the_exit_to_become_the_next_program(
    const std::function<void(PageDriver&)>& before_stop = linger_in_the_document_service,
    const std::function<void(PageDriver&)>& let_go = nullptr) {
  test_support::TempDir logs{"launch-at-exit"};
  ::setenv("FAKE_DOCSVC_DIR", logs.path().c_str(), 1);
  const std::string document = scratch_file("at-exit.txt", "kept");
  const auto data = cli_protocol::control_dir();
  ASSERT_TRUE(data);
  std::optional<Started> next;
  std::atomic<bool> exiting{false};
  run_program(
      [&](PageDriver& d) {
        ASSERT_TRUE(page_ready(d));
        ASSERT_EQ(d.app().paths().app_data_dir(), data->string());
        before_stop(d);
        ::kill(::getpid(), SIGTERM);
        if (!let_go) return;
        EXPECT_TRUE(wait_for([&] { return exiting.load(); }, kExitLimit));
        if (!exiting) let_go(d);
      },
      [&](std::string_view line) {
        if (line.starts_with("shutdown ")) exiting = true;
        // The exit steps wait here until the launch says that it waits, having been refused for a
        // while, or has ended.
        if (line != "shutdown stop document service") return;
        next = start({document});
        EXPECT_TRUE(wait_for([&] {
          return next->ended() || next->stderr_text().find(wv::kLaunchWaits) != std::string::npos;
        })) << "the launch neither said that it waits nor ended";
      });
  ASSERT_TRUE(next);
  ASSERT_GT(next->pid, 0);
  const bool serving = wait_for([&] { return published_pid() == next->pid; });
  const bool running = !next->ended();
  ::kill(next->pid, SIGTERM);
  auto ended = finish(*next);
  EXPECT_TRUE(serving) << "status " << ended.status << ": " << ended.stderr_text;
  EXPECT_TRUE(running);
  // Asked to end, it ends as any program does.
  EXPECT_EQ(ended.status, 0) << ended.stderr_text;
  EXPECT_EQ(ended.stderr_text.find("could not hand"), std::string::npos) << ended.stderr_text;
}

TEST(PluginsE2E, ALaunchDuringTheExitBecomesTheNextProgram) {
  expect_a_launch_during_the_exit_to_become_the_next_program();
}

TEST(PluginsE2E, WithoutASessionBusALaunchDuringTheExitBecomesTheNextProgram) {
  // The program in this process runs without a bus, and so does the launch, which inherits it.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  expect_a_launch_during_the_exit_to_become_the_next_program();
}

// The save dialog asks whether to replace a file when the program is asked to end: the question
// does not hold the exit, and a launch made during the exit becomes the next program.
TEST(PluginsE2E, WithoutASessionBusALaunchWhileTheSaveDialogAsksToReplaceBecomesTheNextProgram) {
  // The program in this process runs without a bus, and so does the launch, which inherits it.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  const std::string existing = scratch_file("asked.txt", "kept");
  expect_a_launch_during_the_exit_to_become_the_next_program(
      [&](PageDriver& d) { ASSERT_TRUE(ask_to_replace(d, "asked", existing)); },
      [](PageDriver& d) { (void)on_question(d, "asked", close_window); });
}

// A launcher gives a program that does not answer this long before it reports the launch not
// taken, and a little more; the hang guard for a launch made while the program is stopped.
constexpr std::chrono::milliseconds kLaunchGivesUp{90'000};

// Stops `pid` (as Ctrl-Z or a debugger does) and waits until it is stopped.
void stop(pid_t pid) {
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
}

// Tells a copy of this test program (see `start_copy`) the folder it reports in.
constexpr const char* kCopyFolder = "PLUGINS_E2E_COPY";

// Starts a copy of this test program that runs the current test's program with `documents` on
// its command line, in a process of its own, so that the test can stop and continue it as a whole.
// The copy hands its launch over as the real program does, or becomes the program; then it serves
// as `serve_as_a_copy` says, reporting in `dir`.
Started start_copy(const std::filesystem::path& dir, const std::vector<std::string>& documents) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> args = {std::string("--gtest_filter=") + test->test_suite_name() + "." +
                                   test->name()};
  args.insert(args.end(), documents.begin(), documents.end());
  return start(args, {std::string(kCopyFolder) + "=" + dir.string()}, "/proc/self/exe");
}

// In a copy started by `start_copy`: runs the program and answers true. The program says in the
// copy's folder when its page is ready ("ready"). Once "report" appears there, naming documents a
// line, it takes the pending documents until it has taken each of those, writes all it took to
// "taken", a line each, and ends. In the test itself: answers false at once.
bool serve_as_a_copy() {
  const char* folder = std::getenv(kCopyFolder);
  if (!folder) return false;
  const std::filesystem::path dir = folder;
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    std::ofstream(dir / "ready") << "ready";
    // The test stops this process meanwhile, and launches wait for it to give up.
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(dir / "report"); },
                         kStepLimit + kLaunchGivesUp + kStepLimit));
    std::vector<std::string> awaited;
    std::istringstream report(test_support::read_file(dir / "report"));
    for (std::string line; std::getline(report, line);) awaited.push_back(line);
    std::vector<std::string> taken;
    EXPECT_TRUE(wait_for([&] {
      auto took = d.settle("penvora.invoke('take_pending_documents')");
      for (const auto& path : took.value("ok", json::array())) taken.push_back(path);
      return std::all_of(awaited.begin(), awaited.end(), [&](const std::string& each) {
        return std::find(taken.begin(), taken.end(), each) != taken.end();
      });
    }));
    std::ofstream out(dir / "taken.part");
    for (const auto& path : taken) out << path << "\n";
    out.close();
    std::filesystem::rename(dir / "taken.part", dir / "taken");
  });
  return true;
}

// Asks the copy that became the program for the documents it took once it has taken `awaited`:
// all it took, a line each.
std::string taken_by_the_copy(const std::filesystem::path& dir,
                              const std::vector<std::string>& awaited) {
  std::ofstream report(dir / "report.part");
  for (const auto& each : awaited) report << each << "\n";
  report.close();
  std::filesystem::rename(dir / "report.part", dir / "report");
  EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(dir / "taken"); }));
  return test_support::read_file(dir / "taken");
}

// The program is stopped while a launch is handed to it, and goes on only once the launcher has
// given up and reported the launch not taken: the program never opens that document. A later
// launch is taken as usual (and shows that the program has dealt with the earlier one).
void expect_a_launch_given_up_on_a_stopped_program_never_to_run() {
  if (serve_as_a_copy()) return;
  test_support::TempDir dir{"stoppable"};
  auto program = start_copy(dir.path(), {});
  // The program starts in a process of its own, then waits for its page as long as any test does.
  const bool ready =
      wait_for([&] { return program.ended() || std::filesystem::exists(dir.path() / "ready"); },
               kStepLimit + kStepLimit);
  if (!ready || !std::filesystem::exists(dir.path() / "ready")) {
    ::kill(program.pid, SIGKILL);
    FAIL() << "the program did not start: " << finish(program).stderr_text;
  }

  stop(program.pid);
  auto given_up = finish(start({"real.txt"}), "", kLaunchGivesUp);
  ::kill(program.pid, SIGCONT);
  EXPECT_EQ(given_up.status, 1) << given_up.stderr_text;
  EXPECT_NE(given_up.stderr_text.find("could not hand the launch to the running instance"),
            std::string::npos)
      << given_up.stderr_text;

  auto probe = launch({"probe.txt"});
  EXPECT_EQ(probe.status, 0) << probe.stderr_text;
  EXPECT_EQ(taken_by_the_copy(dir.path(), {"probe.txt"}), "probe.txt\n");
  auto ended = finish(program);
  EXPECT_EQ(ended.status, 0) << ended.stderr_text;
}

TEST(PluginsE2E, AStoppedProgramNeverRunsALaunchWhoseLauncherGaveUp) {
  expect_a_launch_given_up_on_a_stopped_program_never_to_run();
}

TEST(PluginsE2E, WithoutASessionBusAStoppedProgramNeverRunsALaunchWhoseLauncherGaveUp) {
  // The program runs without a bus, and so do the launches, which inherit it.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  expect_a_launch_given_up_on_a_stopped_program_never_to_run();
}

// A program that is stopped or hung while its queue of waiting connections is full takes no
// connection, yet holds the data folder's control socket (one that holds no claim on the folder, as
// a program of another build may). The real program's start looks at that socket no longer than a
// connection's time-out of 16 seconds, then goes on without a channel, says so, and leaves the
// socket to its owner.
TEST(PluginsE2E, AStartBesideAProgramWithAFullQueueGoesOnWithoutAChannel) {
  const auto data = cli_protocol::control_dir();
  ASSERT_TRUE(data);
  std::filesystem::create_directories(*data);
  const auto socket = *data / cli_protocol::socket_file_name;
  test_support::FullListener holder(socket);
  ASSERT_TRUE(holder.ready());
  const std::string said =
      "cli-control: not listening (another program serves the control channel in " +
      data->string() + ")\n";
  // Far past the look's time-out: a start that waits for room without end is ended there.
  auto ended = finish(start({}), said, std::chrono::seconds(16) + kStepLimit);
  EXPECT_TRUE(ended.stopped) << "the start still waited for room in the queue: "
                             << ended.stderr_text;
  EXPECT_EQ(ended.status, 0) << ended.stderr_text;
  EXPECT_TRUE(std::filesystem::is_socket(std::filesystem::symlink_status(socket)));
}

// A launch is answered taken, and the program is asked to stop before its page has taken the
// documents (the page here takes them only when the test says, which holds that moment open for
// as long as the test needs): the ending program keeps them, and the next program opens them,
// once. With a session bus or without one (the parameter says whether there is one).
class ATakenLaunchBeforeAStop : public testing::TestWithParam<bool> {};

TEST_P(ATakenLaunchBeforeAStop, OpensInTheNextProgram) {
  // The launch and the next program inherit the bus or its absence.
  if (!GetParam()) setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  if (serve_as_a_copy()) return;
  const std::string document = scratch_file("handed-before-stop.txt", "kept");
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    auto handed = launch({document});
    EXPECT_EQ(handed.status, 0) << handed.stderr_text;
    ::kill(::getpid(), SIGTERM);
  });
  test_support::TempDir dir{"next-program"};
  auto next = start_copy(dir.path(), {});
  EXPECT_EQ(taken_by_the_copy(dir.path(), {document}), document + "\n");
  auto ended = finish(next);
  EXPECT_EQ(ended.status, 0) << ended.stderr_text;
}

std::string bus_or_none(const testing::TestParamInfo<bool>& param) {
  return param.param ? "OnTheBus" : "WithoutASessionBus";
}

// The next program is killed before its page has taken what the ending one kept: the list stays,
// and the program after it opens the documents. It takes them once: their list goes with the take.
TEST_P(ATakenLaunchBeforeAStop, OpensAfterTheNextProgramIsKilledBeforeItsPageTook) {
  if (!GetParam()) setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  if (serve_as_a_copy()) return;
  const std::string document = scratch_file("handed-before-a-crash.txt", "kept");
  const auto data = cli_protocol::control_dir();
  ASSERT_TRUE(data);
  const auto list = *data / pending_documents::kKeptDocumentsFile;
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    auto handed = launch({document});
    EXPECT_EQ(handed.status, 0) << handed.stderr_text;
    ::kill(::getpid(), SIGTERM);
  });
  ASSERT_TRUE(std::filesystem::exists(list));

  // Its page is up, so its setup has queued the kept documents; the page takes them only when the
  // test says, which it never does here.
  test_support::TempDir killed_dir{"killed-program"};
  auto killed = start_copy(killed_dir.path(), {});
  const bool ready = wait_for(
      [&] { return killed.ended() || std::filesystem::exists(killed_dir.path() / "ready"); },
      kStepLimit + kStepLimit);
  ::kill(killed.pid, SIGKILL);
  auto ended = finish(killed);
  ASSERT_TRUE(ready && std::filesystem::exists(killed_dir.path() / "ready")) << ended.stderr_text;
  EXPECT_TRUE(std::filesystem::exists(list));

  test_support::TempDir dir{"program-after"};
  auto after = start_copy(dir.path(), {});
  EXPECT_EQ(taken_by_the_copy(dir.path(), {document}), document + "\n");
  ended = finish(after);
  EXPECT_EQ(ended.status, 0) << ended.stderr_text;
  EXPECT_FALSE(std::filesystem::exists(list));
}

INSTANTIATE_TEST_SUITE_P(PluginsE2E, ATakenLaunchBeforeAStop, testing::Values(true, false),
                         bus_or_none);

// Twenty launches at once with no program running and no bus: one becomes the program, which is
// slow to start (here it is stopped for longer than launchers used to wait, as a busy machine
// can hold it up), and the others wait for it: each is taken, and the program opens every
// document once.
TEST(PluginsE2E, WithoutASessionBusTwentyLaunchesAtOnceAreAllOpened) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  if (serve_as_a_copy()) return;
  test_support::TempDir dir{"twenty"};
  const auto data = cli_protocol::control_dir();
  ASSERT_TRUE(data);
  std::vector<std::string> documents;
  std::vector<Started> launches;
  for (int i = 0; i < 20; ++i) {
    documents.push_back("doc-" + std::to_string(i) + ".txt");
    launches.push_back(start_copy(dir.path(), {documents.back()}));
  }
  // The program that took the data directory is the one that listens on its socket.
  pid_t program = -1;
  ASSERT_TRUE(wait_for([&] {
    auto peer = test_support::connect_to_owner(*data);
    ucred owner{};
    socklen_t size = sizeof owner;
    if (!peer || ::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &owner, &size) != 0)
      return false;
    program = owner.pid;
    return true;
  }));
  const auto owner = std::find_if(launches.begin(), launches.end(),
                                  [&](const Started& each) { return each.pid == program; });
  ASSERT_NE(owner, launches.end());
  stop(program);
  // Longer than launchers used to wait for a program before they gave up (15 s), well within how
  // long they wait now; this stands for a program that a busy machine keeps from starting.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  ::kill(program, SIGCONT);

  for (const auto& each : launches) {
    if (each.pid == program) continue;
    auto ended = finish(each, "", kLaunchGivesUp);
    EXPECT_EQ(ended.status, 0) << ended.stderr_text;
  }
  std::istringstream taken(taken_by_the_copy(dir.path(), documents));
  std::vector<std::string> opened;
  for (std::string line; std::getline(taken, line);) opened.push_back(line);
  std::sort(opened.begin(), opened.end());
  std::sort(documents.begin(), documents.end());
  EXPECT_EQ(opened, documents);
  auto ended = finish(*owner, "", kStepLimit + kStepLimit);
  EXPECT_EQ(ended.status, 0) << ended.stderr_text;
}

// Once the exit has begun, no queued job starts: a task still running into the task pool's grace
// cannot start work on the blocking pool, which stops taking jobs before that grace begins.
TEST(PluginsE2E, ATaskRunningIntoTheExitStartsNoBlockingJob) {
  std::atomic<bool> posted{true};
  std::atomic<bool> ran{false};
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    const wv::App app = d.app();
    ASSERT_TRUE(app.tasks().post([app, &posted, &ran] {
      // The task goes on until its pool takes no more jobs: the exit has begun to wait for it.
      EXPECT_TRUE(wait_for([&] { return !app.tasks().post([] {}); }));
      posted = app.blocking().post([&ran] { ran = true; });
    }));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  });
  EXPECT_FALSE(posted);
  EXPECT_FALSE(ran);
}

// Who asks for the next program while the ending one waits for its write: a launch of the real
// program with the written file, or, besides that launch, the real command-line client asking for
// the status, which starts the program itself when none is published.
enum class NextProgram { launch, status };

struct WriteAtExitCase {
  const char* name;
  bool bus;
  NextProgram by;
};

// Whether `text` is the new content, and how it differs when it is not.
::testing::AssertionResult whole(const std::string& text) {
  if (text == new_content()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the file held " << text.size() << " bytes of " << kNewSize << ", starting "
         << text.substr(0, 8) << " and ending "
         << text.substr(text.size() - std::min<std::size_t>(8, text.size()));
}

// Waits until the process `pid`, which is not this process's child, has ended.
bool gone(pid_t pid) {
  return wait_for([pid] {
    const char state = test_support::process_state(pid);
    return state == 0 || state == 'Z';
  });
}

// The program as a whole, in a child process: the page writes a user's file in place, the write
// puts down its first 64 KiB and then waits at a gate, and the program is stopped with SIGTERM.
// Once the exit steps have withdrawn the control handshake, the next program is asked for. The gate
// opens only once the launch says that it waits for the ending program (or has ended), so a next
// program that serves before the write is done finds the file cut after 64 KiB; the file as it is
// when a next program first serves (publishes its handshake or takes the launch) must be whole.
void ask_for_the_next_program_during_a_write_at_exit(const std::string& path, NextProgram by) {
  test_support::gated_write::arm(path, 64u << 10);
  std::optional<Started> launch;
  std::thread client;
  std::thread watcher;
  pid_t next = 0;
  // The file as it was when a next program first served: published its handshake or took the
  // launch.
  std::optional<std::string> found;
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    ASSERT_EQ(published_pid(), ::getpid());
    ASSERT_TRUE(begin_a_gated_write(d, path));
    watcher = std::thread([&] {
      // Whatever goes wrong, the gate opens when the watch ends, so the exit ends too.
      struct Opens {
        ~Opens() { test_support::gated_write::open(); }
      } opens;
      ASSERT_TRUE(wait_for([] { return !published_pid(); }));
      if (by == NextProgram::status)
        client = std::thread([] { (void)test_support::run_client({"status"}); });
      launch = start({path});
      bool opened = false;
      EXPECT_TRUE(wait_for(
          [&] {
            // A launch that ends has been taken by a next program (or has failed); one that says
            // it waits has been refused for a while. Either way the gate opens.
            if (!opened) {
              const bool ended = launch->ended();
              if (ended) found = test_support::read_file(path);
              if (ended || launch->stderr_text().find(wv::kLaunchWaits) != std::string::npos) {
                test_support::gated_write::open();
                opened = true;
              }
            }
            const auto serving = published_pid();
            if (!serving) return false;
            if (!found) found = test_support::read_file(path);
            next = *serving;
            return true;
          },
          kLaunchGivesUp))
          << "no next program served";
    });
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  });
  if (watcher.joinable()) watcher.join();
  EXPECT_TRUE(found) << "no next program served";
  if (found) {
    EXPECT_TRUE(whole(*found)) << "when the next program began to serve";
  }
  EXPECT_TRUE(whole(test_support::read_file(path)));
  if (next > 0 && next != ::getpid()) {
    ::kill(next, SIGTERM);
    EXPECT_TRUE(gone(next));
  }
  // The client bounds its own wait for the program it started, which a loaded machine can outlast,
  // so only what its program did is checked, above.
  if (client.joinable()) client.join();
  if (launch) {
    // The launch either became the next program or handed itself to the one the client started.
    auto ended = finish(*launch);
    EXPECT_EQ(ended.status, 0) << ended.stderr_text;
    EXPECT_NE(ended.stderr_text.find(std::string("single-instance: ") + wv::kLaunchWaits + "\n"),
              std::string::npos)
        << ended.stderr_text;
  }
  end_the_child();
}

void PrintTo(const WriteAtExitCase& each, std::ostream* out) {
  *out << each.name;
}

class WriteAtExit : public ::testing::TestWithParam<WriteAtExitCase> {};

// A launch or a client's start made while the ending program waits for a write into a user's file
// is held off until that write is done: one program at a time, and the next one finds the whole
// file.
TEST_P(WriteAtExit, TheNextProgramServesOnlyOnceTheWriteIsDone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The program in the child, the launch and the client's program inherit the bus or its lack.
  if (!GetParam().bus) setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  const std::string path = scratch_file("written-before-the-next.txt", std::string(3u << 19, 'o'));
  EXPECT_EXIT(ask_for_the_next_program_during_a_write_at_exit(path, GetParam().by),
              ::testing::ExitedWithCode(0), "");
  std::filesystem::remove(path);
}

std::string case_name(const ::testing::TestParamInfo<WriteAtExitCase>& each) {
  return each.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    PluginsE2E, WriteAtExit,
    ::testing::Values(WriteAtExitCase{"Launch", true, NextProgram::launch},
                      WriteAtExitCase{"LaunchWithoutABus", false, NextProgram::launch},
                      WriteAtExitCase{"Status", true, NextProgram::status},
                      WriteAtExitCase{"StatusWithoutABus", false, NextProgram::status}),
    case_name);

// Tells a run of the program that a restart started it again.
constexpr const char* kStartedAgain = "PLUGINS_E2E_STARTED_AGAIN";

// The program as a whole, in a child process: the page writes a user's file in place, the write
// puts down its first 64 KiB and waits at a gate, and the page asks for a restart. Once the exit
// says that it waits for the write, `signal_number` comes, and only then does the gate open. The
// program then ends instead of starting again; a run that a restart started ends at once with
// status 3.
void stop_a_restart_during_a_write(const std::string& path, int signal_number) {
  if (std::getenv(kStartedAgain)) {
    std::fflush(nullptr);
    ::_exit(3);
  }
  ::setenv(kStartedAgain, "1", 1);
  // Sent to the thread that says so, the signal has been handled when the gate opens.
  test_support::gated_write::open_when_stderr_shows(
      "that must finish", [signal_number] { ::pthread_kill(::pthread_self(), signal_number); });
  test_support::gated_write::arm(path, 64u << 10);
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    ASSERT_TRUE(begin_a_gated_write(d, path));
    ASSERT_TRUE(d.start("__plugin('process.restart')"));
    EXPECT_TRUE(wait_for([&] { return d.loop_ended(); }, kExitLimit));
  });
  EXPECT_TRUE(whole(test_support::read_file(path)));
  end_the_child();
}

// A stop signal that comes while a restart waits for a write into a user's file turns the restart
// into an exit: the write ends whole and the program does not start again.
TEST(PluginsE2E, AStopDuringARestartEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal_number));
    const std::string path = scratch_file("written-at-restart.txt", std::string(3u << 19, 'o'));
    EXPECT_EXIT(stop_a_restart_during_a_write(path, signal_number), ::testing::ExitedWithCode(0),
                "that must finish");
    std::filesystem::remove(path);
  }
}

// The program as a whole, in a child process: the page asks for a restart, and `signal_number`
// comes once the exit has taken the loop's last turn, as the program gives up its data directory
// (before its bus name, when it has one). The program then ends instead of starting again; a run
// that a restart started ends at once with status 3.
void stop_a_restart_while_the_claim_is_given_up(int signal_number) {
  if (std::getenv(kStartedAgain)) {
    std::fflush(nullptr);
    ::_exit(3);
  }
  ::setenv(kStartedAgain, "1", 1);
  const auto data = cli_protocol::control_dir();
  ASSERT_TRUE(data);
  run_program([&](PageDriver& d) {
    ASSERT_TRUE(page_ready(d));
    ASSERT_EQ(d.app().paths().app_data_dir(), data->string());
    // Armed once the program holds the directory, whose claim may have removed a socket left
    // behind. Raised on the thread that gives the directory up, the signal has been handled when
    // the program goes on.
    test_support::unlink_hook::arm((*data / "instance.sock").string(),
                                   [signal_number] { ::raise(signal_number); });
    ASSERT_TRUE(d.start("__plugin('process.restart')"));
    EXPECT_TRUE(wait_for([&] { return d.loop_ended(); }, kExitLimit));
  });
  EXPECT_TRUE(test_support::unlink_hook::ran());
  end_the_child();
}

// A stop signal that comes after the exit's last look at the loop, while the program gives up its
// claim, still turns a restart into an exit, with a session bus or without one.
class AStopAfterTheLastLook : public testing::TestWithParam<bool> {};

TEST_P(AStopAfterTheLastLook, EndsARestart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The program in the child inherits the bus or its absence.
  if (!GetParam()) setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal_number));
    EXPECT_EXIT(stop_a_restart_while_the_claim_is_given_up(signal_number),
                ::testing::ExitedWithCode(0), "");
  }
}

INSTANTIATE_TEST_SUITE_P(PluginsE2E, AStopAfterTheLastLook, testing::Values(true, false),
                         bus_or_none);

}  // namespace
