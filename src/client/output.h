#pragma once
// What the command-line commands print: one compact JSON line on standard output for a success,
// one failed answer as a JSON line on standard error for a failure. Each operation reports
// whether its line was written whole, so the program can exit 1 when its answer never reached
// the reader (a closed pipe, a full disk) instead of claiming success.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "control/cli_protocol.h"

namespace output {

// Where the lines go; tests point them at pipes or files.
struct Streams {
  int out = 1;
  int err = 2;
};

// Writes `text` as it stands on standard output (the usage text).
[[nodiscard]] bool print_text(std::string_view text, Streams streams = {});

// The compact JSON text of `value` followed by a line feed.
[[nodiscard]] std::string json_line(const nlohmann::json& value);

// Writes `value` as one line on standard output. When the value cannot be rendered, writes
// "error: could not render the answer: <reason>" on standard error instead.
[[nodiscard]] bool print_json(const nlohmann::json& value, Streams streams = {});

// Writes the failed answer with `code` and `message` as one line on standard error.
[[nodiscard]] bool print_error(std::string_view code, std::string_view message,
                               Streams streams = {});

// Routes an answer of the desktop program by its `ok`: the data (or null) on standard output,
// a failed answer as it came on standard error, and "ActionFailed" for a failure without reason.
[[nodiscard]] bool print_response(const cli_protocol::Response& response, Streams streams = {});

}  // namespace output
