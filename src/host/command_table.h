#pragma once
// The table of the program's own native commands, which the page calls by name over the `ipc`
// scheme. The dispatcher is the webview layer's: it matches the whole name exactly, reads the
// arguments by the table's types, runs each command in its mode and answers every call once. This
// table only gathers the commands of the groups that are part of the build and installs them.
//
// How a command group joins the table. In the group's own .cpp file, define outside any namespace:
//
//   void register_recent_files_commands(command_table::CommandTable& table) {
//     table.add("recent_document_exists", wv::Mode::blocking, [](wv::Call& call) -> wv::Answer {
//       auto path = PV_TRY(call.arg<std::string>("path"));
//       return nlohmann::json(recent_files::exists(path));
//     });
//   }
//
// and add the group's name to the list `command_groups` in src/host/CMakeLists.txt: the build
// generates the call of every listed group's function, made once while the dispatcher is
// installed. A command whose group is not built is simply absent and answers the not-found error.
//
// Bodies read their arguments in the order of the command table with `call.arg<T>(key)` (or
// `call.args().record<T>(key, decode)`, `call.state<T>("state")`); each reader returns the
// framework's argument error, ready to be returned as it is. `wv::Mode::at_once` runs on the main
// thread, `task` on a task thread (blocking parts through `call.app().spawn_blocking`), and
// `blocking` straight on a blocking worker. A body that throws is answered with an error sentence.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "webview/builder.h"
#include "webview/command.h"

namespace command_table {

struct Command {
  std::string name;
  wv::Mode mode;
  wv::CommandHandler handler;
};

class CommandTable {
 public:
  // Adds a command. A name that is already in the table is refused with a diagnostic, so two
  // groups can never silently shadow each other; the first registration stays.
  bool add(std::string name, wv::Mode mode, wv::CommandHandler handler);
  // Exact, case-sensitive lookup of the whole name.
  [[nodiscard]] const Command* find(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> names() const;
  [[nodiscard]] std::size_t size() const { return commands_.size(); }

  // Hands every command to the builder's dispatcher.
  void install(wv::Builder& builder) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// The table of every command group that is part of this build.
[[nodiscard]] CommandTable build();

// Calls the `register_<group>_commands` function of every listed group (generated at build time).
void register_all_groups(CommandTable& table);

// The answer of work that ends in a value or an error sentence: the value as JSON (null for work
// that returns nothing), or the sentence as it stands.
template <class T>
[[nodiscard]] wv::Answer answer_of(std::expected<T, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if constexpr (std::is_void_v<T>)
    return wv::Reply(nlohmann::json(nullptr));
  else
    return wv::Reply(nlohmann::json(std::move(*outcome)));
}

// The completion of a call whose work may end without answering (it failed, or the program dropped
// it unrun): when this goes away unanswered, the call is answered `text`, which names what was
// interrupted better than the layer's generic sentence.
class AnswerUnlessDone {
 public:
  AnswerUnlessDone(wv::Completion done, std::string text)
      : done_(std::move(done)), text_(std::move(text)) {}
  // A moved-from one holds an empty completion, which answers nothing.
  AnswerUnlessDone(AnswerUnlessDone&&) = default;
  AnswerUnlessDone& operator=(AnswerUnlessDone&&) = delete;
  ~AnswerUnlessDone() { (void)done_.answer(std::unexpected(std::move(text_))); }

  bool answer(wv::Answer answer) const { return done_.answer(std::move(answer)); }

 private:
  wv::Completion done_;
  std::string text_;
};

}  // namespace command_table
