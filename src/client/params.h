#pragma once
// Parameters of the control requests that need more than copying an option: `manifest` and
// `execute`, and the three ways text comes in from outside the command line (JSON arguments,
// files and standard input, paths made absolute).
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "client/options.h"

namespace params {

// Reads all of standard input as UTF-8 text.
using StdinReader = std::function<std::expected<std::string, std::string>()>;

// One JSON value from `text` (white space and a leading byte-order mark tolerated); the error
// names the text by `label`: "<label> is not valid JSON: <reader's message>".
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json(std::string_view text,
                                                                    std::string_view label);

// The whole of this process's standard input, refused when it is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> read_stdin();

// The whole file at `path` as UTF-8 text: "could not read <path>: <error>" otherwise.
[[nodiscard]] std::expected<std::string, std::string> read_text_file(const std::string& path);
// `read_text_file` for a file the caller has opened already as `fd`; `path` names it in messages.
[[nodiscard]] std::expected<std::string, std::string> read_open_text_file(int fd,
                                                                          const std::string& path);

// `path` unchanged when it is absolute, else joined to the current directory as it stands
// (no "." or ".." resolved, no link followed).
[[nodiscard]] std::expected<std::string, std::string> absolute_destination(const std::string& path);

[[nodiscard]] std::expected<nlohmann::json, std::string> manifest_params(
    const options::Options& options);

// Reads standard input through `stdin_reader` only when an option's value is "-".
[[nodiscard]] std::expected<nlohmann::json, std::string> execute_params(
    const options::Options& options, const StdinReader& stdin_reader = read_stdin);

}  // namespace params
