#pragma once
// The single-instance rule of one data directory: whatever the session bus says, one data
// directory has one program. The running instance holds a lock beside its data for its whole life
// and takes launches over a local socket there, so launches without a session bus (or on another
// bus) meet it too.
#include <chrono>
#include <filesystem>
#include <functional>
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

// The single-instance rule of one data directory. The owner holds "instance.lock" there for its
// life and accepts launches on "instance.sock" beside it (the directory owner-only, the socket
// 0600, and every peer checked to run as this user). A launch that finds the lock held hands itself
// to the owner instead. The owner serves one launch at a time and answers each within a few
// seconds of its connection, however slowly its peer writes.
class DirectoryInstance {
 public:
  // Called on the channel's own thread with each launch handed over, which is answered by
  // `deadline`. True only once the launch is in hands that will act on it; false when it cannot be
  // taken (the program is ending, or it was not taken by then), so the launcher tries again.
  using Receiver =
      std::function<bool(Launch launch, std::chrono::steady_clock::time_point deadline)>;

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
  };

  // Takes the directory `dir` (created owner-only when missing) or hands `launch` to its owner.
  // An owner that has not opened its socket yet is waited for up to `patience`; an owner that
  // ends meanwhile leaves the lock to this process.
  [[nodiscard]] static Claim claim(const std::filesystem::path& dir, Receiver receiver,
                                   const Launch& launch, std::chrono::milliseconds patience);

  // Stops taking launches, removes the socket and releases the lock.
  ~DirectoryInstance();
  DirectoryInstance(const DirectoryInstance&) = delete;
  DirectoryInstance& operator=(const DirectoryInstance&) = delete;

 private:
  DirectoryInstance(fd::UniqueFd lock, fd::UniqueFd listener, std::filesystem::path socket,
                    Receiver receiver);
  void serve();
  void take(fd::UniqueFd connection);

  fd::UniqueFd lock_;
  fd::UniqueFd listener_;
  std::filesystem::path socket_;
  Receiver receiver_;
  std::mutex current_mutex_;
  int current_ = -1;  // the connection being read, so stopping can end its read
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace wv
