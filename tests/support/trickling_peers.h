#pragma once
// Same-user peers of a running program's single-instance channel in its data directory that write
// their launches as slowly as a process of the user may: for the unit tests of the channel and the
// end-to-end tests of the real program.
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "webview/directory_instance.h"

namespace test_support {

// A same-user peer connected to the owner's channel in `dir`, as a launcher connects.
inline fd::UniqueFd connect_to_owner(const std::filesystem::path& dir) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "instance.sock").string();
  if (socket_path.size() >= sizeof address.sun_path) return fd::UniqueFd();
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  fd::UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (peer &&
      ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    peer.reset();
  return peer;
}

// Same-user peers connected to the owner, all before the constructor returns, that write a launch
// a byte a second on a thread of their own: each byte arrives well within any limit on a single
// read. A peer stops once the owner has cut it off; all stop when this goes.
class Tricklers {
 public:
  Tricklers(const std::filesystem::path& dir, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) peers_.push_back({connect_to_owner(dir), 0, false});
    thread_ = std::thread([this] { trickle(); });
  }
  ~Tricklers() {
    {
      std::lock_guard held(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  bool all_connected() const {
    return std::all_of(peers_.begin(), peers_.end(), [](const Peer& p) { return bool(p.fd); });
  }

  // Waits until the owner has cut every peer off, at most `limit`.
  bool wait_all_cut_off(std::chrono::seconds limit) {
    std::unique_lock held(mutex_);
    return changed_.wait_for(held, limit, [&] {
      return std::all_of(peers_.begin(), peers_.end(), [](const Peer& p) { return p.cut_off; });
    });
  }

 private:
  struct Peer {
    fd::UniqueFd fd;
    std::size_t sent = 0;
    bool cut_off = false;
  };

  void trickle() {
    // Far longer than the owner lets a launch take, at a byte a second.
    const std::string slow = wv::encode_launch({{"penvora-app", std::string(100, 'x')}, "/"});
    std::unique_lock held(mutex_);
    while (!stopping_) {
      for (auto& peer : peers_) {
        if (peer.cut_off || !peer.fd || peer.sent >= slow.size()) continue;
        char answer = 0;
        // The owner answers nothing to a launch it cut off: it closes the connection.
        const bool closed = ::recv(peer.fd.get(), &answer, 1, MSG_DONTWAIT) == 0 ||
                            ::send(peer.fd.get(), slow.data() + peer.sent, 1, MSG_NOSIGNAL) != 1;
        if (closed)
          peer.cut_off = true;
        else
          ++peer.sent;
      }
      changed_.notify_all();
      changed_.wait_for(held, std::chrono::seconds(1), [&] { return stopping_; });
    }
  }

  std::vector<Peer> peers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace test_support
