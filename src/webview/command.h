#pragma once
// Commands from the page: one invocation as a command sees it, its answer, how it runs, and the
// registry plugins add their commands to. The admission made before a command runs is part of
// the wire (ipc.h).
#include <concepts>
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
class Responder;
}  // namespace detail

// A success answer: a JSON value, a record written member by member (its members reach the page
// in that order), or raw bytes (the page receives an ArrayBuffer).
using Reply = std::variant<nlohmann::json, nlohmann::ordered_json, Bytes>;
// An answer: a success, or the error sentence the page's call rejects with.
using Answer = std::expected<Reply, std::string>;

// The answer channel of one call, for a command that answers after its handler has returned: it
// waits for a dialog, a side program's reply or a network answer without holding a thread. The
// handler takes the channel with `Call::complete_later`, hands it to whatever finishes the work
// (a callback on the main loop, a job on a blocking worker) and returns `wv::later`:
//
//   [](wv::Call& call) -> wv::Outcome {
//     auto path = PV_TRY(call.arg<std::string>("path"));    // errors are still answered at once
//     call.app().blocking().post([path, done = call.complete_later()] {
//       done.answer(wv::Reply(nlohmann::json(hash(path))));
//     });
//     return wv::later;
//   }
//
// Copies share one channel; any thread may answer. Only the first answer reaches the page; later
// ones are ignored. When the last copy is dropped unanswered, the page gets the error "command
// <name> ended without an answer". When the program ends while a call is still unanswered, the
// layer answers it with `kTaskCancelled` before the windows go away, so no page call and no holder
// is left hanging; a holder's later answer is then ignored. A completion must not outlive the
// application (the pools are joined before `App::run` returns, so their jobs never do).
class Completion {
 public:
  Completion() = default;
  // Answers the call (any thread). True when this answer is the one the page gets; false when the
  // call was answered already, or for an empty completion.
  bool answer(Answer answer) const;

 private:
  friend class Call;
  explicit Completion(std::shared_ptr<detail::Responder> responder)
      : responder_(std::move(responder)) {}
  std::shared_ptr<detail::Responder> responder_;
};

// What a handler returns when its `Completion` answers the call later.
struct Later {};
inline constexpr Later later{};

// What a handler hands back: its answer, or `wv::later`. Anything that converts to an `Answer`
// (a reply, a JSON value, `std::unexpected(text)`, a `PV_TRY` failure) converts to an `Outcome`.
class Outcome {
 public:
  template <class T>
  requires std::convertible_to<T&&, Answer> Outcome(T&& answer)
      : answer_(std::in_place, std::forward<T>(answer)) {}
  Outcome(Later) {}

  // True for `wv::later`: the call's completion answers.
  [[nodiscard]] bool later() const { return !answer_; }
  // The answer given now (not for `wv::later`).
  [[nodiscard]] Answer& answer() { return *answer_; }

 private:
  std::optional<Answer> answer_;
};

enum class Mode {
  at_once,   // on the main thread, before the request handler returns
  task,      // on a task thread; blocking parts go to `App::spawn_blocking`, long waits to a
             // `Completion`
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

  // The call's answer channel, for a handler that returns `wv::later` (see `Completion`). Taken
  // while the handler runs; afterwards it is empty.
  [[nodiscard]] Completion complete_later() const;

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

// A command's body. Handlers declared to return `Answer` fit as they are.
using CommandHandler = std::function<Outcome(Call& call)>;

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
