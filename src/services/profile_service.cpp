#include "services/profile_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/json_text.h"
#include "common/os_error.h"
#include "common/process.h"
#include "common/try.h"

namespace profile_service {

namespace {

using Clock = std::chrono::steady_clock;

// A request that waits for its reply: who receives the outcome, and until when. The time runs
// from the moment the request line is written; before that there is no deadline.
struct Waiting {
  OnReply on_reply;
  Clock::time_point deadline = Clock::time_point::max();
};

// The requests of one connection that wait for replies. Once closed (the reader ended, or the
// connection is being stopped) it takes no more: a request that comes too late fails at once
// instead of waiting for a reply that nobody will read.
struct Book {
  std::map<std::uint64_t, Waiting> waiting;
  bool closed = false;
};

// What the reader thread shares with its connection.
struct Shared {
  explicit Shared(fd::UniqueFd wake_end) : wake(std::move(wake_end)) {}

  guarded::Mutex<Book> pending;
  std::atomic<bool> alive{true};
  // Set when the connection stops: the reader ends at its next wake-up.
  std::atomic<bool> stopping{false};
  // Set by the reader as its last step: from then on joining it takes no time and no lock.
  std::atomic<bool> reader_done{false};
  // The reader's wake-up counter (a non-blocking eventfd): a count makes the reader look at the
  // deadlines and at `stopping` again. Unlike a pipe it cannot break or fill up.
  fd::UniqueFd wake;

  void poke() {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  // Registers `on_reply` under `id` (taking it only on success).
  std::expected<void, std::string> enter(std::uint64_t id, OnReply& on_reply) {
    auto book = pending.lock();
    if (!book) return std::unexpected(kServiceLockPoisoned);
    if ((*book)->closed) return std::unexpected(kStopped);
    (*book)->waiting.emplace(id, Waiting{std::move(on_reply)});
    return {};
  }

  // Takes the request out again; nothing when it was settled meanwhile.
  OnReply withdraw(std::uint64_t id) {
    auto book = pending.lock();
    if (!book) return nullptr;
    auto entry = (*book)->waiting.find(id);
    if (entry == (*book)->waiting.end()) return nullptr;
    auto on_reply = std::move(entry->second.on_reply);
    (*book)->waiting.erase(entry);
    return on_reply;
  }

  // Starts the request's time once its line is written.
  void arm(std::uint64_t id, Clock::time_point deadline) {
    if (auto book = pending.lock()) {
      auto entry = (*book)->waiting.find(id);
      if (entry == (*book)->waiting.end()) return;
      entry->second.deadline = deadline;
    }
    poke();
  }

  // Settles the requests whose time ran out; answers how long the reader may sleep until the next
  // deadline (-1: none).
  int expire() {
    std::vector<OnReply> overdue;
    auto next = Clock::time_point::max();
    const auto now = Clock::now();
    if (auto book = pending.lock()) {
      auto& waiting = (*book)->waiting;
      for (auto entry = waiting.begin(); entry != waiting.end();) {
        if (entry->second.deadline <= now) {
          overdue.push_back(std::move(entry->second.on_reply));
          entry = waiting.erase(entry);
        } else {
          next = std::min(next, entry->second.deadline);
          ++entry;
        }
      }
    }
    for (auto& on_reply : overdue) on_reply(std::unexpected(kTimedOut));
    if (next == Clock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<long long>(left, 60'000));
  }

  // Closes the book and fails every request still in it with `text`.
  void close(const char* text) {
    std::map<std::uint64_t, Waiting> waiting;
    if (auto book = pending.lock()) {
      (*book)->closed = true;
      std::swap(waiting, (*book)->waiting);
    }
    for (auto& [id, entry] : waiting) entry.on_reply(std::unexpected(text));
  }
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

// Delivers one reply line; false when the line breaks the protocol. The outcome is handed over
// outside the lock, so a receiver that is slow, or that registers another request, never holds up
// the book.
bool handle_line(std::string_view line, Shared& shared) {
  auto reply = detail::read_reply(line);
  if (!reply) return false;
  if (!reply->id) return true;
  OnReply on_reply = shared.withdraw(*reply->id);
  if (on_reply) on_reply(std::move(reply->message));
  return true;
}

// Reads replies and settles requests whose time ran out, until the side program's output ends or
// the connection stops: a stop wakes the reader through `wake`, so it ends even when a process the
// side program left behind still holds the output open.
void document_service_reader(fd::UniqueFd output, std::shared_ptr<Shared> shared) {
  try {
    std::string line;
    char buffer[8192];
    bool open = true;
    while (open && !shared->stopping) {
      const int sleep = shared->expire();
      pollfd watched[2] = {{output.get(), POLLIN, 0}, {shared->wake.get(), POLLIN, 0}};
      if (::poll(watched, 2, sleep) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (watched[1].revents != 0) {
        std::uint64_t count = 0;
        const ssize_t got = ::read(shared->wake.get(), &count, sizeof count);
        if (got < 0 && errno != EINTR && errno != EAGAIN) break;
        continue;
      }
      if (watched[0].revents == 0) continue;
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
    // Whatever went wrong, the waiting requests are failed below rather than left to time out.
  }
  shared->alive = false;
  shared->close(kStopped);
  shared->reader_done = true;
}

struct ChildState {
  pid_t pid = -1;
  bool reaped = false;
};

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

// One started side program. Its reader thread belongs to the service, which joins it: the last
// handle of a connection may go away inside a receiver that the reader itself is running.
class Connection {
 public:
  Connection(pid_t pid, fd::UniqueFd input, std::shared_ptr<Shared> shared)
      : child_(ChildState{pid, false}), stdin_(std::move(input)), shared_(std::move(shared)) {}
  ~Connection() { stop(); }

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

  // Fails every waiting request at once, closes the side program's input, gives it half a second
  // to exit before killing it, and then ends the reader.
  void stop() {
    shared_->alive = false;
    shared_->close(kStopped);
    if (auto input = stdin_.lock()) (*input)->reset();
    end_child();
    shared_->stopping = true;
    shared_->poke();
  }

 private:
  // The lock is held throughout, so a second stop waits for the first and then finds the child
  // reaped.
  void end_child() {
    if (auto child = child_.lock()) {
      if ((*child)->reaped) return;
      (void)process::end_child((*child)->pid, std::chrono::milliseconds(500),
                               std::chrono::milliseconds(25));
      (*child)->reaped = true;
    }
  }

  guarded::Mutex<ChildState> child_;
  guarded::Mutex<fd::UniqueFd> stdin_;
  std::shared_ptr<Shared> shared_;
};

// A connection's reader thread, joined when the service drops it.
struct Reader {
  std::shared_ptr<Shared> shared;
  std::jthread thread;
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

std::expected<std::shared_ptr<Connection>, std::string> ProfileService::connect(Slot& slot) {
  auto program = PV_TRY(locate(locations_, options_.binary_name));
  auto dirs = PV_TRY(directories(locations_));
  auto resources = PV_TRY(locations_.resource_dir());

  auto input = fd::make_pipe();
  if (!input) return std::unexpected(os_error::text(input.error()));
  auto output = fd::make_pipe();
  if (!output) return std::unexpected(os_error::text(output.error()));
  fd::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(os_error::last());

  std::vector<std::string> args{program,    "--state-dir",    dirs.state, "--input-dir",
                                dirs.input, "--resource-dir", resources};
  auto pid = process::spawn(program, args,
                            {.input = input->read_end.get(), .output = output->write_end.get()});
  if (!pid) return std::unexpected(os_error::text(pid.error()));
  input->read_end.reset();
  output->write_end.reset();

  // The write end is non-blocking so that a side program that stopped reading cannot hold a
  // writer, and with it the input lock and the exit, for ever.
  const int flags = ::fcntl(input->write_end.get(), F_GETFL);
  ::fcntl(input->write_end.get(), F_SETFL, flags | O_NONBLOCK);

  auto shared = std::make_shared<Shared>(std::move(wake));
  auto connection = std::make_shared<Connection>(*pid, std::move(input->write_end), shared);
  std::jthread thread(document_service_reader, std::move(output->read_end), shared);
  slot.readers.push_back(std::make_unique<Reader>(Reader{std::move(shared), std::move(thread)}));
  return connection;
}

std::expected<std::shared_ptr<Connection>, std::string> ProfileService::open() {
  // Readers that ended are joined once the lock is released (declared first, destroyed last).
  std::vector<std::unique_ptr<Reader>> ended;
  auto slot = slot_.lock();
  if (!slot) return std::unexpected(kServiceLockPoisoned);
  auto& current = (*slot)->connection;
  if ((*slot)->closed) return std::unexpected(kStopped);
  if (current && current->alive()) return current;
  if (current) current->stop();
  auto& readers = (*slot)->readers;
  for (auto& reader : readers)
    if (reader->shared->reader_done) ended.push_back(std::move(reader));
  std::erase(readers, nullptr);
  current = PV_TRY(connect(**slot));
  return current;
}

void ProfileService::send(const std::string& method, nlohmann::json params, OnReply on_reply) {
  auto opened = open();
  if (!opened) return on_reply(std::unexpected(std::move(opened.error())));
  const auto connection = std::move(*opened);
  Shared& shared = connection->shared();

  const std::uint64_t id = next_request_id_.fetch_add(1);
  if (options_.before_register) options_.before_register();
  if (auto entered = shared.enter(id, on_reply); !entered)
    return on_reply(std::unexpected(std::move(entered.error())));
  // A request settled meanwhile (by a stop) is not settled a second time.
  auto fail = [&](std::string text) {
    if (auto withdrawn = shared.withdraw(id)) withdrawn(std::unexpected(std::move(text)));
  };

  // nlohmann's objects keep their keys sorted, so members come in byte order at every depth.
  nlohmann::json request{{"id", id}, {"method", method}, {"params", std::move(params)}};
  std::string line = json_write::compact(request);
  if (line.size() > kRequestLimit) return fail(kTooLarge);
  line.push_back('\n');
  if (auto written = connection->write(line, options_.write_deadline); !written)
    return fail(std::move(written.error()));
  shared.arm(id, Clock::now() + options_.reply_timeout);
}

Outcome ProfileService::call(const std::string& method, nlohmann::json params) {
  auto settled = std::make_shared<std::promise<Outcome>>();
  auto outcome = settled->get_future();
  send(method, std::move(params),
       [settled](Outcome result) { settled->set_value(std::move(result)); });
  return outcome.get();
}

void ProfileService::shutdown() {
  // Joined after the lock is released: a reader may be running a receiver that waits for it.
  std::vector<std::unique_ptr<Reader>> readers;
  std::shared_ptr<Connection> connection;
  {
    auto slot = slot_.lock();
    if (!slot) return;
    (*slot)->closed = true;
    connection = std::exchange((*slot)->connection, nullptr);
    // Stopped under the lock, so no request can find the connection half stopped.
    if (connection) connection->stop();
    readers = std::move((*slot)->readers);
  }
}

}  // namespace profile_service
