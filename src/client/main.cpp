#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/client_run.h"
#include "client/output.h"

namespace {

// Every answer has been written straight to its descriptor by now; what the C++ and C runtimes
// would still do on the way out (destructors, exit handlers) is time the caller waits for and
// changes nothing it sees, so the process ends here once C's streams are flushed. (No part of the
// client uses the C++ standard streams, whose set-up would cost every start.)
[[noreturn]] void end_with(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away (a closed pipe on standard output, an app that dropped the
  // connection) must show up as a failed write, never end the program silently.
  ::signal(SIGPIPE, SIG_IGN);

  int status = 1;
  {
    std::vector<std::string> args(argv, argv + argc);
    auto ran = client_run::run(args);
    if (ran)
      status = *ran;
    else
      (void)output::print_error("BadRequest", ran.error());
  }
  end_with(status);
}
