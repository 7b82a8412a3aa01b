#pragma once
// Runs a piece of a test as another user, for tests of what a user without root's rights may do.
// The piece runs in a child process that takes the user's ids for good, and its answer (a text)
// comes back through a pipe.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

// The text that `body` answers when run as the user `uid` with the primary group `gid` and the
// supplementary `groups`. A child that cannot take those ids answers why instead. The calling
// process must be root.
inline std::string as_user(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                           const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string out =
        ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0
            ? body()
            : std::string("could not become user ") + std::to_string(uid) + ": " +
                  std::strerror(errno);
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t put = ::write(pipe_fds[1], out.data() + done, out.size() - done);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return out;
}

// Why the user `uid` (primary group `gid`, supplementary `groups`) cannot use the folder `dir` as
// `access` (the bits of access(2)) asks, said as what they cannot do there (`what`), for a test
// that needs them to and skips where they cannot: a private temporary folder above it (a TMPDIR
// of mode 0700) keeps every other user out. Empty when they can.
inline std::string why_user_cannot(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                                   const std::string& dir, int access, const std::string& what) {
  return as_user(uid, gid, groups, [&dir, uid, access, &what]() -> std::string {
    if (::access(dir.c_str(), access) == 0) return {};
    return "user " + std::to_string(uid) + " cannot " + what + " " + dir + ": " +
           std::strerror(errno);
  });
}

// `why_user_cannot` enter and write in the folder `dir`.
inline std::string why_user_cannot_write_in(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                                            const std::string& dir) {
  return why_user_cannot(uid, gid, groups, dir, W_OK | X_OK, "enter and write in");
}

// `why_user_cannot` enter the folder `dir`, and so reach what lies in it.
inline std::string why_user_cannot_enter(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                                         const std::string& dir) {
  return why_user_cannot(uid, gid, groups, dir, X_OK, "enter");
}

}  // namespace test_support
