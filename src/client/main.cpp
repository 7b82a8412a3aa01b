#include <signal.h>

#include <string>
#include <vector>

#include "client/client_run.h"
#include "client/output.h"

int main(int argc, char** argv) {
  // A reader that went away (a closed pipe on standard output, an app that dropped the
  // connection) must show up as a failed write, never end the program silently.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  auto status = client_run::run(args);
  if (status) return *status;
  (void)output::print_error("BadRequest", status.error());
  return 1;
}
