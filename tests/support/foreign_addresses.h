#pragma once
// Abstract socket addresses held by another user, for tests of what this user's programs do when a
// stranger has taken the names they compute. Needs root, to act as that user.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/start_turn.h"

namespace test_support {

// The user that holds the addresses: nobody, not this one.
inline constexpr uid_t kForeignUser = 65534;

// Binds each of `names` (abstract names, without the leading NUL) as kForeignUser in a child
// process, listening on the first `listening` of them, and keeps them until it goes.
class ForeignAddresses {
 public:
  ForeignAddresses(const std::vector<std::string>& names, std::size_t listening) {
    int ready[2], done[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(done) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      if (::setgid(kForeignUser) != 0 || ::setuid(kForeignUser) != 0) ::_exit(1);
      for (std::size_t at = 0; at < names.size(); ++at) {
        const start_turn::Address address = start_turn::abstract_address(names[at]);
        const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (socket < 0 ||
            ::bind(socket, reinterpret_cast<const sockaddr*>(&address.address), address.length) !=
                0 ||
            (at < listening && ::listen(socket, 16) != 0))
          ::_exit(1);
      }
      (void)!::write(ready[1], "r", 1);
      char byte;
      (void)!::read(done[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char byte = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~ForeignAddresses() {
    if (done_ >= 0) ::close(done_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ForeignAddresses(const ForeignAddresses&) = delete;
  ForeignAddresses& operator=(const ForeignAddresses&) = delete;

  // Whether every address is held.
  [[nodiscard]] bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool ready_ = false;
};

}  // namespace test_support
