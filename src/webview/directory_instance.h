#pragma once
// The single-instance rule of one data directory: whatever the session bus says, one data
// directory has one program. The running instance holds a lock beside its data for its whole life
// and takes launches over a local socket there, so launches without a session bus (or on another
// bus) meet it too.
#include <sys/types.h>

#include <chrono>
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
// The bytes of one launch on the local channel, and back; nothing for bytes that are not exactly
// one launch within the size limit.
[[nodiscard]] std::string encode_launch(const Launch& launch);
[[nodiscard]] std::optional<Launch> decode_launch(std::string_view bytes);

// The bounds of the single-instance channel; tests shorten them. They stand outside the class so
// that their defaults can be the default argument of `DirectoryInstance::claim`.
struct LaunchLimits {
  // How long the owner gives one launch, from its acceptance to its answer.
  std::chrono::milliseconds launch{5000};
  // How many launches the owner reads and serves at once.
  std::size_t at_once = 8;
};

// The single-instance rule of one data directory. The owner holds "instance.lock" there for its
// life and accepts launches on "instance.sock" beside it (the directory owner-only, the socket
// 0600, and every peer checked to run as this user). A launch that finds the lock held hands itself
// to the owner instead.
//
// The timing contract of a hand-over: the owner accepts every connection as it arrives and serves
// a few at once, each on a thread of its own, so no launch waits behind another, however slowly
// that one's peer writes. A connection beyond that number is closed unread. Each launch gets one
// limit from its acceptance: it is read, taken or refused, and answered "taken" or "not taken"
// within it, and a launch not taken by then is never run. The launcher waits for the answer for
// that limit and a generous allowance more (for the moment between its connection and the owner's
// acceptance, and for the answer's way back), so the answer it gets is the owner's: a launch is
// either taken and reported taken, or reported not taken and never run.
class DirectoryInstance {
 public:
  // Called on a thread of the channel with each launch handed over, which must be decided by
  // `deadline`. True only once the launch is in hands that will act on it; false when it cannot be
  // taken (the program is ending, or it was not taken by then), so the launcher tries again. A
  // launch for which it answers false must never run, even when its turn comes later.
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
  // `patience`; an owner that ends meanwhile leaves the lock to this process. A try that has begun
  // is always waited out to the owner's answer, within `limits`, even past the patience.
  [[nodiscard]] static Claim claim(const std::filesystem::path& dir, Receiver receiver,
                                   const Launch& launch, std::chrono::milliseconds patience,
                                   Limits limits = {});

  // Stops taking launches, removes the socket and releases the lock.
  ~DirectoryInstance();
  DirectoryInstance(const DirectoryInstance&) = delete;
  DirectoryInstance& operator=(const DirectoryInstance&) = delete;

 private:
  // A connection being served on a thread of its own.
  struct Serving {
    int fd = -1;  // while it is read, so stopping can end the read; -1 once it is done with
    bool finished = false;
    std::thread thread;
  };

  DirectoryInstance(fd::UniqueFd lock, fd::UniqueFd listener, std::filesystem::path socket,
                    Receiver receiver, Limits limits);
  void serve();
  void start_serving(fd::UniqueFd connection, std::chrono::steady_clock::time_point deadline);
  void take(std::list<Serving>::iterator entry, int connection,
            std::chrono::steady_clock::time_point deadline);
  void join_finished();

  fd::UniqueFd lock_;
  fd::UniqueFd listener_;
  std::filesystem::path socket_;
  Receiver receiver_;
  Limits limits_;
  std::mutex serving_mutex_;
  std::list<Serving> serving_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace wv
