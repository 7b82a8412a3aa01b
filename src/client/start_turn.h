#pragma once
// The start turn: the clients of one user and one data folder start the desktop program one at a
// time, so that clients that come together start one program between them. Its rules:
// - One client at a time holds the turn, and only the holder starts the program. A client that
//   cannot have the turn waits for the program within its own time limit and asks again.
// - The turn needs nothing of the data folder, which may be full, read-only or no folder at all. It
//   is a lock file in the user's own runtime folder (XDG_RUNTIME_DIR, else /run/user/<uid>), taken
//   only when that is a directory of this user's that nobody else may enter. Without one, it is an
//   abstract socket address that the holder binds. Any local user may bind such an address, so one
//   held by another user is passed over for the next of a few addresses. A client only ever moves
//   on to a later address, never back: clients that passed an address over while another user held
//   it, and clients that come after that user let it go, may then use different addresses and hold
//   turns at the same time, each starting a program as if it were alone.
// - The holder notes the program it started, by its process id and start time, so that a later
//   process with the same id is not taken for it, and clears the note once that program answers.
//   The note outlives the turn: a client that takes the turn while the noted program still runs
//   waits for that program instead of starting another.
// - A holder whose program ends before it answers notes how it ended, with the program, and tells
//   the clients waiting on its abstract address at once. That news answers every client that first
//   asked before it was given, since each of them waited for that program; one that asked
//   afterwards passes it over and may start a program of its own. The news stays in the note when
//   the next holder notes its own program, so a waiter that looks late still finds it. A holder
//   that is killed notes nothing; the next one starts the program again when the noted one is gone.
// - The note lies beside the lock in the runtime folder, else in the data folder when that can hold
//   it. It is replaced whole, so a reader never sees half of one.
// - The turn is released when its holder is done, and by the kernel when the holder ends however
//   it ends. Nothing here waits longer than it is asked to.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace start_turn {

// A started program, named by its process id and its start time (process::start_time).
struct Program {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  friend bool operator==(const Program&, const Program&) = default;
};

// An abstract socket address as bind and connect take it: `name` (without its leading NUL, cut to
// what fits) and the length that ends it.
struct Address {
  sockaddr_un address{};
  socklen_t length = 0;
};
[[nodiscard]] Address abstract_address(std::string_view name);

// Whether `program` is still running: the same process, not a later one that took its id.
[[nodiscard]] bool runs(const Program& program);

// What a note says: the program being started, if any, and how the last program that a holder
// started ended before it answered, if one did: `reason` says how, `ended` names that program. Each
// note is told apart from the others by `serial`.
struct Note {
  std::string serial;
  std::optional<Program> program;
  std::string reason;
  std::optional<Program> ended;
};
// The note as text, and back; a text that is no note reads as an empty one.
[[nodiscard]] std::string note_text(const Note& note);
[[nodiscard]] Note parse_note(std::string_view text);

// Where the turn of the data folder `control_dir` lives for this user.
struct Place {
  // The lock file and the note in the runtime folder; empty without one.
  std::filesystem::path lock;
  std::filesystem::path note;
  // The abstract address's name, without its leading NUL and its number.
  std::string address;
};
// The place for `control_dir`, with `runtime` as this user's runtime folder when it is one (see
// `own_runtime_folder`).
[[nodiscard]] Place place_for(const std::filesystem::path& control_dir,
                              const std::optional<std::filesystem::path>& runtime);

// The user's own runtime folder: XDG_RUNTIME_DIR when it is absolute, else /run/user/<uid>; only
// when it is a directory (not a symbolic link) owned by this user with mode 0700.
[[nodiscard]] std::optional<std::filesystem::path> own_runtime_folder();

// The turn, held.
class Turn {
 public:
  Turn(Turn&&) noexcept = default;
  Turn& operator=(Turn&&) noexcept;
  ~Turn();

  // The program noted by an earlier turn, while it still runs.
  [[nodiscard]] std::optional<Program> starting() const;
  // Notes `program`, which this holder started.
  void note_program(Program program);
  // Clears the note: the program answers.
  void forget_program();
  // Notes how this holder's program ended before it answered (`reason`, a whole sentence for a
  // client that waited for it), and tells every client of this user waiting on the turn's address
  // now.
  void hand_on(std::string_view reason);

 private:
  friend class Seat;
  Turn(fd::UniqueFd lock, fd::UniqueFd listener, std::filesystem::path note_path, Note earlier);
  void write(const Note& note);
  void release() noexcept;

  fd::UniqueFd lock_;      // the lock file in the runtime folder
  fd::UniqueFd listener_;  // the bound abstract address
  std::filesystem::path note_path_;
  Note earlier_;  // the note as this holder found it
};

// A client's place in the queue for the turn of one data folder.
class Seat {
 public:
  Seat(const std::filesystem::path& control_dir, Place place);
  explicit Seat(const std::filesystem::path& control_dir);

  // Takes the turn when nobody holds it; nothing while another client of this user does. The error
  // is a reason given since this client first asked. Where no turn can be had at all (every
  // address held by other users, a runtime folder whose lock cannot be made), this client gets a
  // turn that holds nothing, and starts a program as if it were alone.
  [[nodiscard]] std::expected<std::optional<Turn>, std::string> take();

  // Waits up to `interval` for the holder to give a reason; that reason, when one is given.
  [[nodiscard]] std::optional<std::string> wait(std::chrono::milliseconds interval);

  // Whether this client has seen a program running that another client started, and so waits
  // for it rather than for a start.
  [[nodiscard]] bool awaits_a_program() const { return awaited_; }
  // Whether the last look found the turn's address held by a process that lets nobody in, rather
  // than by a client of this user.
  [[nodiscard]] bool address_busy() const { return busy_; }

 private:
  [[nodiscard]] std::optional<Turn> take_address();
  // The reason of the note, when it was given since this client first looked.
  [[nodiscard]] std::optional<std::string> new_reason(const Note& note) const;
  // Reads the note, and notes whether it names a program that runs.
  [[nodiscard]] Note read_note();

  Place place_;
  std::filesystem::path note_path_;
  Note first_look_;       // the note when this client first asked
  bool awaited_ = false;  // a program noted by another client was seen running
  bool busy_ = false;     // the last look found the address busy
  int slot_ = 0;          // the address this client tries
  int refusals_ = 0;      // how often in a row that address refused a connection
  fd::UniqueFd link_;     // a connection to the holder of that address
  std::string heard_;     // what the holder said on it so far
};

}  // namespace start_turn
