#pragma once
// The single-instance rule of one data directory: whatever the session bus says, one data
// directory has one program. The running instance holds a lock beside its data for its whole life
// and takes launches over a local socket there, so launches without a session bus (or on another
// bus) meet it too.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fd.h"

namespace wv {

// A launch as the local channel carries it: the full argument list and the working directory, as
// byte strings.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const Launch&) const = default;
};
// A launch as it arrives on the local channel: the launch, and the moment by which the owner must
// have decided it, when its launcher said (a launcher of an older build says nothing).
struct LaunchMessage {
  Launch launch;
  std::optional<std::chrono::steady_clock::time_point> decide_by;
  bool operator==(const LaunchMessage&) const = default;
};
// A moment of the steady clock as the reading of CLOCK_MONOTONIC in nanoseconds, and back: the
// steady clock is CLOCK_MONOTONIC on this platform, which every process on the machine reads alike,
// so a launcher's moment means the same to the owner. (It stands still while the machine sleeps,
// for both alike.) A reading beyond the clock's range is a moment long past.
[[nodiscard]] std::uint64_t monotonic_nanoseconds(std::chrono::steady_clock::time_point moment);
[[nodiscard]] std::chrono::steady_clock::time_point from_monotonic_nanoseconds(
    std::uint64_t nanoseconds);
// The bytes of one launch on the local channel, with the moment by which it must be decided, and
// back; nothing for bytes that are not exactly one launch within the size limit.
[[nodiscard]] std::string encode_launch(
    const Launch& launch,
    std::optional<std::chrono::steady_clock::time_point> decide_by = std::nullopt);
[[nodiscard]] std::optional<LaunchMessage> decode_launch(std::string_view bytes);

// The bounds of the single-instance channel; tests shorten them. They stand outside the class so
// that their defaults can be the default argument of `DirectoryInstance::claim`.
struct LaunchLimits {
  // How long the owner gives one launch to arrive whole, from its acceptance, and the least time a
  // launcher gives the owner to decide a try.
  std::chrono::milliseconds launch{5000};
  // How many launches the owner reads and decides at once. A launch counts from its acceptance
  // until it is decided, and no longer once its answer is on the way.
  std::size_t at_once = 8;
};

// The text of a launch that the running instance did not take, with or without a bus.
inline constexpr const char* kLaunchNotTaken = "the running instance did not take the launch";
// The text of a launch refused by a running instance that is ending. Such an instance answers,
// so it is neither stopped nor hung in its channel: the launch waits for it to let go however
// long its last writes take, and becomes the next instance then.
inline constexpr const char* kInstanceEnding = "the running instance is ending and takes no launch";

// What a launch that the running instance keeps refusing says once it has waited `kSayWhyAfter`,
// on standard error after the module's prefix "single-instance: ". An instance that is ending
// takes no launch and keeps its place until its writes into users' files are done, which a slow
// or hung file system draws out; one that is stopped or busy does not answer in time.
inline constexpr const char* kLaunchWaits =
    "the running instance does not take launches now; waiting until it takes this one or ends (an "
    "instance that is ending first finishes its writes into files)";
inline constexpr std::chrono::seconds kSayWhyAfter{3};
// Says `kLaunchWaits` once (`said` tells), when the launch has been refused since `began` for
// `kSayWhyAfter` or longer.
void say_why_a_launch_waits(std::chrono::steady_clock::time_point began, bool& said);

// One try of a hand-over, over the bus or the data directory: when its launcher gives it up, and
// the earlier moment by which the owner must have decided it, so that the answer "taken" still
// reaches a launcher that waits. A try lasts until the launcher's patience ends, and at least the
// owner's `limit` and the answer's way back from now.
struct LaunchTry {
  std::chrono::steady_clock::time_point give_up;
  std::chrono::steady_clock::time_point decide_by;
};
[[nodiscard]] LaunchTry launch_try(std::chrono::steady_clock::time_point patience_ends,
                                   std::chrono::milliseconds limit);

// The single-instance rule of one data directory. The owner holds "instance.lock" there for its
// life and accepts launches on "instance.sock" beside it (the directory owner-only, the socket
// 0600, and every peer checked to run as this user). A launch that finds the lock held hands itself
// to the owner instead.
//
// The timing contract of a hand-over: the owner accepts every connection as it arrives and reads
// and decides a few at once (`LaunchLimits::at_once`), each on a thread of its own, so no launch
// waits behind another, however slowly that one's peer writes. A connection accepted while that
// many are undecided is closed unread. Each launch must arrive whole within one limit from its
// acceptance, and carries the moment by which its launcher needs the decision (`launch_try`): the
// owner takes or refuses it by then, and refuses outright a launch that arrives later, however long
// it waited to be accepted (the owner may have been stopped). The launcher waits for the answer
// until that moment and the answer's way back, so the answer it gets is the owner's: a launch is
// either taken and reported taken, or reported not taken and never run.
class DirectoryInstance {
 public:
  // Called on a thread of the channel with each launch handed over, which must be decided by
  // `deadline` (the launcher's moment, or one limit from its acceptance when it named none). True
  // only once the launch is in hands that will act on it; false when it cannot be taken (the
  // program is ending, or it was not taken by then), so the launcher tries again. A launch for
  // which it answers false must never run, even when its turn comes later.
  using Receiver =
      std::function<bool(Launch launch, std::chrono::steady_clock::time_point deadline)>;

  using Limits = LaunchLimits;

  enum class Outcome {
    owner,        // this process now owns the directory (`error`: its socket could not be opened)
    handed_over,  // the owner took the launch
    unlockable,   // the lock cannot be taken at all (`error` says why); nobody owns the directory
    unreachable,  // another process holds the lock but did not take the launch (`error`)
  };
  struct Claim {
    Outcome outcome = Outcome::unreachable;
    std::unique_ptr<DirectoryInstance> owner;
    std::string error;
    // The owner's process, for a launch handed over: the one that listens on the socket.
    pid_t owner_process = 0;
  };

  // Takes the directory `dir` (created owner-only when missing) or hands `launch` to its owner.
  // An owner that has not opened its socket yet, or refuses the launch, is tried again up to
  // `patience`, counted again from each refusal of an owner that is ending; an owner that ends
  // meanwhile leaves the lock to this process. A try that has begun
  // is always waited out to the owner's answer or its `launch_try` end, even past the patience.
  [[nodiscard]] static Claim claim(const std::filesystem::path& dir, Receiver receiver,
                                   const Launch& launch, std::chrono::milliseconds patience,
                                   Limits limits = {});

  // From now on every launch that is not taken is answered as refused by an ending instance, so its
  // launcher waits for this process to let go instead of giving up after its patience.
  void ending() { ending_ = true; }

  // Stops taking launches, removes the socket and releases the lock.
  ~DirectoryInstance();
  DirectoryInstance(const DirectoryInstance&) = delete;
  DirectoryInstance& operator=(const DirectoryInstance&) = delete;

 private:
  // A connection being served on a thread of its own.
  struct Serving {
    int fd = -1;  // while it is read, so stopping can end the read; -1 once it is done with
    // Set once the launch is decided, before its answer is sent: from then on it no longer counts
    // among the launches served at once, and its thread ends once the answer is sent.
    bool finished = false;
    std::thread thread;
  };

  DirectoryInstance(fd::UniqueFd lock, fd::UniqueFd listener, std::filesystem::path socket,
                    Receiver receiver, Limits limits);
  void serve();
  void start_serving(fd::UniqueFd connection, std::chrono::steady_clock::time_point read_by);
  // Reads and decides the launch on `connection`: the answer to send, or nothing for a launch
  // that did not arrive whole.
  std::optional<char> take(std::list<Serving>::iterator entry, int connection,
                           std::chrono::steady_clock::time_point read_by);
  void join_finished();

  fd::UniqueFd lock_;
  fd::UniqueFd listener_;
  std::filesystem::path socket_;
  Receiver receiver_;
  Limits limits_;
  std::mutex serving_mutex_;
  std::list<Serving> serving_;
  bool stopping_ = false;
  std::atomic<bool> ending_ = false;
  std::thread thread_;
};

}  // namespace wv
