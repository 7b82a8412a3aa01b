#include "client/start_turn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <ranges>
#include <thread>

#include "common/env.h"
#include "common/file_lock.h"
#include "common/file_paths.h"
#include "common/process.h"
#include "common/sha256.h"
#include "control/cli_protocol.h"

namespace start_turn {
namespace {

using Clock = std::chrono::steady_clock;

// How many abstract addresses this user's clients try, one after the other, while other users
// hold the earlier ones.
constexpr int address_slots = 8;
// A holder binds its address and listens on it at once. An address that refuses connections on
// this many looks in a row is bound by a process that never listens, which is none of this user's
// clients, and is passed over.
constexpr int refusal_limit = 8;
// A note holds one reason, which holds one line of the program's standard error.
constexpr std::size_t note_cap = 16 * 1024;

std::string key_of(const std::filesystem::path& control_dir) {
  return sha256::hex(sha256::digest(control_dir.native())).substr(0, 32);
}

Address address_of(const std::string& name, int slot) {
  return abstract_address(name + "." + std::to_string(slot));
}

fd::UniqueFd stream_socket() {
  return fd::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

bool own_private_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 07777) == 0700;
}

std::string read_text(const std::filesystem::path& path) {
  const fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return {};
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto read = fd::read_at_most(file.get(), note_cap);
  if (!read) return {};
  return std::string(read->bytes.begin(), read->bytes.end());
}

std::string new_serial() {
  return file_paths::random_alphanumeric(16);
}

}  // namespace

Address abstract_address(std::string_view name) {
  Address made;
  made.address.sun_family = AF_UNIX;
  // The leading NUL marks the name as abstract; the rest of the path is left unused, since the
  // length given with the address says where the name ends.
  const std::size_t size = std::min(name.size(), sizeof made.address.sun_path - 1);
  std::memcpy(made.address.sun_path + 1, name.data(), size);
  made.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  return made;
}

bool runs(const Program& program) {
  auto now = process::start_time(program.pid);
  return now && *now == program.start_time;
}

std::string note_text(const Note& note) {
  const auto program_line = [](std::string_view word, const Program& program) {
    return std::string(word) + " " + std::to_string(program.pid) + " " +
           std::to_string(program.start_time) + "\n";
  };
  std::string text = "serial " + note.serial + "\n";
  if (note.program) text += program_line("program", *note.program);
  if (!note.reason.empty()) {
    std::string reason = note.reason;
    std::ranges::replace(reason, '\n', ' ');
    text += "reason " + reason + "\n";
  }
  if (note.ended) text += program_line("ended", *note.ended);
  return text;
}

namespace {

// A program as a note names it: its process id and start time, separated by one space.
std::optional<Program> parse_program(std::string_view rest) {
  Program program;
  const auto gap = rest.find(' ');
  if (gap == std::string_view::npos) return std::nullopt;
  const auto pid = std::from_chars(rest.data(), rest.data() + gap, program.pid);
  const auto start =
      std::from_chars(rest.data() + gap + 1, rest.data() + rest.size(), program.start_time);
  if (pid.ec == std::errc() && pid.ptr == rest.data() + gap && start.ec == std::errc() &&
      start.ptr == rest.data() + rest.size() && program.pid > 0)
    return program;
  return std::nullopt;
}

}  // namespace

Note parse_note(std::string_view text) {
  Note note;
  for (auto piece : std::views::split(text, '\n')) {
    std::string_view line(piece.begin(), piece.end());
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view word = line.substr(0, space), rest = line.substr(space + 1);
    if (word == "serial") {
      note.serial = rest;
    } else if (word == "reason") {
      note.reason = rest;
    } else if (word == "program") {
      note.program = parse_program(rest);
    } else if (word == "ended") {
      note.ended = parse_program(rest);
    }
  }
  return note;
}

std::optional<std::filesystem::path> own_runtime_folder() {
  std::filesystem::path runtime;
  if (auto set = env::process().get("XDG_RUNTIME_DIR"); set && set->starts_with('/'))
    runtime = *set;
  else
    runtime = "/run/user/" + std::to_string(::getuid());
  if (!own_private_directory(runtime)) return std::nullopt;
  return runtime;
}

Place place_for(const std::filesystem::path& control_dir,
                const std::optional<std::filesystem::path>& runtime) {
  const std::string name = cli_protocol::app_identifier() + ".start-turn." +
                           std::to_string(::getuid()) + "." + key_of(control_dir);
  Place place;
  place.address = name;
  if (runtime) {
    place.lock = *runtime / (name + ".lock");
    place.note = *runtime / (name + ".note");
  }
  return place;
}

Turn::Turn(fd::UniqueFd lock, fd::UniqueFd listener, std::filesystem::path note_path, Note earlier)
    : lock_(std::move(lock)),
      listener_(std::move(listener)),
      note_path_(std::move(note_path)),
      earlier_(std::move(earlier)) {}

Turn& Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    listener_ = std::move(other.listener_);
    note_path_ = std::move(other.note_path_);
    earlier_ = std::move(other.earlier_);
  }
  return *this;
}

Turn::~Turn() {
  release();
}

void Turn::release() noexcept {
  // The waiters lose their line before the turn is free, so none of them takes this holder's
  // silence for the next one's.
  if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
  listener_.reset();
  file_lock::release(lock_);
}

std::optional<Program> Turn::starting() const {
  if (earlier_.program && runs(*earlier_.program)) return earlier_.program;
  return std::nullopt;
}

// Each note keeps how the last program ended, so a client that waited for that program and looks
// only once the next holder has noted its own still learns it.
void Turn::note_program(Program program) {
  write({.serial = new_serial(),
         .program = program,
         .reason = earlier_.reason,
         .ended = earlier_.ended});
}

void Turn::forget_program() {
  if (!earlier_.program) return;
  write({.serial = new_serial(),
         .program = std::nullopt,
         .reason = earlier_.reason,
         .ended = earlier_.ended});
}

void Turn::hand_on(std::string_view reason) {
  write({.serial = new_serial(),
         .program = std::nullopt,
         .reason = std::string(reason),
         .ended = earlier_.program});
  if (!listener_) return;
  std::string line(reason);
  std::ranges::replace(line, '\n', ' ');
  line += '\n';
  while (true) {
    fd::UniqueFd waiter(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!waiter) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    if (fd::peer_is_this_user(waiter.get())) (void)fd::send_all(waiter.get(), line);
  }
}

void Turn::write(const Note& note) {
  earlier_ = note;
  if (note_path_.empty()) return;
  // The data folder may not exist yet; made here, it is owner-only as the desktop program makes it.
  const auto dir = note_path_.parent_path();
  std::error_code failed;
  if (std::filesystem::create_directories(dir, failed)) ::chmod(dir.c_str(), 0700);
  // A folder that cannot hold the note leaves the old one; the clients waiting on the address have
  // been told in any case.
  (void)file_paths::write_atomic(
      note_path_.string(), note_text(note),
      {.owner = note_path_.filename().native(), .sync_directory = false});
}

Seat::Seat(const std::filesystem::path& control_dir, Place place)
    : place_(std::move(place)),
      note_path_(place_.note.empty() ? control_dir / "cli-start.note" : place_.note),
      first_look_(parse_note(read_text(note_path_))) {
  if (first_look_.program && runs(*first_look_.program)) awaited_ = true;
}

Seat::Seat(const std::filesystem::path& control_dir)
    : Seat(control_dir, place_for(control_dir, own_runtime_folder())) {}

Note Seat::read_note() {
  Note note = parse_note(read_text(note_path_));
  if (note.program && runs(*note.program)) awaited_ = true;
  return note;
}

// A program's end is told apart from an earlier one's by the program, and the text with it.
std::optional<std::string> Seat::new_reason(const Note& note) const {
  if (note.reason.empty() || (note.reason == first_look_.reason && note.ended == first_look_.ended))
    return std::nullopt;
  return note.reason;
}

std::expected<std::optional<Turn>, std::string> Seat::take() {
  std::optional<Turn> turn;
  if (!place_.lock.empty()) {
    auto lock = file_lock::try_lock(place_.lock);
    busy_ = false;
    if (lock)
      turn = Turn(std::move(*lock), fd::UniqueFd(), note_path_, {});
    else if (lock.error() == EWOULDBLOCK)
      return std::nullopt;
    else
      // A runtime folder that cannot hold the lock leaves the abstract addresses.
      place_.lock.clear();
  }
  if (!turn) turn = take_address();
  if (!turn) return std::nullopt;
  // The note as the last holder left it: a reason given since this client asked answers it.
  Note note = read_note();
  if (auto reason = new_reason(note)) return std::unexpected(std::move(*reason));
  turn->earlier_ = std::move(note);
  return turn;
}

std::optional<Turn> Seat::take_address() {
  // While linked, the holder still holds its address.
  busy_ = false;
  if (link_) return std::nullopt;
  while (slot_ < address_slots) {
    const Address address = address_of(place_.address, slot_);
    fd::UniqueFd socket = stream_socket();
    if (!socket) return Turn(fd::UniqueFd(), fd::UniqueFd(), note_path_, {});
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) ==
        0) {
      if (::listen(socket.get(), SOMAXCONN) != 0) socket.reset();
      return Turn(fd::UniqueFd(), std::move(socket), note_path_, {});
    }
    if (errno != EADDRINUSE) return Turn(fd::UniqueFd(), fd::UniqueFd(), note_path_, {});
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.address),
                  address.length) == 0) {
      refusals_ = 0;
      if (fd::peer_is_this_user(socket.get())) {
        link_ = std::move(socket);
        heard_.clear();
        return std::nullopt;
      }
    } else if (errno == ECONNREFUSED) {
      // A holder of this user's between its bind and its listen, or a process that never listens.
      if (++refusals_ < refusal_limit) return std::nullopt;
      refusals_ = 0;
    } else {
      // A backlog that is full, or a connect that is under way: somebody listens there, and who
      // cannot be told.
      busy_ = true;
      return std::nullopt;
    }
    // Another user holds this address.
    ++slot_;
  }
  return Turn(fd::UniqueFd(), fd::UniqueFd(), note_path_, {});
}

std::optional<std::string> Seat::wait(std::chrono::milliseconds interval) {
  const auto until = Clock::now() + interval;
  while (link_) {
    if (!fd::wait_ready(link_.get(), POLLIN, until).value_or(true)) break;
    char buffer[1024];
    const ssize_t n = ::read(link_.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A holder that ends without a word (its program came up, or its time ran out) is left, and
    // the next holder is linked to on a later look.
    if (n <= 0 || heard_.size() + static_cast<std::size_t>(n) > note_cap) {
      link_.reset();
      heard_.clear();
      break;
    }
    heard_.append(buffer, static_cast<std::size_t>(n));
    if (auto end = heard_.find('\n'); end != std::string::npos) {
      link_.reset();
      return heard_.substr(0, end);
    }
  }
  std::this_thread::sleep_until(until);
  return new_reason(read_note());
}

}  // namespace start_turn
