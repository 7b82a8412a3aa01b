#pragma once
// `doctor`: walks the control channel from the client's side and prints what it found as one
// JSON report. It never starts the desktop program and never retries.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "client/options.h"
#include "common/env.h"

namespace doctor {

// The report's findings, or "no data directory for this user" when the user has none. Opens at
// most two connections, one after the other, and nothing else.
[[nodiscard]] std::expected<nlohmann::json, std::string> diagnose(
    const options::Options& options, const env::Environment& environment = env::process());

// Prints the report and returns the exit status (0, or 1 when the report could not be written),
// or the message of the one failure of its own.
[[nodiscard]] std::expected<int, std::string> doctor(const options::Options& options);

}  // namespace doctor
