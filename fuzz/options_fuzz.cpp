// The command-line option parser: the first line names the command, each further line is one
// argument.
#include <string>
#include <vector>

#include "client/options.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [command, rest] = fuzz::first_line(fuzz::text(data, size));
  std::vector<std::string> args;
  while (!rest.empty()) {
    auto [arg, more] = fuzz::first_line(rest);
    args.emplace_back(arg);
    rest = more;
  }
  if (options::validate_command_options(command, args)) (void)options::parse_options(args);
  (void)options::revision_value(command);
  (void)options::comma_list(command, "--fields");
  return 0;
}
