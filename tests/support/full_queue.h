#pragma once
// Listeners that take no connections while their queue of waiting ones is full, for tests of
// clients that must not wait for room in such a queue past their own time.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "common/fd.h"

namespace test_support {

// Connects to `address` without waiting until its listener's queue is full; the connections
// keep it full while they are held. None when nothing listens there.
inline std::vector<fd::UniqueFd> fill_queue(const sockaddr_un& address, socklen_t length) {
  std::vector<fd::UniqueFd> queued;
  for (int tries = 0; tries < 1024; ++tries) {
    fd::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket ||
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
      break;
    queued.push_back(std::move(socket));
  }
  return queued;
}

// A socket at `path` that listens, never accepts, and has its queue of waiting connections full.
class FullListener {
 public:
  explicit FullListener(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The smallest queue there is, so that few connections fill it.
    if (!listener_ ||
        ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 0) != 0)
      return;
    queued_ = fill_queue(address, sizeof address);
  }

  // Whether it listens with its queue full.
  [[nodiscard]] bool ready() const { return !queued_.empty(); }

 private:
  fd::UniqueFd listener_;
  std::vector<fd::UniqueFd> queued_;
};

}  // namespace test_support
