#include "automation/cli_control.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "common/diagnostic.h"
#include "common/fd.h"
#include "common/file_paths.h"
#include "common/hex.h"
#include "common/json_text.h"
#include "common/os_error.h"
#include "common/random.h"

namespace cli_control {
namespace {

using cli_protocol::Request;
using control_channel::ControlListener;
using control_channel::ControlStream;

// The names the system lists the channel's threads under.
constexpr const char* kListenerThread = "cli-listener";
constexpr const char* kWorkerThread = "cli-connection";

// Connections get this long to deliver their request and to take their answer.
constexpr std::chrono::seconds kConnectionTimeout{16};
// After a failed accept the listener pauses this long, so a persistent failure (no descriptors
// left) does not spin a core and flood standard error while the queued client waits.
constexpr std::chrono::milliseconds kAcceptRetryPause{50};

// Allocations of at least this size get a mapping of their own (see `prepare_allocator`).
constexpr int kOwnMappingBytes = 1 << 20;

void diagnose(std::string_view text) {
  diagnostic::line(cli_protocol::diagnostic_module, text);
}

// A line from which a client that started this program learns that it cannot reach it: `opening`
// is one of the two openings the client looks for, and the reason follows in parentheses.
void diagnose_unreachable(std::string_view opening, std::string_view reason) {
  diagnose(std::string(opening) + std::string(reason) + ")");
}

Response refusal(std::string_view code, std::string_view message) {
  return Response::err(code, message);
}

Response refusal(std::string_view code, std::string_view message, nlohmann::json details) {
  Response answer = Response::err(code, message);
  answer.error->details = std::move(details);
  return answer;
}

bool has_member(const nlohmann::json& params, const char* name) {
  return params.is_object() && params.contains(name);
}

// Step 6: a window whose renderer is marked lost answers "status" from the native host and
// refuses everything else before any request id is used up.
std::optional<Response> marked_renderer_answer(CliControlState& state, const std::string& label,
                                               const std::string& op) {
  auto statuses = state.renderer_statuses.lock();
  auto found = statuses->find(label);
  if (found == statuses->end() || !found->second.unavailable) return std::nullopt;
  const std::uint64_t generation = state.renderer_generation.load();
  if (op == "status") {
    Response answer;
    answer.ok = true;
    answer.data = found->second.recovery_status(generation);
    return answer;
  }
  return refusal("RendererUnavailable", kRendererUnavailable,
                 {{"commitStatus", "notStarted"}, {"rendererGeneration", generation}});
}

// Records a request that waits for its page. False, with the sender dropped, once the channel
// stops: no answer would come.
bool add_pending(CliControlState& state, const std::string& id, const std::string& label,
                 AnswerSender sender) {
  auto pending = state.pending.lock();
  if (pending->closed) return false;
  pending->entries.insert_or_assign(id, PendingEntry{label, std::move(sender)});
  return true;
}

void forget_pending(CliControlState& state, const std::string& id) {
  state.pending.lock()->entries.erase(id);
}

// Steps 2 to 12: everything between reading the request and writing the answer.
Response answer_request(CliControlState& state, ControlStream reader,
                        const std::function<void()>& request_read) {
  auto read = cli_protocol::read_frame<Request>(std::move(reader));
  if (request_read) request_read();
  if (!read) return refusal("BadRequest", read.error().text);
  Request& request = *read;

  if (!cli_protocol::tokens_match(request.token, state.token)) {
    return refusal("Unauthorized", kUnauthorized);
  }

  const auto label = choose_window(state.around, request.params);
  if (!label) return refusal("Unavailable", kNoDocumentWindow);

  if (state.around.host.moving_tabs(*label)) return refusal("Busy", kBusy);

  if (auto marked = marked_renderer_answer(state, *label, request.op)) return std::move(*marked);

  const bool plain_status = request.op == "status" && !has_member(request.params, "target");

  for (const std::string& path : paths_to_grant(request.op, request.params)) {
    auto granted = state.around.file_scope.allow_file(path);
    if (!granted) {
      return refusal("Denied", "Could not grant access to " + path + ": " + granted.error());
    }
  }

  const std::string id = "req-" + std::to_string(state.request_counter.fetch_add(1));
  const std::chrono::seconds deadline = cli_protocol::response_timeout(request.op);
  AnswerChannel channel = answer_channel();
  std::optional<Response> answer;
  // A channel that stops takes no request: the page is not asked, and the client is told so at
  // once rather than with the text of a deadline that has not passed.
  const bool forwarded = add_pending(state, id, *label, std::move(channel.sender));
  if (forwarded) {
    const std::uint64_t expires_at =
        renderer_status::now_millis() +
        static_cast<std::uint64_t>(std::chrono::milliseconds(deadline).count());
    const nlohmann::ordered_json envelope =
        request_envelope(id, request.op, expires_at, request.params, request.client);
    auto emitted = state.around.events.emit_to(*label, kRequestEvent, envelope);
    if (!emitted) {
      forget_pending(state, id);
      return refusal("Unavailable", "Could not reach the document window: " + emitted.error());
    }
    answer = channel.receiver.wait_for(deadline);
    forget_pending(state, id);
  }
  if (!answer && !forwarded) return refusal("Unavailable", kQuittingNotForwarded);
  // The stop drops the requests that wait for their page; their clients learn that the program
  // quit, not that a deadline passed that may be minutes away.
  if (!answer && channel.receiver.sender_dropped())
    return refusal("Unavailable", kQuitBeforeTheAnswer);
  if (!answer) return refusal("Timeout", timeout_message(deadline));

  if (plain_status && answer->ok && answer->data) {
    (*state.renderer_statuses.lock())[*label].observe(*answer->data);
  }
  return std::move(*answer);
}

void serve_connection(CliControlState& state, ControlStream connection,
                      const std::function<void()>& request_read) {
  auto reader = connection.try_clone();
  if (!reader) {
    diagnose("could not read connection (" + reader.error().text + ")");
    return;
  }
  Response answer = answer_request(state, std::move(*reader), request_read);
  auto written = cli_protocol::write_frame(std::move(connection), answer);
  if (!written && !detail::peer_hung_up(written.error())) {
    diagnose("could not answer connection (" + written.error().text + ")");
  }
}

void listen(CliControlState& state, ControlListener& listener) {
  for (;;) {
    auto accepted = listener.accept();
    if (!accepted) {
      if (state.stopping) return;  // woken by `stop`
      diagnose("accept failed (" + accepted.error().text + ")");
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    auto read_limit = accepted->set_read_timeout(kConnectionTimeout);
    auto write_limit = read_limit ? accepted->set_write_timeout(kConnectionTimeout) : read_limit;
    if (!write_limit) {
      diagnose("accept failed (" + write_limit.error().text + ")");
      continue;  // the connection closes as `accepted` goes out of scope
    }
    detail::hand_off(state, std::move(*accepted), [](std::function<void()> body) {
      return detail::start_thread(kWorkerThread, std::move(body));
    });
  }
}

[[nodiscard]] std::expected<void, std::string> os_failure(int code) {
  return std::unexpected(os_error::text(code));
}

// Writes `bytes` to a new owner-only file next to `target`, syncs it and renames it over
// `target`, so the file is never readable by others, not even empty, a reader never sees half of
// it, and a crash right after publishing does not bring back an older handshake.
[[nodiscard]] std::expected<void, std::string> replace_owner_only(
    const std::filesystem::path& target, std::string_view bytes) {
  auto written = file_paths::write_atomic(target.native(), bytes,
                                          {.owner = target.filename().native(), .mode = 0600});
  if (!written) return os_failure(written.error().code);
  return {};
}

// Whether a program listens on the control socket of `dir` now: its endpoint and handshake are
// that program's, whatever this one would like to publish. A program that is stopped or hung
// while its queue of waiting connections is full holds a connect as long as it takes none, so the
// look waits for room no longer than a client's connect does. Such a program still listens there:
// like one that takes the connection and never answers, it keeps its endpoint.
bool endpoint_in_use(const std::filesystem::path& dir) {
  auto probe = ControlStream::connect_with_timeouts(dir / cli_protocol::socket_file_name,
                                                    kConnectionTimeout);
  return probe || probe.error().kind == control_channel::ErrorKind::would_block;
}

// Binds the control endpoint, taking over what an earlier run left unless a live program still
// serves it. `handshake_file` is where this run's handshake goes.
control_channel::IoResult<ControlListener> take_over_endpoint(
    const env::Environment& environment, std::optional<std::filesystem::path>& handshake_file) {
  auto dir = cli_protocol::control_dir(environment);
  if (dir && endpoint_in_use(*dir)) {
    return std::unexpected(control_channel::IoError::make(
        control_channel::ErrorKind::other,
        "another program serves the control channel in " + dir->string()));
  }
  if (dir) {
    handshake_file = *dir / cli_protocol::handshake_file_name;
    // A handshake left by an earlier run names a token nobody holds any more; a client that read
    // it while this run's socket is already bound would be refused. Until this run publishes its
    // own, clients see no handshake and wait.
    ::unlink(handshake_file->c_str());
  }
  return control_channel::platform::bind(environment);
}

// The handshake published at `path`, when there is a readable one.
std::optional<cli_protocol::Handshake> published_at(const std::filesystem::path& path) {
  // Read during the exit steps, on the main thread: a FIFO in the file's place must not hold them.
  const auto file = fd::open_file(path.string(), O_RDONLY | O_NOFOLLOW);
  if (!file) return std::nullopt;
  auto text = fd::read_all(file->get());
  if (!text) return std::nullopt;
  auto handshake = cli_protocol::decode_handshake(*text);
  if (!handshake) return std::nullopt;
  return std::move(*handshake);
}

// Whether the handshake file at `path` is the one that `token` was published in.
bool names_this_instance(const std::filesystem::path& path, const std::string& token) {
  auto handshake = published_at(path);
  return handshake && handshake->token == token;
}

// Whether a handshake could be published at `path` now: one of the same size is written to an
// unnamed file of its folder, which goes again as it is closed and leaves nothing behind. A folder
// that is full, has no inodes left or is read-only fails here as the publication would. A file
// system that has no unnamed files cannot be tried, and passes.
std::expected<void, std::string> try_publication(const std::filesystem::path& path,
                                                 std::string_view socket) {
  fd::UniqueFd file(::open(path.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!file) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return {};
    return os_failure(errno);
  }
  cli_protocol::Handshake stand_in;
  stand_in.version = cli_protocol::protocol_version;
  stand_in.socket = std::string(socket);
  stand_in.token = std::string(64, '0');
  stand_in.pid = static_cast<std::uint32_t>(::getpid());
  if (auto written = fd::write_all(file.get(), cli_protocol::encode(stand_in)); !written)
    return os_failure(written.error());
  // Some file systems only say at the close that the bytes found no room.
  if (auto closed = file.close(); !closed) return os_failure(closed.error());
  return {};
}

}  // namespace

// ---- Texts ----------------------------------------------------------------------------------

std::string timeout_message(std::chrono::seconds deadline) {
  return "The document window did not answer within " + std::to_string(deadline.count()) +
         " seconds. The request may still complete; do not retry an export until you inspect its "
         "destination file. Inspect status or the operation before retrying a write.";
}

std::string foreign_request_message(std::string_view id) {
  return "request " + std::string(id) + " does not belong to this document window";
}

// ---- One-answer channel ---------------------------------------------------------------------

AnswerSender::~AnswerSender() {
  if (!slot_) return;
  slot_->exchange.lock()->sender_gone = true;
  slot_->arrived.notify_all();
}

bool AnswerSender::send(Response answer) {
  if (!slot_) return false;
  {
    auto exchange = slot_->exchange.lock();
    if (exchange->receiver_gone || exchange->answer) return false;
    exchange->answer = std::move(answer);
  }
  slot_->arrived.notify_all();
  return true;
}

AnswerReceiver::~AnswerReceiver() {
  if (!slot_) return;
  slot_->exchange.lock()->receiver_gone = true;
}

std::optional<Response> AnswerReceiver::wait_for(std::chrono::milliseconds limit) {
  if (!slot_) return std::nullopt;
  auto exchange = slot_->exchange.lock();
  (void)exchange.wait_for(slot_->arrived, limit, [](const detail::AnswerSlot::Exchange& now) {
    return now.answer || now.sender_gone;
  });
  // Deciding under the same lock that `send` takes means an answer is either taken here or
  // refused to its sender, never accepted and then lost.
  exchange->receiver_gone = true;
  sender_dropped_ = !exchange->answer && exchange->sender_gone;
  if (!exchange->answer) return std::nullopt;
  return std::exchange(exchange->answer, std::nullopt);
}

AnswerChannel answer_channel() {
  auto slot = std::make_shared<detail::AnswerSlot>();
  return AnswerChannel{AnswerSender(slot), AnswerReceiver(slot)};
}

// ---- Serving --------------------------------------------------------------------------------

std::optional<std::string> choose_window(const Surroundings& around, const nlohmann::json& params) {
  const HostView& host = around.host;

  if (params.is_object()) {
    auto target = params.find("target");
    if (target != params.end() && target->is_string()) {
      auto holder = host.window_for_tab(target->get<std::string>());
      if (holder && around.windows.contains(*holder)) return holder;
    }
  }

  const std::vector<std::string> labels = around.windows.labels();
  for (const std::string& label : labels) {
    if (host.is_document_window(label) && around.windows.is_focused(label).value_or(false)) {
      return label;
    }
  }

  if (auto last = host.last_active_document_window(); last && around.windows.contains(*last)) {
    return last;
  }

  if (around.windows.contains("main")) return std::string("main");

  for (const std::string& label : labels) {
    if (host.is_document_window(label)) return label;
  }
  return std::nullopt;
}

std::vector<std::string> paths_to_grant(std::string_view op, const nlohmann::json& params) {
  std::vector<std::string> paths;
  if (!params.is_object()) return paths;

  if (auto path = params.find("path"); path != params.end() && path->is_string()) {
    paths.push_back(path->get<std::string>());
  }
  if (op != "execute") return paths;

  auto commands = params.find("commands");
  if (commands == params.end()) return paths;
  const auto add_image_path = [&](const nlohmann::json& command) {
    if (!command.is_object()) return;
    auto type = command.find("type");
    auto path = command.find("path");
    if (type != command.end() && *type == "image.insertFromPath" && path != command.end() &&
        path->is_string()) {
      paths.push_back(path->get<std::string>());
    }
  };
  if (commands->is_array()) {
    for (const auto& command : *commands) add_image_path(command);
  } else {
    add_image_path(*commands);
  }
  return paths;
}

nlohmann::ordered_json request_envelope(std::string_view id, std::string_view op,
                                        std::uint64_t expires_at, const nlohmann::json& params,
                                        const std::optional<cli_protocol::ClientIdentity>& client) {
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["id"] = std::string(id);
  envelope["op"] = std::string(op);
  envelope["expiresAt"] = expires_at;
  envelope["params"] = json_write::ordered(params);
  if (client) envelope["client"] = cli_protocol::to_ordered(*client);
  return envelope;
}

void serve(CliControlState& state, ControlStream connection,
           const std::function<void()>& request_read) {
  // Nothing may leave a connection's thread by an exception: it would end the whole program.
  try {
    serve_connection(state, std::move(connection), request_read);
  } catch (const std::exception& caught) {
    diagnose(std::string("could not serve connection (") + caught.what() + ")");
  } catch (...) {
    diagnose("could not serve connection (unknown failure)");
  }
}

namespace detail {

std::expected<std::jthread, std::string> start_thread(const char* name,
                                                      std::function<void()> body) {
  try {
    std::jthread thread(std::move(body));
    pthread_setname_np(thread.native_handle(), name);
    return thread;
  } catch (const std::system_error& caught) {
    return std::unexpected(std::string(caught.what()));
  }
}

// The body of worker `worker`: serves queued connections until the channel stops, or until it
// has been idle for `kIdleWorkerLifetime` while other workers remain.
void work(CliControlState& state, std::uint64_t worker);

bool peer_hung_up(const control_channel::IoError& error) {
  return error.os_code == EPIPE || error.os_code == ECONNRESET;
}

void hand_off(CliControlState& state, ControlStream connection, const Spawn& spawn) {
  // Without a second handle the connection is still served; only a stop cannot cut its read
  // short, which then ends at its time-out.
  auto wake = connection.try_clone();
  std::vector<std::jthread> retired;
  std::optional<std::string> not_started;
  {
    auto workers = state.connections.lock();
    retired.swap(workers->retired);

    std::size_t reading = 0;
    for (const auto& [id, served] : workers->connections) {
      if (served.reading) ++reading;
    }
    // Ids grow with every connection, so the first one still reading is the oldest.
    for (auto it = workers->connections.begin();
         reading >= kMaxReadingConnections && it != workers->connections.end(); ++it) {
      if (!it->second.reading || !it->second.wake.is_open()) continue;
      it->second.wake.stop_reading();
      it->second.reading = false;
      --reading;
    }

    const std::uint64_t id = workers->next_connection++;
    workers->connections[id].wake = wake ? std::move(*wake) : ControlStream();
    workers->queue.emplace_back(id, std::move(connection));
    if (workers->queue.size() <= workers->idle) {
      state.connection_queued.notify_one();
    } else {
      // Started under the lock, so the worker is in the list before it can look for itself there.
      const std::uint64_t worker = workers->next_worker++;
      auto started = spawn([&state, worker] { detail::work(state, worker); });
      if (started) {
        workers->workers.emplace(worker, std::move(*started));
      } else {
        // Nobody will take the connection: it is closed as it leaves the queue.
        auto queued = std::find_if(workers->queue.begin(), workers->queue.end(),
                                   [id](const auto& entry) { return entry.first == id; });
        if (queued != workers->queue.end()) workers->queue.erase(queued);
        workers->connections.erase(id);
        not_started = std::move(started.error());
      }
    }
  }
  // Workers that ended by themselves are joined here, outside the lock, so they do not pile up
  // while the program runs.
  retired.clear();
  if (not_started) diagnose("could not start a thread for a connection (" + *not_started + ")");
}

void work(CliControlState& state, std::uint64_t worker) {
  std::optional<std::uint64_t> served;
  for (;;) {
    std::uint64_t id = 0;
    ControlStream connection;
    {
      auto workers = state.connections.lock();
      // The connection just answered is let go in the same breath as the worker becomes idle,
      // so a client that asks again at once finds this worker waiting rather than starting one.
      if (served) workers->connections.erase(*served);  // closes its second handle
      ++workers->idle;
      const auto has_work = [](const ConnectionWorkers& now) {
        return !now.queue.empty() || now.stopping;
      };
      bool woken = workers.wait_for(state.connection_queued, kIdleWorkerLifetime, has_work);
      // The last worker stays for the next client; the others end once idle for a while.
      while (!woken && workers->workers.size() <= 1) {
        woken = workers.wait_for(state.connection_queued, kIdleWorkerLifetime, has_work);
      }
      --workers->idle;
      if (workers->queue.empty()) {
        if (workers->stopping) return;  // `stop` joins this thread
        auto self = workers->workers.find(worker);
        if (self != workers->workers.end()) {
          workers->retired.push_back(std::move(self->second));
          workers->workers.erase(self);
        }
        return;
      }
      id = workers->queue.front().first;
      connection = std::move(workers->queue.front().second);
      workers->queue.pop_front();
    }
    serve(state, std::move(connection), [&state, id] {
      auto workers = state.connections.lock();
      if (auto found = workers->connections.find(id); found != workers->connections.end()) {
        found->second.reading = false;
      }
    });
    served = id;
  }
}

}  // namespace detail

// ---- Commands -------------------------------------------------------------------------------

std::expected<void, std::string> respond(CliControlState& state, std::string_view window,
                                         const std::string& id, Response response) {
  std::optional<AnswerSender> sender;
  {
    auto pending = state.pending.lock();
    auto found = pending->entries.find(id);
    if (found == pending->entries.end() || found->second.label != window) {
      return std::unexpected(foreign_request_message(id));
    }
    sender.emplace(std::move(found->second.sender));
    pending->entries.erase(found);
  }
  if (!sender->send(std::move(response)))
    return std::unexpected(std::string(kCallerStoppedWaiting));
  return {};
}

nlohmann::ordered_json status(CliControlState& state, std::string_view window) {
  {
    auto statuses = state.renderer_statuses.lock();
    auto found = statuses->find(window);
    if (found == statuses->end()) {
      found = statuses->emplace(std::string(window), RendererStatusCache{}).first;
    }
    found->second.unavailable = false;
    found->second.reason.reset();
  }
  if (state.around.host.is_document_window(window)) publish_once(state);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["listening"] = state.listening.load();
  out["socket"] =
      state.socket ? nlohmann::ordered_json(*state.socket) : nlohmann::ordered_json(nullptr);
  out["version"] = cli_protocol::protocol_version;
  out["rendererGeneration"] = state.renderer_generation.load();
  return out;
}

// ---- Renderer lifecycle ---------------------------------------------------------------------

void renderer_lost(CliControlState* state, std::string_view label, std::string_view reason) {
  if (state == nullptr) return;
  {
    auto statuses = state->renderer_statuses.lock();
    auto found = statuses->find(label);
    if (found == statuses->end()) {
      found = statuses->emplace(std::string(label), RendererStatusCache{}).first;
    }
    found->second.unavailable = true;
    found->second.reason = std::string(reason);
  }
  const std::uint64_t generation = state->renderer_generation.fetch_add(1) + 1;

  std::vector<std::pair<std::string, AnswerSender>> failed;
  {
    auto pending = state->pending.lock();
    for (auto it = pending->entries.begin(); it != pending->entries.end();) {
      if (it->second.label == label) {
        failed.emplace_back(it->first, std::move(it->second.sender));
        it = pending->entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [id, sender] : failed) {
    // A connection that stopped waiting at this moment has answered its client already.
    (void)sender.send(refusal(
        "RendererUnavailable", reason,
        {{"commitStatus", "unknown"}, {"rendererGeneration", generation}, {"requestId", id}}));
  }
}

void on_page_load(CliControlState* state, std::string_view label, bool load_started) {
  if (state == nullptr || !load_started) return;
  if (!state->around.host.is_document_window(label)) return;
  renderer_lost(state, label, kRendererReloaded);
}

// ---- Start-up and shutdown ------------------------------------------------------------------

std::string make_token() {
  std::array<std::uint8_t, 32> bytes{};
  const auto filled = random_bytes::fill(bytes);
  if (filled) return hex::encode(bytes);

  diagnose("no operating-system randomness (" + os_error::text(filled.error()) +
           "); this instance's token is predictable, so do not leave the app running on an "
           "untrusted machine");
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  unsigned __int128 nanos = 0;
  if (since.count() > 0) {
    nanos = static_cast<unsigned __int128>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  }
  std::array<std::uint8_t, 16> clock_bytes{};
  for (std::uint8_t& byte : clock_bytes) {
    byte = static_cast<std::uint8_t>(nanos & 0xff);
    nanos >>= 8;
  }
  return hex::encode(clock_bytes);
}

std::expected<void, std::string> publish_handshake(const CliControlState& state) {
  if (!state.handshake_file) return std::unexpected(std::string("no data directory for this user"));
  if (!state.socket) return std::unexpected(std::string("there is no endpoint to publish"));

  cli_protocol::Handshake handshake;
  handshake.version = cli_protocol::protocol_version;
  handshake.socket = *state.socket;
  handshake.token = state.token;
  handshake.pid = static_cast<std::uint32_t>(::getpid());
  const std::string bytes = cli_protocol::encode(handshake);

  std::error_code made;
  std::filesystem::create_directories(state.handshake_file->parent_path(), made);
  if (made) return os_failure(made.value());
  return replace_owner_only(*state.handshake_file, bytes);
}

void publish_once(CliControlState& state) {
  if (!state.listening.load() || state.published.exchange(true)) return;
  auto published = publish_handshake(state);
  state.publication_failed = !published;
  if (published) return;
  diagnose_unreachable(cli_protocol::not_published_opening, published.error());
  // A failure such as a full disk can pass; the next page status tries again, so clients find
  // the program once it has been able to say where it is.
  state.published = false;
}

void retry_failed_publication(CliControlState& state) {
  if (state.publication_failed.load()) publish_once(state);
}

void prepare_allocator() {
  // Peers the program does not trust may send frames of up to 8 MiB, each read on a thread of its
  // own. By default the allocator raises its mapping threshold once the first such buffer is
  // freed, and later ones then stay resident in the arenas of the threads that read them long
  // after they are gone. A fixed threshold keeps every buffer of a megabyte or more a mapping of
  // its own, handed back to the system when it is freed.
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

void open_channel(Surroundings around, const env::Environment& environment,
                  const std::function<void(std::shared_ptr<CliControlState>)>& register_state) {
  std::optional<std::filesystem::path> handshake_file;
  auto bound = take_over_endpoint(environment, handshake_file);
  if (!bound) diagnose_unreachable(cli_protocol::not_listening_opening, bound.error().text);

  std::optional<std::string> socket;
  if (bound) socket = bound->socket_path_text();
  auto state = std::make_shared<CliControlState>(make_token(), std::move(socket), std::move(around),
                                                 std::move(handshake_file));
  register_state(state);
  if (!bound) return;

  state->listener = std::move(*bound);
  // The thread gets the state by reference: the state owns the thread and joins it before it
  // goes away, so the thread never holds the last reference to its own owner.
  auto started =
      detail::start_thread(kListenerThread, [&owner = *state] { listen(owner, *owner.listener); });
  if (!started) {
    // The program goes on without a channel rather than ending: the editor is still usable.
    diagnose_unreachable(cli_protocol::not_listening_opening,
                         "could not start the listener thread: " + started.error());
    state->listener.reset();
    return;
  }
  state->listener_thread = std::move(*started);
  state->listening = true;
}

CliControlState::~CliControlState() {
  stop();
}

void CliControlState::stop() {
  if (stopping.exchange(true)) return;
  if (listener) listener->stop_accepting();
  if (listener_thread.joinable()) listener_thread.join();
  listener.reset();  // closes the socket and removes its file
  listening = false;

  // Dropping the senders wakes every connection that waits for its page.
  std::map<std::string, PendingEntry, std::less<>> abandoned;
  {
    auto held = pending.lock();
    held->closed = true;
    abandoned.swap(held->entries);
  }
  abandoned.clear();

  std::vector<std::jthread> threads;
  {
    auto held = connections.lock();
    held->stopping = true;
    for (auto& [id, served] : held->connections) served.wake.stop_reading();
    for (auto& [id, worker] : held->workers) threads.push_back(std::move(worker));
    held->workers.clear();
    for (auto& worker : held->retired) threads.push_back(std::move(worker));
    held->retired.clear();
  }
  connection_queued.notify_all();
  // Joins them: each first serves what is still queued, whose reads now end at once.
  threads.clear();
  connections.lock()->connections.clear();
}

void report_handed_over(std::optional<pid_t> owner, const env::Environment& environment) {
  if (owner) diagnose(cli_protocol::launch_taken_text(*owner));
  auto place = control_channel::platform::check_place(environment);
  if (!place) {
    diagnose_unreachable(cli_protocol::not_listening_opening, place.error().text);
    return;
  }
  // The instance may listen and still have found no room for its handshake; then no client will
  // ever find it there. A handshake that names the instance says it did publish.
  auto handshake_file = cli_protocol::handshake_path(environment);
  auto socket = cli_protocol::socket_path(environment);
  if (!handshake_file || !socket) return;
  if (auto published = published_at(*handshake_file);
      published && owner && published->pid == static_cast<std::uint32_t>(*owner))
    return;
  auto tried = try_publication(*handshake_file, socket->native());
  if (!tried) diagnose_unreachable(cli_protocol::not_published_opening, tried.error());
}

void close_channel(const CliControlState& state, const env::Environment& environment) {
  // Without a bound endpoint this program published nothing; what lies there is another's.
  if (!state.socket) return;
  if (state.handshake_file && names_this_instance(*state.handshake_file, state.token))
    ::unlink(state.handshake_file->c_str());
  control_channel::platform::clear_stale_endpoint(environment);
}

// ---- The application's entry points ---------------------------------------------------------

void init(const wv::App& app, HostView host) {
  Surroundings around{app.windows_view(), app.events(), app.file_scope(), std::move(host)};
  open_channel(std::move(around), env::process(), [&app](std::shared_ptr<CliControlState> state) {
    app.manage<CliControlState>(std::move(state));
  });
}

void shutdown(const wv::App& app) {
  auto* state = app.try_state<CliControlState>();
  if (!state) return;
  state->stop();
  close_channel(*state, env::process());
}

void with_renderer_lifecycle(wv::App& app, wv::Window& window, wv::PageLoad event) {
  on_page_load(app.try_state<CliControlState>(), window.label(), event == wv::PageLoad::started);
}

void renderer_lost(const wv::App& app, std::string_view label, std::string_view reason) {
  renderer_lost(app.try_state<CliControlState>(), label, reason);
}

}  // namespace cli_control
