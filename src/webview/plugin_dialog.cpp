#include "webview/plugin_dialog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "webview/detail/app_internal.h"

#include "common/diagnostic.h"
#include "common/try.h"

namespace wv::dialog_plugin {

namespace {

using nlohmann::json;

GtkWindow* parent_window(const App& app, const std::string& label) {
  auto window = app.core()->find_window(label);
  return window && window->alive ? GTK_WINDOW(window->window) : nullptr;
}

void add_filters(GtkFileChooser* chooser, const std::vector<Filter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      std::string pattern = extension == "*" ? "*" : "*." + extension;
      gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

void set_default_path(GtkFileChooser* chooser, const std::optional<std::string>& path,
                      bool saving) {
  if (!path || path->empty()) return;
  struct stat info {};
  if (::stat(path->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    gtk_file_chooser_set_current_folder(chooser, path->c_str());
    return;
  }
  auto slash = path->rfind('/');
  if (slash != std::string::npos)
    gtk_file_chooser_set_current_folder(chooser, path->substr(0, slash ? slash : 1).c_str());
  std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
  if (saving) gtk_file_chooser_set_current_name(chooser, name.c_str());
}

std::string take_string(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Reads the user's choice from a dialog that has just ended with `response`, before the dialog
// goes away, and hands it on.
using Finish = std::function<void(GtkWidget* dialog, int response)>;

// The question a save dialog asks before it replaces the file `name` in the folder `folder` (both
// as shown to the user), in the words of GTK's own question, which is what a user of the desktop
// expects to read there: the question, then the detail below it.
std::string replace_question(const std::string& name) {
  return "A file named \u201c" + name + "\u201d already exists.  Do you want to replace it?";
}
std::string replace_detail(const std::string& folder) {
  return "The file already exists in \u201c" + folder +
         "\u201d.  Replacing it will overwrite its contents.";
}

// The file that accepting the save dialog `chooser` would replace, if one exists there.
std::optional<std::string> replaced_file(GtkWidget* chooser) {
  std::string path = take_string(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)));
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
    return std::nullopt;
  return path;
}

class GtkBackend final : public Backend {
 public:
  void open(const App& app, const std::string& parent, const OpenRequest& request,
            Picked done) override {
    GtkFileChooserAction action =
        request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        request.title.empty() ? nullptr : request.title.c_str(), parent_window(app, parent), action,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    add_filters(chooser, request.filters);
    set_default_path(chooser, request.default_path, false);
    show(dialog, [done = std::move(done)](GtkWidget* ended, int response) {
      std::optional<std::vector<std::string>> picked;
      if (response == GTK_RESPONSE_ACCEPT) {
        picked.emplace();
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(ended));
        for (GSList* item = files; item; item = item->next)
          picked->push_back(take_string(static_cast<gchar*>(item->data)));
        g_slist_free(files);
      }
      done(std::move(picked));
    });
  }

  void save(const App& app, const std::string& parent, const SaveRequest& request,
            Saved done) override {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        request.title.empty() ? nullptr : request.title.c_str(), parent_window(app, parent),
        GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT,
        nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK's own question before replacing a file runs a main loop of its own until it is
    // answered, which would hold the program's exit; the dialog asks its own question instead.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    add_filters(chooser, request.filters);
    set_default_path(chooser, request.default_path, true);
    show(
        dialog,
        [done = std::move(done)](GtkWidget* ended, int response) {
          std::optional<std::string> picked;
          if (response == GTK_RESPONSE_ACCEPT)
            picked = take_string(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(ended)));
          done(std::move(picked));
        },
        /*asks_before_replacing=*/true);
  }

  void message(const App& app, const std::string& parent, const MessageRequest& request,
               Confirmed done) override {
    GtkMessageType type = request.kind == "warning" ? GTK_MESSAGE_WARNING
                          : request.kind == "error" ? GTK_MESSAGE_ERROR
                                                    : GTK_MESSAGE_INFO;
    GtkButtonsType buttons = request.buttons == "okCancel" ? GTK_BUTTONS_OK_CANCEL
                             : request.buttons == "yesNo"  ? GTK_BUTTONS_YES_NO
                                                           : GTK_BUTTONS_OK;
    GtkWidget* dialog = gtk_message_dialog_new(parent_window(app, parent), GTK_DIALOG_MODAL, type,
                                               buttons, "%s", request.message.c_str());
    if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    show(dialog, [done = std::move(done)](GtkWidget*, int response) {
      done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
    });
  }

  void close_all() override {
    while (!shown_.empty()) end(shown_.front().get(), GTK_RESPONSE_CANCEL);
  }

 private:
  struct Shown {
    GtkBackend* backend;
    GtkWidget* dialog;
    Finish finish;
    // A save dialog that asks before it replaces a file, and its question while it is up.
    bool asks_before_replacing = false;
    GtkWidget* question = nullptr;
  };

  // Shows `dialog` modal over its parent, as a dialog run to its end would be, and keeps it until
  // its response.
  void show(GtkWidget* dialog, Finish finish, bool asks_before_replacing = false) {
    auto& shown = shown_.emplace_back(std::make_unique<Shown>(
        Shown{this, dialog, std::move(finish), asks_before_replacing, nullptr}));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
                       auto* ended = static_cast<Shown*>(data);
                       ended->backend->respond(ended, response);
                     }),
                     shown.get());
    gtk_widget_show(dialog);
  }

  // A save dialog accepted over a file that exists asks first, and ends only once the user has
  // agreed to replace the file; every other response ends the dialog.
  void respond(Shown* shown, int response) {
    if (shown->asks_before_replacing && response == GTK_RESPONSE_ACCEPT) {
      if (shown->question) return;
      if (auto replaced = replaced_file(shown->dialog))
        return ask_before_replacing(shown, *replaced);
    }
    end(shown, response);
  }

  // Asks, modal over the save dialog and answered from its response like every dialog here,
  // whether to replace `path`. Replace (the default, as in GTK's own question) ends the save
  // dialog with its choice; any other answer leaves it up for the user to choose again, as GTK's
  // own question does.
  void ask_before_replacing(Shown* shown, const std::string& path) {
    std::string name = take_string(g_filename_display_basename(path.c_str()));
    std::string folder_path = take_string(g_path_get_dirname(path.c_str()));
    std::string folder = take_string(g_filename_display_basename(folder_path.c_str()));
    GtkWidget* question =
        gtk_message_dialog_new(GTK_WINDOW(shown->dialog), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                               GTK_BUTTONS_NONE, "%s", replace_question(name).c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question), "%s",
                                             replace_detail(folder).c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(question), "_Cancel", GTK_RESPONSE_CANCEL, "_Replace",
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
    shown->question = question;
    g_signal_connect(question, "response",
                     G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
                       auto* asked = static_cast<Shown*>(data);
                       asked->backend->answered(asked, response);
                     }),
                     shown);
    gtk_widget_show(question);
  }

  void answered(Shown* asked, int response) {
    close_question(asked);
    if (response == GTK_RESPONSE_ACCEPT) end(asked, GTK_RESPONSE_ACCEPT);
  }

  void close_question(Shown* shown) {
    if (!shown->question) return;
    GtkWidget* question = std::exchange(shown->question, nullptr);
    g_signal_handlers_disconnect_by_data(question, shown);
    gtk_widget_destroy(question);
  }

  // The dialog's one answer: it hears no later response, its choice is read and handed on, and it
  // goes away, with its question if it asks one.
  void end(Shown* ended, int response) {
    auto found =
        std::ranges::find_if(shown_, [&](const auto& item) { return item.get() == ended; });
    if (found == shown_.end()) return;
    std::unique_ptr<Shown> taken = std::move(*found);
    shown_.erase(found);
    close_question(taken.get());
    g_signal_handlers_disconnect_by_data(taken->dialog, taken.get());
    try {
      taken->finish(taken->dialog, response);
    } catch (...) {
      diagnostic::line("dialog",
                       "answering a dialog failed: " + failure_text(std::current_exception()));
    }
    gtk_widget_destroy(taken->dialog);
  }

  std::vector<std::unique_ptr<Shown>> shown_;
};

[[nodiscard]] std::expected<std::vector<Filter>, std::string> read_filters(const Call& call) {
  auto raw = PV_TRY(call.arg<std::optional<json>>("filters"));
  std::vector<Filter> filters;
  if (!raw || raw->is_null()) return filters;
  auto bad = [&] {
    return std::unexpected(argument_error(call.command(), "filters",
                                          "invalid type: expected a list of {name, extensions}"));
  };
  if (!raw->is_array()) return bad();
  for (const auto& item : *raw) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string() ||
        !item.contains("extensions") || !item["extensions"].is_array())
      return bad();
    Filter filter{item["name"].get<std::string>(), {}};
    for (const auto& extension : item["extensions"]) {
      if (!extension.is_string()) return bad();
      filter.extensions.push_back(extension.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// The call's answer, given once its dialog has ended.
Answered answer_later(const Call& call) {
  return [done = call.complete_later()](json answer) { (void)done.answer(std::move(answer)); };
}

class DialogPlugin final : public Plugin {
 public:
  explicit DialogPlugin(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
  std::string name() const override { return "dialog"; }

  [[nodiscard]] std::expected<void, std::string> init(App&, CommandRegistry& commands) override {
    auto backend = backend_;
    commands.add(CommandKind::plugin, "dialog.open", Mode::at_once,
                 [backend](Call& call) -> Outcome {
                   OpenRequest request;
                   auto title = PV_TRY(call.arg<std::optional<std::string>>("title"));
                   auto multiple = PV_TRY(call.arg<std::optional<bool>>("multiple"));
                   auto directory = PV_TRY(call.arg<std::optional<bool>>("directory"));
                   auto default_path = PV_TRY(call.arg<std::optional<std::string>>("defaultPath"));
                   auto filters = PV_TRY(read_filters(call));
                   request.title = title.value_or("");
                   request.multiple = multiple.value_or(false);
                   request.directory = directory.value_or(false);
                   request.default_path = default_path;
                   request.filters = std::move(filters);
                   run_open(call.app(), *backend, call.window_label(), request, answer_later(call));
                   return later;
                 });
    commands.add(CommandKind::plugin, "dialog.save", Mode::at_once,
                 [backend](Call& call) -> Outcome {
                   SaveRequest request;
                   auto title = PV_TRY(call.arg<std::optional<std::string>>("title"));
                   auto default_path = PV_TRY(call.arg<std::optional<std::string>>("defaultPath"));
                   auto filters = PV_TRY(read_filters(call));
                   request.title = title.value_or("");
                   request.default_path = default_path;
                   request.filters = std::move(filters);
                   run_save(call.app(), *backend, call.window_label(), request, answer_later(call));
                   return later;
                 });
    commands.add(CommandKind::plugin, "dialog.message", Mode::at_once,
                 [backend](Call& call) -> Outcome {
                   MessageRequest request;
                   auto message = PV_TRY(call.arg<std::string>("message"));
                   auto title = PV_TRY(call.arg<std::optional<std::string>>("title"));
                   auto kind = PV_TRY(call.arg<std::optional<std::string>>("kind"));
                   auto buttons = PV_TRY(call.arg<std::optional<std::string>>("buttons"));
                   request.message = message;
                   request.title = title.value_or("");
                   request.kind = kind.value_or("info");
                   request.buttons = buttons.value_or("ok");
                   backend->message(call.app(), call.window_label(), request,
                                    [answer = answer_later(call)](bool yes) { answer(json(yes)); });
                   return later;
                 });
    return {};
  }

  // The dialogs close as soon as the exit is asked for, as a Cancel would close them, instead of
  // staying on screen unanswerable while the exit steps run; a dialog that a call still in the
  // queue opens after that is closed once the loop has ended.
  void on_exit_requested(App&) override { backend_->close_all(); }
  void on_exit(App&) override { backend_->close_all(); }

 private:
  std::shared_ptr<Backend> backend_;
};

}  // namespace

void run_open(const App& app, Backend& backend, const std::string& parent,
              const OpenRequest& request, Answered answer) {
  backend.open(app, parent, request,
               [app, multiple = request.multiple,
                answer = std::move(answer)](std::optional<std::vector<std::string>> picked) {
                 if (!picked || picked->empty()) return answer(json(nullptr));
                 for (const auto& path : *picked) detail::grant_chosen_path(app, path, "dialog");
                 if (multiple) return answer(json(*picked));
                 answer(json(picked->front()));
               });
}

void run_save(const App& app, Backend& backend, const std::string& parent,
              const SaveRequest& request, Answered answer) {
  backend.save(app, parent, request,
               [app, answer = std::move(answer)](std::optional<std::string> picked) {
                 if (!picked) return answer(json(nullptr));
                 detail::grant_chosen_path(app, *picked, "dialog");
                 answer(json(*picked));
               });
}

std::shared_ptr<Backend> gtk_backend() {
  return std::make_shared<GtkBackend>();
}

std::unique_ptr<Plugin> plugin(std::shared_ptr<Backend> backend) {
  return std::make_unique<DialogPlugin>(std::move(backend));
}

}  // namespace wv::dialog_plugin
