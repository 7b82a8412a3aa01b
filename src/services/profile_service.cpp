#include "services/profile_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/json_text.h"
#include "common/os_error.h"
#include "common/try.h"

extern char** environ;

namespace profile_service {

namespace {

using Clock = std::chrono::steady_clock;

// The one message a call receives: its result or its failure text.
class ReplySlot {
 public:
  void deliver(std::expected<nlohmann::json, std::string> message) {
    {
      std::lock_guard lock(mutex_);
      if (message_) return;
      message_ = std::move(message);
    }
    ready_.notify_all();
  }
  [[nodiscard]] std::optional<std::expected<nlohmann::json, std::string>> wait(
      std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, limit, [&] { return message_.has_value(); });
    return std::move(message_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<std::expected<nlohmann::json, std::string>> message_;
};

using Pending = guarded::Mutex<std::map<std::uint64_t, std::shared_ptr<ReplySlot>>>;

// What the reader thread shares with its connection.
struct Shared {
  Pending pending;
  std::atomic<bool> alive{true};
};

}  // namespace

namespace detail {

std::optional<std::uint64_t> reply_id(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto id = reply.find("id");
  if (id == reply.end()) return std::nullopt;
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  if (id->is_number_integer() && id->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(id->get<std::int64_t>());
  return std::nullopt;
}

std::expected<nlohmann::json, std::string> reply_message(const nlohmann::json& reply) {
  auto error = reply.find("error");
  if (error != reply.end() && error->is_string()) return std::unexpected(error->get<std::string>());
  // An "error" of another type is no success either: the side program meant to report a
  // failure and said it in a form the page cannot show, so its "result" must not be trusted.
  if (error != reply.end() && !error->is_null()) return std::unexpected(kInvalidError);
  auto result = reply.find("result");
  return result == reply.end() ? nlohmann::json(nullptr) : *result;
}

std::optional<Reply> read_reply(std::string_view line) {
  auto parsed = json_text::parse(line);
  if (!parsed) return std::nullopt;
  auto id = reply_id(*parsed);
  if (!id) return Reply{};
  return Reply{id, reply_message(*parsed)};
}

}  // namespace detail

namespace {

// Delivers one reply line; false when the line breaks the protocol.
bool handle_line(std::string_view line, Shared& shared) {
  auto reply = detail::read_reply(line);
  if (!reply) return false;
  if (!reply->id) return true;
  auto pending = shared.pending.lock();
  if (!pending) return true;
  auto entry = (*pending)->find(*reply->id);
  if (entry == (*pending)->end()) return true;
  auto slot = std::move(entry->second);
  (*pending)->erase(entry);
  slot->deliver(std::move(reply->message));
  return true;
}

// Reads replies until the side program's output ends or `wake` hangs up: the connection closes
// the other end of `wake` when it stops, so the reader ends even when a grandchild of the side
// program still holds the output open.
void document_service_reader(fd::UniqueFd output, fd::UniqueFd wake,
                             std::shared_ptr<Shared> shared) {
  try {
    std::string line;
    char buffer[8192];
    bool open = true;
    while (open) {
      pollfd watched[2] = {{output.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (watched[1].revents != 0) break;
      ssize_t n = ::read(output.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A last line without its line feed still counts as a reply before the end.
        if (n == 0 && !line.empty()) handle_line(line, *shared);
        break;
      }
      std::string_view chunk(buffer, static_cast<std::size_t>(n));
      while (open && !chunk.empty()) {
        auto feed = chunk.find('\n');
        auto take = feed == std::string_view::npos ? chunk.size() : feed + 1;
        if (line.size() + take > kReplyLineLimit) {
          open = false;
          break;
        }
        line.append(chunk.substr(0, take));
        chunk.remove_prefix(take);
        if (feed == std::string_view::npos) break;
        line.pop_back();
        if (!handle_line(line, *shared)) open = false;
        line.clear();
      }
    }
  } catch (...) {
    // Whatever went wrong, the waiting calls are failed below rather than left to time out.
  }
  shared->alive = false;
  std::map<std::uint64_t, std::shared_ptr<ReplySlot>> waiting;
  if (auto pending = shared->pending.lock()) std::swap(waiting, **pending);
  for (auto& [id, slot] : waiting) slot->deliver(std::unexpected(kStopped));
}

struct ChildState {
  pid_t pid = -1;
  bool reaped = false;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Writes `line` to the non-blocking `fd`, giving up when the connection dies or the deadline
// passes. SIGPIPE is held back on this thread so a side program that went away shows up as EPIPE.
std::expected<void, std::string> write_line(int fd, std::string_view line,
                                            const std::atomic<bool>& alive,
                                            Clock::time_point deadline) {
  sigset_t pipe_only, previous;
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  std::expected<void, std::string> outcome;
  bool broke_pipe = false;
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Short slices, so a stop that marks the connection dead frees the input lock quickly.
      if (!alive) {
        outcome = std::unexpected(kStopped);
        break;
      }
      if (Clock::now() >= deadline) {
        outcome = std::unexpected(kNotReading);
        break;
      }
      pollfd waiting{fd, POLLOUT, 0};
      ::poll(&waiting, 1, 25);
      continue;
    }
    broke_pipe = n < 0 && errno == EPIPE;
    outcome = std::unexpected(os_error::text(n < 0 ? errno : EIO));
    break;
  }
  if (broke_pipe) {
    // Take the signal this write raised, so it does not arrive once the mask is restored.
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return outcome;
}

}  // namespace

std::string missing_text(const std::string& name) {
  return "Bundled document service " + name + " is missing";
}

// One started side program.
class Connection {
 public:
  Connection(pid_t pid, fd::UniqueFd input, fd::UniqueFd output, fd::Pipe wake,
             std::shared_ptr<Shared> shared)
      : child_(ChildState{pid, false}),
        stdin_(std::move(input)),
        shared_(std::move(shared)),
        wake_(std::move(wake.write_end)),
        reader_(document_service_reader, std::move(output), std::move(wake.read_end), shared_) {}
  // Stops the side program, then wakes the reader and joins it.
  ~Connection() {
    stop();
    if (auto wake = wake_.lock()) (*wake)->reset();
  }

  [[nodiscard]] bool alive() const { return shared_->alive; }
  Shared& shared() { return *shared_; }

  [[nodiscard]] std::expected<void, std::string> write(std::string_view line,
                                                       std::chrono::milliseconds deadline) {
    auto input = stdin_.lock();
    if (!input) return std::unexpected(kStdinLockPoisoned);
    if (!**input) return std::unexpected(kStdinClosed);
    auto written = write_line((*input)->get(), line, shared_->alive, Clock::now() + deadline);
    if (!written) shared_->alive = false;
    return written;
  }

  void stop() {
    shared_->alive = false;
    if (auto input = stdin_.lock()) (*input)->reset();
    for (int poll = 0; poll < 20; ++poll) {
      if (auto child = child_.lock()) {
        if ((*child)->reaped) return;
        int status = 0;
        if (::waitpid((*child)->pid, &status, WNOHANG) == (*child)->pid) {
          (*child)->reaped = true;
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (auto child = child_.lock()) {
      if ((*child)->reaped) return;
      ::kill((*child)->pid, SIGKILL);
      int status = 0;
      while (::waitpid((*child)->pid, &status, 0) < 0 && errno == EINTR) {
      }
      (*child)->reaped = true;
    }
  }

 private:
  guarded::Mutex<ChildState> child_;
  guarded::Mutex<fd::UniqueFd> stdin_;
  std::shared_ptr<Shared> shared_;
  // Closing this end wakes the reader for good.
  guarded::Mutex<fd::UniqueFd> wake_;
  // Declared last: destroyed (joined) first, after the destructor has woken it.
  std::jthread reader_;
};

std::expected<Directories, std::string> directories(const Locations& locations) {
  namespace fs = std::filesystem;
  auto data = PV_TRY(locations.data_dir());
  auto cache = PV_TRY(locations.cache_dir());
  Directories result{(fs::path(data) / "document-service").string(),
                     (fs::path(cache) / "document-service-input").string()};
  for (const auto& dir : {result.state, result.input}) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) return std::unexpected(os_error::text(error.value()));
    // Set at every call: a directory made earlier with a wider mode becomes owner-only too.
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_error::last());
  }
  return result;
}

std::expected<std::string, std::string> locate(const Locations& locations,
                                               const std::string& name) {
  namespace fs = std::filesystem;
  if (name.find_first_of("/\\") != std::string::npos) return std::unexpected(kInvalidBinaryName);
  auto executable = PV_TRY(locations.executable());
  auto folder = fs::path(executable).parent_path();
  if (folder.empty()) return std::unexpected(kMissingExecutableDirectory);
  std::error_code error;
  auto beside = folder / name;
  if (fs::is_regular_file(beside, error)) return beside.string();
  auto resources = PV_TRY(locations.resource_dir());
  auto bundled = fs::path(resources) / name;
  if (fs::is_regular_file(bundled, error)) return bundled.string();
  return std::unexpected(missing_text(name));
}

ProfileService::ProfileService(Locations locations, Options options)
    : locations_(std::move(locations)), options_(std::move(options)) {}

ProfileService::~ProfileService() {
  shutdown();
}

std::expected<std::shared_ptr<Connection>, std::string> ProfileService::connect() {
  auto program = PV_TRY(locate(locations_, options_.binary_name));
  auto dirs = PV_TRY(directories(locations_));
  auto resources = PV_TRY(locations_.resource_dir());

  auto input = fd::make_pipe();
  if (!input) return std::unexpected(os_error::text(input.error()));
  auto output = fd::make_pipe();
  if (!output) return std::unexpected(os_error::text(output.error()));

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, input->read_end.get(), 0);
  ::posix_spawn_file_actions_adddup2(&actions, output->write_end.get(), 1);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> args{program,    "--state-dir",    dirs.state, "--input-dir",
                                dirs.input, "--resource-dir", resources};
  auto argv = pointers(args);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(os_error::text(spawned));
  input->read_end.reset();
  output->write_end.reset();

  // The write end is non-blocking so that a side program that stopped reading cannot hold a
  // writer, and with it the input lock and the exit, for ever.
  const int flags = ::fcntl(input->write_end.get(), F_GETFL);
  ::fcntl(input->write_end.get(), F_SETFL, flags | O_NONBLOCK);

  auto wake = fd::make_pipe();
  if (!wake) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error::text(wake.error()));
  }
  return std::make_shared<Connection>(pid, std::move(input->write_end), std::move(output->read_end),
                                      std::move(*wake), std::make_shared<Shared>());
}

std::expected<nlohmann::json, std::string> ProfileService::call(const std::string& method,
                                                                nlohmann::json params) {
  std::shared_ptr<Connection> connection;
  {
    auto slot = connection_.lock();
    if (!slot) return std::unexpected(kServiceLockPoisoned);
    if (**slot && (**slot)->alive()) {
      connection = **slot;
    } else {
      if (**slot) (**slot)->stop();
      connection = PV_TRY(connect());
      **slot = connection;
    }
  }

  const std::uint64_t id = next_request_id_.fetch_add(1);
  auto reply = std::make_shared<ReplySlot>();
  auto withdraw = [&] {
    if (auto pending = connection->shared().pending.lock()) (*pending)->erase(id);
  };
  {
    auto pending = connection->shared().pending.lock();
    if (!pending) return std::unexpected(kServiceLockPoisoned);
    (**pending)[id] = reply;
  }

  // nlohmann's objects keep their keys sorted, so members come in byte order at every depth.
  nlohmann::json request{{"id", id}, {"method", method}, {"params", std::move(params)}};
  std::string line = json_write::compact(request);
  if (line.size() > kRequestLimit) {
    withdraw();
    return std::unexpected(kTooLarge);
  }
  line.push_back('\n');
  if (auto written = connection->write(line, options_.write_deadline); !written) {
    withdraw();
    return std::unexpected(written.error());
  }

  auto message = reply->wait(options_.reply_timeout);
  if (!message) {
    withdraw();
    // The reader may have delivered between the wait and the withdrawal.
    if (auto late = reply->wait(std::chrono::milliseconds(0))) return *late;
    return std::unexpected(kTimedOut);
  }
  return *message;
}

void ProfileService::shutdown() {
  auto slot = connection_.lock();
  if (!slot) return;
  auto connection = std::exchange(**slot, nullptr);
  if (connection) connection->stop();
}

}  // namespace profile_service
