#pragma once
// The spine of `penvora`: reads the command line and prints the usage text, hands over to
// `doctor` or the MCP server, or turns one control command into one request and prints its answer.
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "client/options.h"
#include "client/params.h"

namespace client_run {

// The usage text with the product's and the program's names filled in.
[[nodiscard]] std::string usage();

// One control request before it has a token: the op name and its params.
struct ControlRequest {
  std::string op;
  nlohmann::json params;
};

// The request a control command sends, built from options already checked against the option
// table; the refusal of a missing required option or of a value that cannot be prepared
// otherwise. Reads standard input, files and the file system only as the options ask.
[[nodiscard]] std::expected<ControlRequest, std::string> build_request(
    std::string_view command, const options::Options& options,
    const params::StdinReader& stdin_reader = params::read_stdin);

// Runs the command line `args` (argument 0 being the program's own path): the exit status, or
// the message of a failure the client detected itself, which `main` reports as "BadRequest".
[[nodiscard]] std::expected<int, std::string> run(std::span<const std::string> args);

}  // namespace client_run
