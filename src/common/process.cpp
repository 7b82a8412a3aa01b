#include "common/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/fd.h"
#include "common/try.h"

extern char** environ;

namespace process {
namespace {

// The executable `name` stands for: itself when it names a path, else the first executable of
// that name on PATH. Looked up before forking, since the child of a threaded program may only
// make async-signal-safe calls.
std::expected<std::string, int> resolve(const std::string& name) {
  if (name.empty()) return std::unexpected(ENOENT);
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    // An empty entry stands for the working directory.
    const std::string_view entry = rest.substr(0, colon);
    std::string candidate(entry.empty() ? std::string_view(".") : entry);
    candidate.push_back('/');
    candidate.append(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::unexpected(ENOENT);
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::expected<void, int> spawn_detached(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(EINVAL);
  // Everything the children need is made before forking.
  const std::string program = PV_TRY(resolve(args[0]));
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The program's exec closes this pipe without a word; a failure writes its errno first.
  auto report = PV_TRY(fd::make_pipe());

  const pid_t middle = ::fork();
  if (middle < 0) return std::unexpected(errno);
  if (middle == 0) {
    // Nothing unwinds in the children, which leave through _exit or exec. The child of a threaded
    // program may make only async-signal-safe calls; fork is not one (it runs the fork handlers
    // and takes the locks of the C library), _Fork is.
    const pid_t child = ::_Fork();
    if (child == 0) {
      ::execve(program.c_str(), argv.data(), environ);
      const int error = errno;
      (void)!::write(report.write_end.get(), &error, sizeof error);
      ::_exit(127);
    }
    if (child < 0) {
      const int error = errno;
      (void)!::write(report.write_end.get(), &error, sizeof error);
    }
    ::_exit(0);
  }
  report.write_end.reset();
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report.read_end.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof error)) return std::unexpected(error);
  return {};
}

}  // namespace process
