#pragma once
// The table of the program's own native commands, which the page calls by name over the `ipc`
// scheme, and the view of one invocation that a command's body works with.
//
// How a command group joins the table. In the group's own .cpp file (in src/host or under
// src/automation), define at the start of a line, outside any namespace:
//
//   void register_recent_files_commands(command_table::CommandTable& table) {
//     using command_table::Runs;
//     table.add("recent_document_exists", Runs::task_worker,
//               [](command_table::Call& call) -> command_table::Answer {
//                 PV_TRY(path, call.arg<std::string>("path"));
//                 return command_table::Reply::json(recent_files::exists(path));
//               });
//   }
//
// The build scans those folders for `void register_<group>_commands(command_table::CommandTable`
// and calls every such function once while the dispatcher is installed; nothing else needs to be
// edited. A command whose group is not built is simply absent and answers the not-found error.
//
// The body reads its arguments in the order of the command table: every reader returns the
// argument error that names the command, the key and the reason, ready to be returned as it is.
// The dispatcher chooses the thread from `Runs`: `at_once` runs the body on the main thread before
// the dispatcher returns; `task` runs it on the task pool; `task_worker` runs it on a blocking
// worker. Each invocation is answered exactly once with what the body returns; a body that throws
// is answered with an error sentence instead.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace command_table {

enum class Runs { at_once, task, task_worker };

// A successful answer: a JSON value (null for commands that return nothing) or raw bytes.
class Reply {
 public:
  static Reply json(nlohmann::json value) { return Reply(std::move(value)); }
  static Reply null() { return Reply(nlohmann::json(nullptr)); }
  static Reply bytes(std::vector<std::uint8_t> bytes) { return Reply(std::move(bytes)); }

  [[nodiscard]] bool is_bytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(value_); }
  [[nodiscard]] const nlohmann::json& json_value() const { return std::get<nlohmann::json>(value_); }
  [[nodiscard]] const std::vector<std::uint8_t>& byte_value() const {
    return std::get<std::vector<std::uint8_t>>(value_);
  }
  [[nodiscard]] std::vector<std::uint8_t> take_bytes() && {
    return std::move(std::get<std::vector<std::uint8_t>>(value_));
  }

 private:
  explicit Reply(nlohmann::json v) : value_(std::move(v)) {}
  explicit Reply(std::vector<std::uint8_t> b) : value_(std::move(b)) {}
  std::variant<nlohmann::json, std::vector<std::uint8_t>> value_;
};

// What a command answers: the reply, or the English sentence the page's call rejects with.
using Answer = std::expected<Reply, std::string>;

// One invocation as a command's body sees it. The dispatcher's implementation forwards to the
// webview layer; tests may implement it over a fixed body.
class Call {
 public:
  virtual ~Call() = default;

  [[nodiscard]] virtual const std::string& command() const = 0;
  // The label of the window whose web view made the call, such as "main".
  [[nodiscard]] virtual const std::string& window_label() const = 0;

  // Named arguments. T is one of: std::string, std::optional<std::string>, bool,
  // std::optional<bool>, std::uint32_t, std::uint64_t, double, std::vector<std::uint8_t>,
  // std::vector<std::string>, nlohmann::json (a missing key is an error, null is the value null),
  // std::optional<nlohmann::json> (missing or null: absent). Records are read as nlohmann::json
  // and decoded by the group; a decoding error goes through `argument_error`.
  template <class T>
  [[nodiscard]] std::expected<T, std::string> arg(std::string_view key);

  // The argument error for `key` with `reason`, worded like the readers' own errors.
  [[nodiscard]] virtual std::string argument_error(std::string_view key, std::string_view reason) const = 0;

  // Raw-body commands: the body bytes (empty when the call sent JSON) and whether the call sent a
  // raw body at all, and one request header by its lower-case name.
  [[nodiscard]] virtual bool has_raw_body() const = 0;
  [[nodiscard]] virtual std::span<const std::uint8_t> raw_body() const = 0;
  [[nodiscard]] virtual std::optional<std::string> header(std::string_view name) const = 0;

 protected:
  // The single reader behind `arg`: `kind` names T.
  enum class Kind { string, opt_string, boolean, opt_boolean, u32, u64, number, bytes, strings, json, opt_json };
  using Value = std::variant<std::string, std::optional<std::string>, bool, std::optional<bool>, std::uint32_t,
                             std::uint64_t, double, std::vector<std::uint8_t>, std::vector<std::string>,
                             nlohmann::json, std::optional<nlohmann::json>>;
  [[nodiscard]] virtual std::expected<Value, std::string> read(std::string_view key, Kind kind) = 0;

 private:
  template <class T>
  static constexpr Kind kind_of();
};

using Body = std::function<Answer(Call&)>;

struct Command {
  std::string name;
  Runs runs;
  Body body;
};

class CommandTable {
 public:
  // Adds a command. A name that is already in the table is refused with a diagnostic, so two
  // groups can never silently shadow each other; the first registration stays.
  bool add(std::string name, Runs runs, Body body);
  // Exact, case-sensitive lookup of the whole name.
  [[nodiscard]] const Command* find(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> names() const;
  [[nodiscard]] std::size_t size() const { return commands_.size(); }

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// Builds the table of every command group that is part of this build.
[[nodiscard]] CommandTable build();

// Calls every `register_<group>_commands` function found in the sources (generated at build time).
void register_all_groups(CommandTable& table);

template <class T>
constexpr Call::Kind Call::kind_of() {
  if constexpr (std::is_same_v<T, std::string>) return Kind::string;
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return Kind::opt_string;
  else if constexpr (std::is_same_v<T, bool>) return Kind::boolean;
  else if constexpr (std::is_same_v<T, std::optional<bool>>) return Kind::opt_boolean;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return Kind::u32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return Kind::u64;
  else if constexpr (std::is_same_v<T, double>) return Kind::number;
  else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return Kind::bytes;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return Kind::strings;
  else if constexpr (std::is_same_v<T, nlohmann::json>) return Kind::json;
  else if constexpr (std::is_same_v<T, std::optional<nlohmann::json>>) return Kind::opt_json;
  else static_assert(sizeof(T) == 0, "no argument reader for this type");
}

template <class T>
std::expected<T, std::string> Call::arg(std::string_view key) {
  auto value = read(key, kind_of<T>());
  if (!value) return std::unexpected(std::move(value).error());
  return std::get<T>(std::move(*value));
}

}  // namespace command_table
