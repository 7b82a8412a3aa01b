#pragma once
// Commands from the page: one invocation as a command sees it, its answer, how it runs, the
// admission made before it runs, and the registry plugins add their commands to.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "webview/app.h"
#include "webview/args.h"
#include "webview/ipc.h"
#include "webview/state.h"
#include "webview/window.h"

namespace wv {

namespace detail {
struct CallData;
}  // namespace detail

// A success answer: a JSON value, a record written member by member (its members reach the page
// in that order), or raw bytes (the page receives an ArrayBuffer).
using Reply = std::variant<nlohmann::json, nlohmann::ordered_json, Bytes>;
// An answer: a success, or the error sentence the page's call rejects with.
using Answer = std::expected<Reply, std::string>;

enum class Mode {
  at_once,   // on the main thread, before the request handler returns
  task,      // on a task thread; blocking parts go to `App::spawn_blocking`
  blocking,  // straight on a blocking worker
};

// One invocation as a command sees it. The calling window's label and address are copied when
// the request arrives, so they are readable on any thread.
class Call {
 public:
  explicit Call(std::shared_ptr<detail::CallData> data) : data_(std::move(data)) {}

  [[nodiscard]] const std::string& command() const;
  [[nodiscard]] const std::string& window_label() const;
  [[nodiscard]] const std::string& window_url() const;
  // The calling window (main thread operations only).
  [[nodiscard]] Window window() const;
  [[nodiscard]] App& app() const;

  // True when the body was sent as raw bytes rather than as a JSON object.
  [[nodiscard]] bool raw_body() const;
  [[nodiscard]] std::span<const std::uint8_t> body() const;
  // A request header by name, compared without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;

  [[nodiscard]] const Args& args() const;
  template <class T>
  [[nodiscard]] std::expected<T, std::string> arg(std::string_view key) const {
    return args().get<T>(key);
  }
  // A managed state as a command parameter named `parameter`; the state-not-managed error
  // (naming the parameter and the command) when it is not registered.
  template <class T>
  [[nodiscard]] std::expected<T*, std::string> state(std::string_view parameter = "state") const;

 private:
  std::shared_ptr<detail::CallData> data_;
};

using CommandHandler = std::function<Answer(Call& call)>;

// Admission of a "core" or "plugin" command, made before it runs: the page's origin is already
// known to be the application's own. An error refuses the call with that text.
struct AdmissionRequest {
  CommandKind kind;
  std::string command;       // "window.close", "fs.read_file"
  std::string window_label;  // the calling window; its web view carries the same label
  std::string origin;
};
using AdmissionHook = std::function<std::expected<void, std::string>(const AdmissionRequest&)>;

// A registration point handed to plugins while the application is built.
class CommandRegistry {
 public:
  virtual ~CommandRegistry() = default;
  // Adds a command of `kind` under `name`; false when the name is taken for that kind.
  virtual bool add(CommandKind kind, std::string name, Mode mode, CommandHandler handler) = 0;
};

template <class T>
std::expected<T*, std::string> Call::state(std::string_view parameter) const {
  if (T* found = app().try_state<T>()) return found;
  return std::unexpected(state_not_managed_text(parameter, command()));
}

}  // namespace wv
